#pragma once

#include <cstdint>
#include <optional>

#include "OVLDLNA/Cast/OCMediaInformation.h"
#include "platform/Value.h"

namespace orv {

// Player states of a MEDIA_STATUS message.
enum class OCMediaPlayerState : int64_t {
    Unknown = 0,
    Idle = 1,
    Playing = 2,
    Paused = 3,
    Buffering = 4,
};

// "PLAYING", "BUFFERING", "IDLE", "PAUSED"; anything else, or nothing, is Unknown.
OCMediaPlayerState OCMediaPlayerStateFromString(const std::optional<std::string>& state);

// One MEDIA_STATUS message of the Cast media channel. The first three fields also travel in
// a notification's user info (a dictionary under "OVLChromecastRendererState").
struct OCMediaStatus {
    // 0 unknown, 1 IDLE, 2 PLAYING, 3 PAUSED, 4 BUFFERING (OCMediaPlayerState)
    int64_t playerState = 0;
    // Not read from MEDIA_STATUS: stays 0.
    int64_t idleReason = 0;
    double streamPosition = 0;  // seconds

    int64_t mediaSessionID = 0;
    float playbackRate = 0;
    OCMediaInformation mediaInformation{};
    float volume = 0;  // 0.0 to 1.0
    bool isMuted = false;
    platform::Value customData{};  // never filled

    static OCMediaStatus withSessionID(int64_t sessionID, OCMediaInformation information) {
        OCMediaStatus status;
        status.mediaSessionID = sessionID;
        status.mediaInformation = std::move(information);
        return status;
    }

    bool isMediaCommandSupported(int64_t /*command*/) const { return true; }

    platform::Value toValue() const {
        return platform::Value(
            platform::ValueDictionary{{"playerState", platform::Value(playerState)},
                                      {"idleReason", platform::Value(idleReason)},
                                      {"streamPosition", platform::Value(streamPosition)}});
    }
    static OCMediaStatus fromValue(const platform::Value& value) {
        return {value["playerState"].integerValue(), value["idleReason"].integerValue(),
                value["streamPosition"].doubleValue()};
    }
};

}  // namespace orv
