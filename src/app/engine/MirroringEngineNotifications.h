#pragma once

namespace orv {

// Posted by the mirroring engine on its centre, with the engine as object and the error's
// code (and the receiver's name) as user info; the popover shows them.
inline constexpr char kMirroringEngineErrorNotification[] = "MirroringEngineErrorNotification";
inline constexpr char kSdkErrorNotification[] = "SdkErrorNotification";

}  // namespace orv
