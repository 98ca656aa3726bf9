/*
 * Measures and crops captured frames around 16:9 content. shouldCropFrameTo16x9 gets a target
 * ratio from cropAspectRatioForFrame and places two strips where bars would lie. It shrinks them
 * by the margin and the inset and asks isRectSolid about each; both strips must be uniform for a
 * crop. isRectSolid and isRectDark share renderRGB, which turns only the requested region of a
 * full-range NV12 or BGRA frame into packed RGB. createCroppedFrame copies the centred 16:9 region
 * into a new buffer of the same format.
 */
#include "app/pipeline/FrameBorderAnalysis.h"

#include <fmt/format.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <array>
#include <cmath>
#include <vector>

#include "OVLCommon/OVLLogger.h"

namespace orv {

namespace {

// A frame whose width/height lies within 0.01 of the target ratio counts as already having that
// ratio.
constexpr double kRatioTolerance = 0.01;
// The strips stop short of where content would begin, and the inset keeps edges and scaling
// seams out of the test.
constexpr double kStripMargin = 6;
constexpr double kStripInset = 4;
// A channel fails the uniformity test when at least 15% of its pixels lie more than 30 levels from
// that channel's mean.
constexpr int kOutlierDistance = 30;
constexpr double kOutlierShare = 0.15;
// isRectDark compares each channel's integer mean, on the 0 to 255 scale, against this.
constexpr int kDarkMean = 40;

// Orientations 5 through 8 are the ones treated as swapping width and height; every other value
// keeps the buffer's sides.
bool exchangesSides(uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

// A side shorter than 2d ends up with zero or negative length, which renderRGB rejects because it
// requires at least one pixel.
FrameRect inset(const FrameRect& r, double d) {
    return {r.x + d, r.y + d, r.width - 2 * d, r.height - 2 * d};
}

// The region as R, G, B bytes per pixel, top row first; empty when it cannot be read.
std::vector<uint8_t> renderRGB(const FrameRect& rect, const platform::PixelBuffer& frame, size_t& pixels) {
    // Reset first so that every early return reports zero pixels.
    pixels = 0;
    // NaN, infinite or sub-pixel regions are refused before any int conversion.
    if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
        !std::isfinite(rect.height) || rect.width < 1 || rect.height < 1)
        return {};
    const int W = frame.width();
    const int H = frame.height();
    // The casts truncate, so x = 3.7 reads from column 3.
    int x = int(rect.x);
    int w = int(rect.width);
    // Rows counted from the top.
    int top = int(H - rect.y - rect.height);
    // With H = 1080, a strip at y = 0 of height 100 gives top = 980, the last 100 rows in memory.
    int h = int(rect.height);
    // A region reaching outside the frame is refused rather than clipped.
    if (x < 0 || top < 0 || w <= 0 || h <= 0 || x + w > W || top + h > H) return {};

    std::vector<uint8_t> argb;
    // Full-range NV12 is converted with libyuv's JPEG (full-range BT.601) constants, matching the
    // buffer's range.
    if (frame.format() == platform::PixelFormat::kNV12FullRange) {
        // Chroma pairs start on even pixels.
        if (x & 1) {
            // Moving the left edge back by one keeps the right edge; x = 5, w = 10 becomes x = 4,
            // w = 11, so the tested region can include one extra column or row.
            --x;
            ++w;
        }
        if (top & 1) {
            --top;
            ++h;
        }
        if (x + w > W) w = W - x;
        if (top + h > H) h = H - top;
        argb.resize(size_t(w) * size_t(h) * 4);
        const uint8_t* y = frame.baseAddressOfPlane(0) + size_t(top) * frame.bytesPerRowOfPlane(0) + x;
        // The UV plane has one row per two luma rows, hence top / 2. U and V interleave per pixel
        // pair, so even luma column x starts at byte x of a UV row.
        const uint8_t* uv = frame.baseAddressOfPlane(1) + size_t(top / 2) * frame.bytesPerRowOfPlane(1) + x;
        // A nonzero result means the conversion failed, and the empty vector makes the caller
        // answer -1.
        if (libyuv::NV12ToARGBMatrix(y, frame.bytesPerRowOfPlane(0), uv, frame.bytesPerRowOfPlane(1),
                                     argb.data(), w * 4, &libyuv::kYuvJPEGConstants, w, h) != 0)
            return {};
    } else {
        // BGRA rows are copied as raw bytes, four per pixel, which is why the copy width is w * 4.
        argb.resize(size_t(w) * size_t(h) * 4);
        libyuv::CopyPlane(
            frame.baseAddressOfPlane(0) + size_t(top) * frame.bytesPerRowOfPlane(0) + size_t(x) * 4,
            frame.bytesPerRowOfPlane(0), argb.data(), w * 4, w * 4, h);
    }
    // B, G, R, A in memory.
    pixels = size_t(w) * size_t(h);
    // Drops alpha and reorders B, G, R into R, G, B.
    std::vector<uint8_t> rgb(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
        rgb[i * 3] = argb[i * 4 + 2];
        rgb[i * 3 + 1] = argb[i * 4 + 1];
        rgb[i * 3 + 2] = argb[i * 4];
    }
    return rgb;
}

}  // namespace

// Example: r = 1920x1080 into box {0, 0, 1000, 1000}; 1.78 >= 1, so the width becomes 1000, the
// height 562.5, and y = 218.75. An unscaled rect is pinned to box.x (or box.y) on the filled axis
// and centred only on the other.
FrameRect fitAndCenterRect(bool allowUpscale, const FrameRect& r, const FrameRect& box) {
    FrameRect out = r;
    const double ratio = r.width / r.height;
    if (ratio >= box.width / box.height) {
        if (r.width > box.width || allowUpscale) {
            out.width = box.width;
            out.height = box.width / ratio;
        }
        out.x = box.x;
        out.y = box.y + (box.height - out.height) / 2;
    } else {
        if (r.height > box.height || allowUpscale) {
            out.height = box.height;
            out.width = ratio * box.height;
        }
        out.x = box.x + (box.width - out.width) / 2;
        out.y = box.y;
    }
    return out;
}

double FrameBorderAnalysis::cropAspectRatioForFrame(const platform::PixelBuffer& frame,
                                                    uint32_t orientation) {
    const double w = frame.width();
    const double h = frame.height();
    const bool rotated = exchangesSides(orientation);
    double target = 0;
    // A landscape buffer shown upright aims at 16:9, and a portrait buffer shown rotated aims at
    // 9:16. Any other pairing never crops.
    if (w > h && !rotated)
        target = kSixteenByNine;
    else if (w < h && rotated)
        target = 1 / kSixteenByNine;
    else
        return -1.0;
    // 1920x1080 gives 1.7778, within tolerance of 16/9, so no crop; 1920x1440 gives 1.333, so the
    // target stays 16/9.
    if (std::fabs(w / h - target) < kRatioTolerance) return -1.0;
    return target;
}

int32_t FrameBorderAnalysis::shouldCropFrameTo16x9(const platform::PixelBuffer& frame, uint32_t orientation) {
    const double target = cropAspectRatioForFrame(frame, orientation);
    if (target < 0) return -1;
    const double W = frame.width();
    const double H = frame.height();
    FrameRect a, b;
    double bar = 0;
    // Example: 1920x1440 with target 16/9 takes the else branch. bar = floor((1440 - 1080) / 2) -
    // 6 = 174, so strip a is the top 174 rows (high y under the bottom-left origin) and strip b is
    // the bottom 174 rows.
    if (W / H > target) {
        bar = std::floor((W - target * H) / 2) - kStripMargin;
        a = {0, 0, bar, H};
        b = {W - bar, 0, bar, H};
    } else {
        bar = std::floor((H - W / target) / 2) - kStripMargin;
        a = {0, H - bar, W, bar};
        b = {0, 0, W, bar};
    }
    // Bars of 3 to 8 pass this test, but the 4-pixel inset on each side leaves them under one
    // pixel. isRectSolid then returns -1 and the warning path is taken.
    if (bar <= 2) return -1;
    const int32_t s1 = isRectSolid(inset(a, kStripInset), &frame);
    const int32_t s2 = isRectSolid(inset(b, kStripInset), &frame);
    if (s1 == -1 || s2 == -1) {
        OVLLogMessage(nullptr,
                      fmt::format("WARNING: Failed to analyze whether a ({} x {}) frame has dark borders. "
                                  "Will skip analysis.",
                                  frame.width(), frame.height()));
        return -1;
    }
    // Only uniformity is tested here, so bars of any single colour lead to a crop.
    return s1 == 1 && s2 == 1 ? 1 : 0;
}

int32_t FrameBorderAnalysis::isRectSolid(const FrameRect& rect, const platform::PixelBuffer* frame) {
    if (!frame) return -1;
    size_t n = 0;
    const std::vector<uint8_t> rgb = renderRGB(rect, *frame, n);
    if (rgb.empty() || n == 0) return -1;
    // The limit truncates: n = 100 allows 14 outliers. Below 7 pixels the limit is 0, so any such
    // region reports 0.
    const size_t limit = size_t(kOutlierShare * double(n));
    for (int channel = 0; channel < 3; ++channel) {
        std::array<uint64_t, 256> histogram{};
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t v = rgb[i * 3 + size_t(channel)];
            ++histogram[v];
            sum += v;
        }
        const int mean = int(sum / n);
        // low is clamped at 0. high may exceed 255, which just means no bright outliers are
        // possible.
        const int low = mean < kOutlierDistance ? 0 : mean - kOutlierDistance;
        const int high = mean + kOutlierDistance;
        uint64_t outliers = 0;
        for (int v = 0; v < 256; ++v)
            if (v < low || v > high) outliers += histogram[size_t(v)];
        // One non-uniform channel is enough to answer 0.
        if (outliers >= limit) return 0;
    }
    return 1;
}

int32_t FrameBorderAnalysis::isRectDark(const FrameRect& rect, const platform::PixelBuffer* frame) {
    if (!frame) return -1;
    size_t n = 0;
    const std::vector<uint8_t> rgb = renderRGB(rect, *frame, n);
    if (rgb.empty() || n == 0) return -1;
    for (int channel = 0; channel < 3; ++channel) {
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum += rgb[i * 3 + size_t(channel)];
        // The mean truncates, so a channel averaging 39.9 still counts as dark.
        if (sum / n >= uint64_t(kDarkMean)) return 0;
    }
    return 1;
}

std::shared_ptr<const platform::PixelBuffer> FrameBorderAnalysis::createCroppedFrame(
    const std::shared_ptr<const platform::PixelBuffer>& frame) {
    if (!frame) return nullptr;
    const double W = frame->width();
    const double H = frame->height();
    const double q = W / H;
    if (std::fabs(kSixteenByNine - q) <= kRatioTolerance) return frame;
    // 1920x1440 gives {0, 180, 1920, 1080}; 2560x1080 gives {320, 0, 1920, 1080}.
    FrameRect crop = q > kSixteenByNine ? FrameRect{(W - kSixteenByNine * H) / 2, 0, kSixteenByNine * H, H}
                                        : FrameRect{0, (H - W / kSixteenByNine) / 2, W, W / kSixteenByNine};
    const bool nv12 = frame->format() == platform::PixelFormat::kNV12FullRange;
    // Sizes truncate while offsets round. For 1000x1000, h = 562 and top = lround(218.75) = 219.
    int w = int(crop.width);
    int h = int(crop.height);
    // The crop is centred, so its offset from the top equals the one from the bottom.
    int x = int(std::lround(crop.x));
    int top = int(std::lround(crop.y));
    // Clearing bit 0 rounds each value down to even, so 562 stays 562 and 219 becomes 218.
    if (nv12) {
        w &= ~1;
        h &= ~1;
        x &= ~1;
        top &= ~1;
    }
    // Rounding an offset up can push the region past the frame edge; that case returns null
    // instead of reading out of bounds.
    if (w <= 0 || h <= 0 || x + w > frame->width() || top + h > frame->height()) return nullptr;
    auto out = platform::PixelBuffer::create(frame->format(), w, h);
    if (!out) return nullptr;
    if (nv12) {
        libyuv::CopyPlane(frame->baseAddressOfPlane(0) + size_t(top) * frame->bytesPerRowOfPlane(0) + x,
                          frame->bytesPerRowOfPlane(0), out->baseAddressOfPlane(0),
                          out->bytesPerRowOfPlane(0), w, h);
        // The chroma copy takes h / 2 rows of w bytes (interleaved U and V for w pixels), starting
        // at byte x of row top / 2.
        libyuv::CopyPlane(frame->baseAddressOfPlane(1) + size_t(top / 2) * frame->bytesPerRowOfPlane(1) + x,
                          frame->bytesPerRowOfPlane(1), out->baseAddressOfPlane(1),
                          out->bytesPerRowOfPlane(1), w, h / 2);
    } else {
        libyuv::CopyPlane(
            frame->baseAddressOfPlane(0) + size_t(top) * frame->bytesPerRowOfPlane(0) + size_t(x) * 4,
            frame->bytesPerRowOfPlane(0), out->baseAddressOfPlane(0), out->bytesPerRowOfPlane(0), w * 4, h);
    }
    // The result is a separate buffer holding copied pixels.
    return out;
}

}  // namespace orv
