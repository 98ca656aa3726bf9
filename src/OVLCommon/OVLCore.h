#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orv {

class OVLNotifications;

// Counts the network activities in progress; the first start and the last stop become
// OVLDidStartNetworkActivityNotification and OVLDidStopNetworkActivityNotification.
// The SDK's root owns one and hands it to whatever brackets network activity.
class OVLCore {
public:
    explicit OVLCore(std::shared_ptr<OVLNotifications> notifications);
    OVLCore(const OVLCore&) = delete;
    OVLCore& operator=(const OVLCore&) = delete;

    // Both answer the counter afterwards. Unbalanced stops never leave it below 0.
    int64_t didStartNetworkActivity();
    int64_t didStopNetworkActivity();
    int64_t networkActivityCounter() const { return networkActivityCounter_.load(); }

private:
    const std::shared_ptr<OVLNotifications> notifications_;
    std::atomic<int32_t> networkActivityCounter_{0};
};

}  // namespace orv
