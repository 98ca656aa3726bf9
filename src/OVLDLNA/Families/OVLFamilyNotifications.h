#pragma once

namespace orv {

// Posted by every family whose receivers report playback over a socket of their own (the
// Samsung receiver app, relay devices), with the device as object and its report as user info.
inline constexpr char OVLWSMediaPlaybackProgressNotification[] =
    "OVLWSMediaPlaybackProgressNotificationForDeviceAndMedia";
// An LG TV's receiver app reported playback; the device as object, its report as user info.
inline constexpr char OVLLGTVWSMediaPlaybackProgressNotification[] =
    "OVLLGTVWSMediaPlaybackProgressNotificationForDeviceAndMedia";
// An LG TV's app got no data for a while: the engine restarts mirroring to that device.
inline constexpr char OVLLGTVNoDataRestartMirroring[] = "OVLLGTVNoDataRestartMirroring";
// A receiver-app device (Samsung, LG) changed its playback state; no object.
inline constexpr char OVLDeviceStateNotification[] = "OVLDeviceStateNotification";

}  // namespace orv
