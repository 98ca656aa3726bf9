#pragma once

#include <cstdint>
#include <string>

#include "platform/Value.h"

namespace orv {

namespace platform {
class UserDefaults;
}

// Shorthands over the standard user defaults. The setters answer whether the value was
// stored (the defaults file is written on every set).
int64_t OVLDefaultsIntegerForKey(const std::string& key, int64_t defaultValue);
bool OVLDefaultsBoolForKey(const std::string& key, bool defaultValue);
std::string OVLDefaultsStringForKey(const std::string& key, const std::string& defaultValue);
bool OVLDefaultsSetInteger(const std::string& key, int64_t value);
bool OVLDefaultsSetBool(const std::string& key, bool value);
bool OVLDefaultsSetValue(const std::string& key, platform::Value value);

// The same over the given defaults.
int64_t OVLDefaultsIntegerForKey(platform::UserDefaults& defaults, const std::string& key, int64_t defaultValue);
bool OVLDefaultsBoolForKey(platform::UserDefaults& defaults, const std::string& key, bool defaultValue);
std::string OVLDefaultsStringForKey(platform::UserDefaults& defaults, const std::string& key,
                                    const std::string& defaultValue);
bool OVLDefaultsSetValue(platform::UserDefaults& defaults, const std::string& key, platform::Value value);

}  // namespace orv
