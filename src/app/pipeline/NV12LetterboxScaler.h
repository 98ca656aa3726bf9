#pragma once

#include <cstdint>
#include <vector>

#include "app/pipeline/NV12PixelBuffer.h"

namespace orv {

// Fits frames of another size into the stream size, scaled with the aspect ratio kept and
// centred on black, the way a compression session's letterbox scaling mode does. Frames of
// the stream size pass through untouched.
class NV12LetterboxScaler {
public:
    NV12LetterboxScaler(uint32_t width, uint32_t height);

    // The frame to encode: `source` itself, or a scaled copy that stays valid until the next call.
    const NV12PixelBuffer& fit(const NV12PixelBuffer& source);

private:
    uint32_t width_;
    uint32_t height_;
    std::vector<uint8_t> storage_;
    NV12PixelBuffer scaled_;
};

}  // namespace orv
