#pragma once

namespace orv {

// Namespaces and platform-level ids of the Cast V2 channel.
inline constexpr char kOCConnectionNamespace[] = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr char kOCHeartbeatNamespace[] = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr char kOCReceiverNamespace[] = "urn:x-cast:com.google.cast.receiver";
inline constexpr char kOCMediaNamespace[] = "urn:x-cast:com.google.cast.media";
// Defined for completeness: no device authentication is performed.
inline constexpr char kOCDeviceAuthNamespace[] = "urn:x-cast:com.google.cast.tp.deviceauth";
// The receiver application's own status channel (APP_UPDATE messages).
inline constexpr char kOCAppStatusNamespace[] = "urn:x-cast:com.orvanelle.appstatus";

inline constexpr char kOCDefaultSourceId[] = "sender-0";
inline constexpr char kOCDefaultDestinationId[] = "receiver-0";

}  // namespace orv
