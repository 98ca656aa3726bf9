#pragma once

#include <atomic>
#include <cstdint>

namespace orv {

// Counts the network activities in progress; the first start and the last stop become
// OVLDidStartNetworkActivityNotification and OVLDidStopNetworkActivityNotification.
class OVLCore {
public:
    static OVLCore& ovlCore();

    // Both answer the counter afterwards. Unbalanced stops never leave it below 0.
    int64_t didStartNetworkActivity();
    int64_t didStopNetworkActivity();
    int64_t networkActivityCounter() const { return networkActivityCounter_.load(); }

#ifdef ORV_TESTING
    static void resetForTesting();
#endif

private:
    OVLCore() = default;
    std::atomic<int32_t> networkActivityCounter_{0};
};

}  // namespace orv
