#pragma once

namespace orv {

// Posted by every family whose receivers report playback over a socket of their own (the
// Samsung receiver app, relay devices), with the device as object and its report as user info.
inline constexpr char OVLWSMediaPlaybackProgressNotification[] =
    "OVLWSMediaPlaybackProgressNotificationForDeviceAndMedia";

}  // namespace orv
