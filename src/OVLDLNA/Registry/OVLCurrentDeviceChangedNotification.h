#pragma once

namespace orv {

// Posted when the current receiver changes; the Cast controller and the receiver manager
// both post it, so it is defined once for both.
inline constexpr char OVLCurrentDeviceChangedNotification[] = "OVLCurrentDeviceChangedNotification";

}  // namespace orv
