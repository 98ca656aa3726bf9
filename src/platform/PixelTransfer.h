#pragma once

#include <memory>

#include "platform/PixelBuffer.h"

namespace orv::platform {

// Pixel conversion and scaling on the live path (libyuv).
class PixelTransfer {
public:
    struct Rect {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool operator==(const Rect&) const = default;
    };

    // BGRA to full-range (JPEG, BT.601) NV12 of the same size.
    static std::shared_ptr<PixelBuffer> createNV12FromBGRA(const PixelBuffer& bgra);
    static bool convertBGRAToNV12(const PixelBuffer& bgra, PixelBuffer& nv12);
    // BGRA of any size to full-range NV12, scaled into `destRect` (even position and size)
    // with the rest of the buffer painted black. Converts at the source size and scales the
    // planes straight into the destination: no BGRA image of the destination size is made.
    static bool convertBGRAToNV12(const PixelBuffer& bgra, PixelBuffer& nv12, const Rect& destRect);

    // Scales a BGRA image into `destRect` of a BGRA buffer; the rest of the buffer is untouched.
    static bool scaleBGRA(const PixelBuffer& source, PixelBuffer& dest, const Rect& destRect);

    // The largest rectangle of the source's aspect ratio that fits the destination, centred
    // (letterbox or pillarbox); whole pixels, even sizes so chroma stays aligned.
    static Rect aspectFitRect(int sourceWidth, int sourceHeight, int destWidth, int destHeight);
};

}  // namespace orv::platform
