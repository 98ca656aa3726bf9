/*
 * Keeps one settings file as a dictionary. The constructor loads it, readers merge stored values
 * over registered defaults under mutex_, and each accepted change rewrites the file through a
 * temporary file. A file that cannot be read, or is damaged and cannot be moved aside, sets
 * unreadable_, and the file is then never overwritten. Problems found while mutex_ is held wait in
 * toReport_ and go to report() only after the lock is released. report() passes them to the
 * installed reporter, or else prints them and keeps them in a process-wide list that
 * setProblemReporter replays once a reporter arrives.
 */
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/Paths.h"
#include "platform/PeerInput.h"

namespace orv::platform {

namespace fs = std::filesystem;

namespace {
// Guards making the one standard instance; its constructor reads the file while this lock is held.
std::mutex gStandardMutex;
std::unique_ptr<UserDefaults> gStandard;

std::mutex gReporterMutex;
// The installed reporter, together with the problems reported before any reporter was installed,
// which wait to be replayed to it.
std::function<void(const std::string&)> gReporter;
std::vector<std::string> gHeldProblems;

std::string timestampForFileName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    // The suffix is the four-digit year, month and day, a dash, then hours, minutes and seconds in
    // local time: 15 characters.
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

// Numbers and switches are one kind: a stored 1 stands for YES as it always has.
bool sameKind(const Value& a, const Value& b) {
    // Otherwise the exact type must match, so a stored string never stands in for a registered
    // number.
    if (a.isNumber() && b.isNumber()) return true;
    return a.type() == b.type();
}

}  // namespace

void UserDefaults::setProblemReporter(std::function<void(const std::string&)> reporter) {
    // Held problems are taken out under the lock but told after it, so a reporter that itself
    // reports does not wait on gReporterMutex. Installing a null reporter leaves them held.
    std::vector<std::string> held;
    {
        std::lock_guard lock(gReporterMutex);
        gReporter = reporter;
        if (reporter) held.swap(gHeldProblems);
    }
    for (const auto& problem : held) reporter(problem);
}

void UserDefaults::report(const std::string& problem) {
    std::function<void(const std::string&)> reporter;
    {
        std::lock_guard lock(gReporterMutex);
        reporter = gReporter;
        // With no reporter, the problem is printed now and also kept for the reporter to come, so
        // it is told twice in all.
        if (!reporter) gHeldProblems.push_back(problem);
    }
    if (reporter) reporter(problem);
    else std::cerr << "Orvanelle: " << problem << "\n";
}

UserDefaults& UserDefaults::standard() {
    std::lock_guard lock(gStandardMutex);
    if (!gStandard) gStandard = std::make_unique<UserDefaults>(Paths::configDir() / "defaults.json");
    return *gStandard;
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) { load(); }

void UserDefaults::load() {
    std::error_code ec;
    // A missing file leaves stored_ empty, and the first save creates it. symlink_status makes a
    // dangling link count as present, so such a link goes on to the read below.
    if (!fs::exists(fs::symlink_status(file_, ec))) return;
    std::ifstream in(file_, std::ios::binary);
    std::stringstream buffer;
    if (in) buffer << in.rdbuf();
    // A directory at the path or a failed read marks the object unreadable. errno falls back to
    // EIO when the failure set none.
    if (!in || in.bad() || fs::is_directory(file_, ec)) {
        // Never replace what could not be read: it may hold every setting the user made.
        unreadable_ = true;
        report(fmt::format("ERROR: the settings file {} could not be read ({}); starting on defaults, and changes "
                           "will not be saved",
                           file_.string(), std::strerror(errno ? errno : EIO)));
        return;
    }
    const std::string text = buffer.str();
    std::string damage;
    // jsonNestingWithin runs on the raw text before nlohmann parses it, so a deeply nested file is
    // set aside without being parsed.
    if (!jsonNestingWithin(text)) {
        damage = fmt::format("it nests deeper than {} levels", kMaxNestingDepth);
    } else {
        // With exceptions off, bad JSON becomes a discarded value. An empty file is discarded too
        // and is reported as empty.
        auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (json.is_discarded())
            damage = text.empty() ? "it is empty" : "it is not valid JSON";
        else if (!json.is_object())
            damage = fmt::format("it holds a JSON {} instead of an object", json.type_name());
        else if (const Value v = Value::fromJson(json); v.dictionary())
            stored_ = *v.dictionary();
        else
            damage = fmt::format("it nests deeper than {} levels", kMaxNestingDepth);
    }
    if (damage.empty()) return;
    // Kept beside the new one, so that nothing the user set is lost for good.
    const fs::path kept = file_.string() + ".damaged-" + timestampForFileName();
    // The damaged file is renamed aside. Only when that fails does the object turn unreadable,
    // since the next save would otherwise overwrite the damaged file.
    fs::rename(file_, kept, ec);
    if (ec) {
        unreadable_ = true;
        report(fmt::format("ERROR: the settings file {} is damaged ({}) and could not be set aside ({}); starting "
                           "on defaults, and changes will not be saved",
                           file_.string(), damage, ec.message()));
        return;
    }
    report(fmt::format("ERROR: the settings file {} is damaged ({}); it was kept as {} and the settings start "
                       "from defaults",
                       file_.string(), damage, kept.string()));
}

bool UserDefaults::canSave() const {
    std::lock_guard lock(mutex_);
    return !unreadable_;
}

void UserDefaults::save() const {
    // Runs with mutex_ held, so failures go into toReport_ and no reporter runs under the lock.
    // stored_ keeps the new value even when the file is not written.
    if (unreadable_) return;
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    std::string text;
    try {
        // toJson leaves nothing dump could refuse; the replacement is a last guard.
        text = Value(stored_).toJson().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        toReport_.push_back(
            fmt::format("ERROR: the settings could not be saved to {} ({})", file_.string(), e.what()));
        return;
    }
    // Written to a temporary file beside the target and then renamed over it, so a failed or
    // partial write leaves the old file whole. The temporary file is removed on any failure.
    const fs::path tmp = file_.string() + ".tmp";
    bool written = false;
    {
        std::ofstream out(tmp, std::ios::trunc | std::ios::binary);
        if (out) {
            out << text;
            written = static_cast<bool>(out.flush());
        }
    }
    if (written) fs::rename(tmp, file_, ec);
    if (!written || ec) {
        fs::remove(tmp, ec);
        toReport_.push_back(fmt::format("ERROR: the settings could not be saved to {} ({})", file_.string(),
                           written ? ec.message() : std::strerror(errno ? errno : EIO)));
    }
}

const Value* UserDefaults::usableStoredValue(const std::string& key) const {
    // Example: a stored "abc" under a key whose default is 5 is skipped and the default is used,
    // with one warning per key for the life of the object. A key with no default, or with a null
    // default, takes any stored kind.
    const Value* stored = stored_.find(key);
    if (!stored) return nullptr;
    const Value* registered = registered_.find(key);
    if (!registered || registered->isNull() || sameKind(*stored, *registered)) return stored;
    if (std::find(wrongTypeReported_.begin(), wrongTypeReported_.end(), key) == wrongTypeReported_.end()) {
        wrongTypeReported_.push_back(key);
        toReport_.push_back(fmt::format(
            "WARNING: the setting \"{}\" in {} has the wrong kind of value; its default is used", key, file_.string()));
    }
    return nullptr;
}

void UserDefaults::registerDefaults(const ValueDictionary& defaults) {
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : defaults) registered_.set(k, v);
}

void UserDefaults::reportHeldProblems() const {
    std::vector<std::string> problems;
    {
        std::lock_guard lock(mutex_);
        problems.swap(toReport_);
    }
    for (const auto& problem : problems) report(problem);
}

Value UserDefaults::objectForKey(const std::string& key) const {
    Value value;
    {
        std::lock_guard lock(mutex_);
        // Falls back to the registered default when the stored value is missing or of the wrong
        // kind, and otherwise stays null. Held warnings are told after the lock is released.
        if (const Value* v = usableStoredValue(key)) value = *v;
        else if (const Value* v = registered_.find(key)) value = *v;
    }
    reportHeldProblems();
    return value;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    Value v = objectForKey(key);
    // Strings come back as they are and numbers in their text form, for example 5 as "5"; other
    // kinds give none.
    if (v.isString()) return *v.string();
    if (v.isNumber()) return v.stringValue();
    return std::nullopt;
}

// These convert whatever objectForKey finds through Value's lenient conversions, so a missing key
// gives 0, false or 0.0.
int64_t UserDefaults::integerForKey(const std::string& key) const { return objectForKey(key).integerValue(); }
bool UserDefaults::boolForKey(const std::string& key) const { return objectForKey(key).boolValue(); }
double UserDefaults::doubleForKey(const std::string& key) const { return objectForKey(key).doubleValue(); }

bool UserDefaults::hasStoredValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // Looks only at stored values: a key with a registered default and nothing stored gives false.
    return stored_.contains(key);
}

void UserDefaults::setObject(const std::string& key, Value value) {
    {
        std::lock_guard lock(mutex_);
        // Room for the file's own object and for the object a date or bytes are written as.
        if (nestsDeeperThan(value, kMaxNestingDepth - 2)) {
            toReport_.push_back(
                fmt::format("ERROR: the setting \"{}\" nests too deeply to be saved; it keeps its "
                            "former value",
                            key));
        } else {
            // Storing null removes the key, so a later read falls back to the registered default.
            if (value.isNull())
                stored_.remove(key);
            else
                stored_.set(key, std::move(value));
            save();
        }
    }
    reportHeldProblems();
}

void UserDefaults::removeObjectForKey(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        // The file is rewritten only when the key was stored.
        if (stored_.remove(key)) save();
    }
    reportHeldProblems();
}

}  // namespace orv::platform
