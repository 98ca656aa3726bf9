#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/Paths.h"

namespace orv::platform {

namespace fs = std::filesystem;

namespace {
std::mutex gStandardMutex;
std::unique_ptr<UserDefaults> gStandard;
}  // namespace

UserDefaults& UserDefaults::standard() {
    std::lock_guard lock(gStandardMutex);
    if (!gStandard) gStandard = std::make_unique<UserDefaults>(Paths::configDir() / "defaults.json");
    return *gStandard;
}

#ifdef ORV_TESTING
void UserDefaults::resetForTesting() {
    std::lock_guard lock(gStandardMutex);
    gStandard.reset();
}
#endif

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) { load(); }

void UserDefaults::load() {
    std::ifstream in(file_);
    if (!in) return;
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto json = nlohmann::json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) {
        // A damaged file must not stop the application; the next set rewrites it.
        std::cerr << "Orvanelle: ignoring unreadable settings file " << file_ << "\n";
        return;
    }
    Value v = Value::fromJson(json);
    if (const ValueDictionary* d = v.dictionary()) stored_ = *d;
}

void UserDefaults::save() const {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    const std::string text = Value(stored_).toJson().dump(2);
    const fs::path tmp = file_.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return;
        out << text;
        if (!out.flush()) return;
    }
    fs::rename(tmp, file_, ec);
}

void UserDefaults::registerDefaults(const ValueDictionary& defaults) {
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : defaults) registered_.set(k, v);
}

Value UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (const Value* v = stored_.find(key)) return *v;
    if (const Value* v = registered_.find(key)) return *v;
    return Value();
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    Value v = objectForKey(key);
    if (v.isString()) return *v.string();
    if (v.isNumber()) return v.stringValue();
    return std::nullopt;
}

int64_t UserDefaults::integerForKey(const std::string& key) const { return objectForKey(key).integerValue(); }
bool UserDefaults::boolForKey(const std::string& key) const { return objectForKey(key).boolValue(); }
double UserDefaults::doubleForKey(const std::string& key) const { return objectForKey(key).doubleValue(); }

bool UserDefaults::hasStoredValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return stored_.contains(key);
}

void UserDefaults::setObject(const std::string& key, Value value) {
    std::lock_guard lock(mutex_);
    if (value.isNull()) stored_.remove(key);
    else stored_.set(key, std::move(value));
    save();
}

void UserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (stored_.remove(key)) save();
}

}  // namespace orv::platform
