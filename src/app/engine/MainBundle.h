#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "platform/Value.h"

namespace orv {

// The application's information dictionary: name, identifier and versions, plus the
// entries the program sets while it runs (the update feed, the rights notice).
class MainBundle {
public:
    static constexpr const char* kBundleNameKey = "CFBundleName";
    static constexpr const char* kBundleIdentifierKey = "CFBundleIdentifier";
    static constexpr const char* kShortVersionKey = "CFBundleShortVersionString";
    static constexpr const char* kBundleVersionKey = "CFBundleVersion";

    // The build's information.
    MainBundle();
    MainBundle(const MainBundle&) = delete;
    MainBundle& operator=(const MainBundle&) = delete;

    // The process's.
    static MainBundle& main();

    platform::Value objectForKey(const std::string& key) const;
    // The string value, or empty when missing or not a string.
    std::string stringForKey(const std::string& key) const;
    // Null removes the entry.
    void setValue(const std::string& key, platform::Value value);

    // The same on the process's dictionary.
    static platform::Value objectForInfoDictionaryKey(const std::string& key) { return main().objectForKey(key); }
    static std::string stringForInfoDictionaryKey(const std::string& key) { return main().stringForKey(key); }
    static void setInfoDictionaryValue(const std::string& key, platform::Value value) {
        main().setValue(key, std::move(value));
    }

private:
    mutable std::mutex mutex_;
    platform::ValueDictionary info_;
};

}  // namespace orv
