#pragma once

#include <cstdint>

namespace orv {

// The part of the session's stream settings that capture and the frame pump read: the
// stream size, frame rate and key-frame interval (same fields as the full settings record).
struct StreamFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t framesPerSecond = 30;
    uint32_t maxKeyFrameInterval = 0;

    bool operator==(const StreamFormat&) const = default;
};

}  // namespace orv
