#pragma once

namespace orv {

// The user's mirroring settings: changed on the mirroring tab, read by the engine when it
// builds a session (and sound by the audio driver manager), registered by the application.
inline constexpr const char* kEnableAudioKey = "enableAudio";
inline constexpr const char* kFillTvScreenKey = "fillTvScreen";
inline constexpr const char* kVideoStreamHeightKey = "videoStreamHeight";

}  // namespace orv
