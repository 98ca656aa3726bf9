#pragma once

#include <cstdint>

#include "platform/Value.h"

namespace orv {

// One MEDIA_STATUS message of the Cast media channel, as it travels in a notification's
// user info (a dictionary under "OVLChromecastRendererState").
struct OCMediaStatus {
    // 0 unknown, 1 IDLE, 2 PLAYING, 3 PAUSED, 4 BUFFERING
    int64_t playerState = 0;
    int64_t idleReason = 0;
    double streamPosition = 0;  // seconds
    double mediaDuration = 0;   // seconds, of the media information; 0 when unknown

    platform::Value toValue() const {
        return platform::Value(platform::ValueDictionary{{"playerState", platform::Value(playerState)},
                                                         {"idleReason", platform::Value(idleReason)},
                                                         {"streamPosition", platform::Value(streamPosition)}});
    }
    static OCMediaStatus fromValue(const platform::Value& value) {
        return {value["playerState"].integerValue(), value["idleReason"].integerValue(),
                value["streamPosition"].doubleValue()};
    }
};

}  // namespace orv
