#pragma once

#include <cstdint>

namespace orv {

// The SDK's status as reported to the delegate and with OrvanelleStatusChangedNotification.
enum class OVLSDKStatus : int32_t {
    NotStarted = 0,
    NoWiFi = 7,    // no local network
    Starting = 8,  // the start has begun; services are not yet running
    Running = 9,   // the services have been started
    // The services run, but the streaming server found no port to listen on: nothing can
    // be played on a receiver until it has one.
    NoStreamingServer = 10,
};

}  // namespace orv
