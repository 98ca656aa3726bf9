#pragma once

#include <cstdint>

namespace orv {

// A read-only view of one NV12 frame (a full-resolution luma plane and a half-resolution
// interleaved chroma plane). Frames from capture are full range. The owner keeps the memory
// alive for the duration of the call it is passed to.
struct NV12PixelBuffer {
    uint32_t width = 0;
    uint32_t height = 0;
    const uint8_t* planeY = nullptr;
    uint32_t strideY = 0;
    const uint8_t* planeUV = nullptr;
    uint32_t strideUV = 0;

    uint32_t chromaHeight() const { return (height + 1) / 2; }
    // Both planes present and large enough for the size.
    bool isValid() const {
        return width > 0 && height > 0 && planeY && planeUV && strideY >= width &&
               strideUV >= ((width + 1) / 2) * 2;
    }
};

}  // namespace orv
