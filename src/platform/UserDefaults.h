#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace orv::platform {

// The user's settings: registered defaults (not stored) under the values the program set,
// which are kept in a JSON file rewritten on every set.
class UserDefaults {
public:
    // The application's settings, in Paths::configDir()/defaults.json.
    static UserDefaults& standard();
    explicit UserDefaults(std::filesystem::path file);

    void registerDefaults(const ValueDictionary& defaults);

    // Stored value, else registered default, else null.
    Value objectForKey(const std::string& key) const;
    std::optional<std::string> stringForKey(const std::string& key) const;
    int64_t integerForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    bool hasStoredValue(const std::string& key) const;

    void setObject(const std::string& key, Value value);
    void setInteger(const std::string& key, int64_t v) { setObject(key, Value(v)); }
    void setBool(const std::string& key, bool v) { setObject(key, Value(v)); }
    void setString(const std::string& key, std::string v) { setObject(key, Value(std::move(v))); }
    void removeObjectForKey(const std::string& key);

    const std::filesystem::path& file() const { return file_; }

#ifdef ORV_TESTING
    // Forgets the shared instance so the next standard() reads Paths again.
    static void resetForTesting();
#endif

private:
    void load();
    void save() const;  // callers hold mutex_

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    ValueDictionary registered_;
    ValueDictionary stored_;
};

}  // namespace orv::platform
