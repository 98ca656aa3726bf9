#pragma once

#include <cstdint>
#include <memory>

#include "platform/PixelBuffer.h"

namespace orv {

// A rectangle in frame pixels with the origin at the bottom-left corner, as the analysis
// and the crop measure it.
struct FrameRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const FrameRect&) const = default;
};

// Aspect-fits `r` into `box`: the axis that does not fill the box is centred. Without
// upscaling a rectangle smaller than the box keeps its size.
FrameRect fitAndCenterRect(bool allowUpscale, const FrameRect& r, const FrameRect& box);

// Finds uniform bars around 16:9 content in a captured frame and crops frames to the
// centred 16:9 region. Frames are full-range NV12 (display capture) or BGRA.
class FrameBorderAnalysis {
public:
    static constexpr double kSixteenByNine = 16.0 / 9.0;

    // The ratio the frame would be cropped to (16/9, or 9/16 when the orientation exchanges
    // the sides), or -1 when no crop applies (already 16:9, or portrait while upright).
    static double cropAspectRatioForFrame(const platform::PixelBuffer& frame, uint32_t orientation);
    // 1 crop, 0 do not crop, -1 cannot tell (the current choice stays).
    static int32_t shouldCropFrameTo16x9(const platform::PixelBuffer& frame, uint32_t orientation);
    // 1 the region is nearly one colour, 0 not, -1 cannot tell.
    static int32_t isRectSolid(const FrameRect& rect, const platform::PixelBuffer* frame);
    // 1 every colour channel's mean is below 40, 0 not, -1 cannot tell.
    static int32_t isRectDark(const FrameRect& rect, const platform::PixelBuffer* frame);
    // The centred 16:9 region of the frame in a buffer of its own, or the frame itself when
    // it is 16:9 already; null when no buffer could be made. NV12 crops start and end on
    // even pixels, as 4:2:0 chroma needs.
    static std::shared_ptr<const platform::PixelBuffer> createCroppedFrame(
        const std::shared_ptr<const platform::PixelBuffer>& frame);
};

}  // namespace orv
