#pragma once

#include <cstdint>

#include "app/pipeline/DataRateSettings.h"
#include "app/pipeline/X264RateSettings.h"

namespace orv {

// The stream settings of one mirroring session, passed by value from the frame pump to the
// encoders and the fragmented-MP4 muxer. The initial values are those of a frame pump that
// has not seen a frame size yet.
struct VideoSettings {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t framesPerSecond = 30;
    uint32_t maxKeyFrameInterval = 0;                // 0: no interval is given to the encoder
    double playbackAccelerationMargin = -1.0;        // seconds; negative disables acceleration
    double bufferDurationAccelerationMargin = -1.0;  // seconds; 0 or less disables it
    DataRateSettings dataRateVT{};
    X264RateSettings dataRateX264{};
    uint64_t maxPlaybackAccelerationSec = 4;

    bool operator==(const VideoSettings&) const = default;
};

}  // namespace orv
