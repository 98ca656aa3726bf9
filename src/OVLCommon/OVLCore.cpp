#include "OVLCommon/OVLCore.h"

#include "OVLCommon/OVLNotifications.h"

namespace orv {

int64_t OVLCore::didStartNetworkActivity() {
    const int32_t value = networkActivityCounter_.fetch_add(1) + 1;
    if (value == 1) OVLNotifications::Post(OVLDidStartNetworkActivityNotification);
    return networkActivityCounter_.load();
}

int64_t OVLCore::didStopNetworkActivity() {
    int32_t value = networkActivityCounter_.fetch_sub(1) - 1;
    if (value == 0) OVLNotifications::Post(OVLDidStopNetworkActivityNotification);
    // Only the value this call produced is put back to 0, so a start made meanwhile on
    // another thread is not lost.
    if (value < 0) networkActivityCounter_.compare_exchange_strong(value, 0);
    return networkActivityCounter_.load();
}

}  // namespace orv
