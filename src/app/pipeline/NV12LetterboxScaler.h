#pragma once

#include <cstdint>
#include <memory>

#include "platform/PixelBuffer.h"

namespace orv {

// Fits frames into the stream size, scaled with the aspect ratio kept and centred on black,
// the way a compression session's letterbox scaling mode does; BGRA frames (window
// screenshots for the session encoder) are converted to full-range NV12 on the way. NV12
// frames of the stream size pass through untouched.
class NV12LetterboxScaler {
public:
    NV12LetterboxScaler(uint32_t width, uint32_t height);

    // The frame to encode: `source` itself, or a converted copy that stays valid until the
    // next call. Null when the frame cannot be read or the stream has no size.
    const platform::PixelBuffer* fit(const platform::PixelBuffer& source);

private:
    uint32_t width_;
    uint32_t height_;
    std::shared_ptr<platform::PixelBuffer> converted_;  // BGRA source as NV12
    std::shared_ptr<platform::PixelBuffer> scaled_;     // stream size
};

}  // namespace orv
