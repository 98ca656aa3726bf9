#include "OVLDLNA/DeviceAddressRule.h"

#include <fmt/format.h>

namespace orv {

bool DeviceAddressRule::counts(const std::string& id, const std::string& foundAt, const std::string& sender,
                               const char* what) {
    if (!foundAt.empty() && sender == foundAt) return true;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (logged_.size() >= kMaxLoggedDevices && !logged_.count(id)) logged_.clear();
        first = logged_.insert(id).second;
    }
    if (first)
        OVLLogMessage(OVLLogger::instance(), owner_,
                      fmt::format("{}: ignored {} from {} for a device found at {}", road_, what, sender,
                                  foundAt.empty() ? "a named host" : foundAt));
    return false;
}

void DeviceAddressRule::forget(const std::string& id) {
    std::lock_guard lock(mutex_);
    logged_.erase(id);
}

void DeviceAddressRule::forgetAll() {
    std::lock_guard lock(mutex_);
    logged_.clear();
}

}  // namespace orv
