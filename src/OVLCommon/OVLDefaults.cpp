/*
 * Reads and writes typed settings through platform::UserDefaults. Each getter asks the store for
 * the key and falls back to the caller's default only when nothing is stored. Each setter writes
 * the value and then reads it back to report success. The overloads without a store pass
 * UserDefaults::standard() to the ones that take a store, so all the logic sits in those four.
 */
#include "OVLCommon/OVLDefaults.h"

#include <utility>

#include "platform/UserDefaults.h"

namespace orv {

using platform::UserDefaults;

int64_t OVLDefaultsIntegerForKey(UserDefaults& defaults, const std::string& key, int64_t defaultValue) {
    platform::Value v = defaults.objectForKey(key);
    // Any stored value counts, whatever its kind, and integerValue converts it; only an absent
    // (null) value gives the default.
    return v.isNull() ? defaultValue : v.integerValue();
}

bool OVLDefaultsBoolForKey(UserDefaults& defaults, const std::string& key, bool defaultValue) {
    platform::Value v = defaults.objectForKey(key);
    return v.isNull() ? defaultValue : v.boolValue();
}

std::string OVLDefaultsStringForKey(UserDefaults& defaults, const std::string& key, const std::string& defaultValue) {
    auto v = defaults.stringForKey(key);
    return v ? *v : defaultValue;
}

bool OVLDefaultsSetValue(UserDefaults& defaults, const std::string& key, platform::Value value) {
    defaults.setObject(key, value);
    // Success needs two things: the key now holds a stored value, and reading it back compares
    // equal to what was written. A store that drops or changes the value therefore reports false.
    return defaults.hasStoredValue(key) && defaults.objectForKey(key) == value;
}

int64_t OVLDefaultsIntegerForKey(const std::string& key, int64_t defaultValue) {
    return OVLDefaultsIntegerForKey(UserDefaults::standard(), key, defaultValue);
}

bool OVLDefaultsBoolForKey(const std::string& key, bool defaultValue) {
    return OVLDefaultsBoolForKey(UserDefaults::standard(), key, defaultValue);
}

std::string OVLDefaultsStringForKey(const std::string& key, const std::string& defaultValue) {
    return OVLDefaultsStringForKey(UserDefaults::standard(), key, defaultValue);
}

// The integer converts implicitly to platform::Value before it reaches the general setter.
bool OVLDefaultsSetInteger(const std::string& key, int64_t value) { return OVLDefaultsSetValue(key, value); }

bool OVLDefaultsSetBool(const std::string& key, bool value) { return OVLDefaultsSetValue(key, value); }

bool OVLDefaultsSetValue(const std::string& key, platform::Value value) {
    return OVLDefaultsSetValue(UserDefaults::standard(), key, std::move(value));
}

}  // namespace orv
