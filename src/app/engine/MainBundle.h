#pragma once

#include <string>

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

    static platform::Value objectForInfoDictionaryKey(const std::string& key);
    // The string value, or empty when missing or not a string.
    static std::string stringForInfoDictionaryKey(const std::string& key);
    static void setInfoDictionaryValue(const std::string& key, platform::Value value);

#ifdef ORV_TESTING
    static void resetForTesting();
#endif
};

}  // namespace orv
