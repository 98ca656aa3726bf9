#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    // False when the file exists but could not be read: it is then never replaced, and
    // changes live only until the program ends.
    bool canSave() const;

    // Where problems with the settings file are told (the log, once it exists); until one
    // is set they go to standard error and are handed to the reporter when it comes.
    static void setProblemReporter(std::function<void(const std::string&)> reporter);

private:
    void load();
    void save() const;  // callers hold mutex_
    // A stored value of another kind than its registered default is not used.
    const Value* usableStoredValue(const std::string& key) const;  // callers hold mutex_
    static void report(const std::string& problem);
    void reportHeldProblems() const;  // without mutex_

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    ValueDictionary registered_;
    ValueDictionary stored_;
    bool unreadable_ = false;
    mutable std::vector<std::string> wrongTypeReported_;
    mutable std::vector<std::string> toReport_;  // told once mutex_ is released
};

}  // namespace orv::platform
