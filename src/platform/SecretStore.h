#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace orv::platform {

// The keychain's stand-in: small secrets (pairing keys, certificate pins) in one JSON file
// that only the user may read (0600, in a 0700 folder), replaced atomically on every change.
// Values never go to logs or to the settings file.
class SecretStore {
public:
    explicit SecretStore(std::filesystem::path file);
    // Paths::configDir()/secrets/secrets.json
    static std::filesystem::path defaultFile();

    std::optional<std::string> stringForKey(const std::string& key) const;
    // False when the file could not be written; the value is then kept for this run only.
    bool setString(const std::string& key, const std::string& value);
    bool removeKey(const std::string& key);

    const std::filesystem::path& file() const { return file_; }

private:
    bool save() const;  // callers hold mutex_

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::string json_;  // the stored object, serialised
};

}  // namespace orv::platform
