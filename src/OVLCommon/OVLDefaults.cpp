#include "OVLCommon/OVLDefaults.h"

#include "platform/UserDefaults.h"

namespace orv {

using platform::UserDefaults;

int64_t OVLDefaultsIntegerForKey(const std::string& key, int64_t defaultValue) {
    platform::Value v = UserDefaults::standard().objectForKey(key);
    return v.isNull() ? defaultValue : v.integerValue();
}

bool OVLDefaultsBoolForKey(const std::string& key, bool defaultValue) {
    platform::Value v = UserDefaults::standard().objectForKey(key);
    return v.isNull() ? defaultValue : v.boolValue();
}

std::string OVLDefaultsStringForKey(const std::string& key, const std::string& defaultValue) {
    auto v = UserDefaults::standard().stringForKey(key);
    return v ? *v : defaultValue;
}

bool OVLDefaultsSetInteger(const std::string& key, int64_t value) { return OVLDefaultsSetValue(key, value); }

bool OVLDefaultsSetBool(const std::string& key, bool value) { return OVLDefaultsSetValue(key, value); }

bool OVLDefaultsSetValue(const std::string& key, platform::Value value) {
    auto& defaults = UserDefaults::standard();
    defaults.setObject(key, value);
    return defaults.hasStoredValue(key) && defaults.objectForKey(key) == value;
}

}  // namespace orv
