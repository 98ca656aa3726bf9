/*
 * Keeps a JSON object of string secrets in memory as serialised text and writes it to a file on
 * every change. The constructor loads the file, falling back to an empty object when it is missing
 * or does not hold an object. Each call parses json_ under the mutex, edits it, serialises it
 * again and saves it. save writes a new 0600 file beside the target, syncs it and renames it over
 * the old one.
 */
#include "platform/SecretStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/Paths.h"

namespace orv::platform {

namespace fs = std::filesystem;

SecretStore::SecretStore(fs::path file) : file_(std::move(file)) {
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, bad text parses to a discarded value rather than throwing, and
    // is_object rejects it.
    auto stored = nlohmann::json::parse(text.str(), nullptr, false);
    json_ = stored.is_object() ? stored.dump() : "{}";
}

fs::path SecretStore::defaultFile() { return Paths::configDir() / "secrets" / "secrets.json"; }

std::optional<std::string> SecretStore::stringForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto object = nlohmann::json::parse(json_);
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool SecretStore::setString(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    auto object = nlohmann::json::parse(json_);
    object[key] = value;
    // Invalid UTF-8 is replaced instead of throwing; json_ changes before save, so the value stays
    // in memory even when the write fails.
    json_ = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return save();
}

bool SecretStore::removeKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto object = nlohmann::json::parse(json_);
    // Removing an absent key succeeds without writing.
    if (!object.erase(key)) return true;
    json_ = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return save();
}

bool SecretStore::save() const {
    const fs::path folder = file_.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Errors from create_directories are ignored here and surface as this chmod failing.
    if (::chmod(folder.c_str(), 0700) != 0) return false;
    const fs::path temporary = file_.string() + ".tmp";
    ::unlink(temporary.c_str());
    // O_EXCL and O_NOFOLLOW refuse any file or link already at this path; the unlink before it
    // clears one left by an earlier failed save.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < json_.size()) {
        const ssize_t n = ::write(fd, json_.data() + written, json_.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // The data is synced before the rename, so the file that gets replaced always has its new
    // content on disk.
    const bool ok = written == json_.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), file_.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace orv::platform
