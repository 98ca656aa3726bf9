#include "OVLCommon/OVLCore.h"

#include "OVLCommon/OVLNotifications.h"

#include <stdexcept>

namespace orv {

OVLCore::OVLCore(std::shared_ptr<OVLNotifications> notifications) : notifications_(std::move(notifications)) {
    if (!notifications_) throw std::invalid_argument("OVLCore: no notifications gateway");
}

int64_t OVLCore::didStartNetworkActivity() {
    const int32_t value = networkActivityCounter_.fetch_add(1) + 1;
    if (value == 1) notifications_->Post(OVLDidStartNetworkActivityNotification);
    return networkActivityCounter_.load();
}

int64_t OVLCore::didStopNetworkActivity() {
    int32_t value = networkActivityCounter_.fetch_sub(1) - 1;
    if (value == 0) notifications_->Post(OVLDidStopNetworkActivityNotification);
    // Only the value this call produced is put back to 0, so a start made meanwhile on
    // another thread is not lost.
    if (value < 0) networkActivityCounter_.compare_exchange_strong(value, 0);
    return networkActivityCounter_.load();
}

}  // namespace orv
