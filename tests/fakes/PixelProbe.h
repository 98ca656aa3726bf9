/*
 * Converts pixels of captured buffers to RGB for comparing with expected colours. `colourAt` reads
 * BGRA bytes directly. For NV12 it combines the pixel's luma with the Cb/Cr pair shared by its 2x2
 * block. `near` then compares channels within a tolerance.
 */
#pragma once

// Reads colours back from captured frames: BGRA as is, full-range NV12 through the
// BT.601 (JPEG) equations.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>

#include "platform/PixelBuffer.h"

namespace orv::fakes {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// Unpacks 0xRRGGBB. For example, 0x336699 gives rgb(51,102,153).
inline Rgb rgbFromHex(uint32_t rgb) { return {int((rgb >> 16) & 0xFF), int((rgb >> 8) & 0xFF), int(rgb & 0xFF)}; }

inline Rgb colourAt(const platform::PixelBuffer& buffer, int x, int y) {
    if (buffer.format() == platform::PixelFormat::kBGRA) {
        const uint8_t* p = buffer.baseAddressOfPlane(0) + size_t(y) * buffer.bytesPerRowOfPlane(0) + size_t(x) * 4;
        // BGRA stores blue first, so red is byte 2.
        return {p[2], p[1], p[0]};
    }
    const double luma = buffer.baseAddressOfPlane(0)[size_t(y) * buffer.bytesPerRowOfPlane(0) + size_t(x)];
    const uint8_t* uv = buffer.baseAddressOfPlane(1) + size_t(y / 2) * buffer.bytesPerRowOfPlane(1) + size_t(x / 2) * 2;
    const double cb = uv[0] - 128.0;
    const double cr = uv[1] - 128.0;
    auto clamp = [](double v) { return int(std::lround(std::clamp(v, 0.0, 255.0))); };
    // Luma is not offset, as full range requires. For example, Y=100, Cb=128 and Cr=178 give
    // rgb(170,64,100). Results are rounded and clamped to 0..255.
    return {clamp(luma + 1.402 * cr), clamp(luma - 0.344136 * cb - 0.714136 * cr), clamp(luma + 1.772 * cb)};
}

// Within the tolerance of conversion and scaling.
inline bool near(const Rgb& a, const Rgb& b, int tolerance = 10) {
    // Each channel must be within the tolerance, inclusive, so 10 accepts a difference of exactly
    // 10.
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

}  // namespace orv::fakes
