#include "app/pipeline/NV12LetterboxScaler.h"

#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>

namespace orv {

namespace {
// Full-range black.
constexpr uint8_t kBlackY = 0;
constexpr uint8_t kNeutralChroma = 128;
}  // namespace

NV12LetterboxScaler::NV12LetterboxScaler(uint32_t width, uint32_t height) : width_(width), height_(height) {}

const NV12PixelBuffer& NV12LetterboxScaler::fit(const NV12PixelBuffer& source) {
    if (source.width == width_ && source.height == height_) return source;
    const uint32_t strideY = (width_ + 1) & ~1u;
    const uint32_t chromaRows = (height_ + 1) / 2;
    const size_t lumaBytes = size_t(strideY) * height_;
    storage_.resize(lumaBytes + size_t(strideY) * chromaRows);
    std::memset(storage_.data(), kBlackY, lumaBytes);
    std::memset(storage_.data() + lumaBytes, kNeutralChroma, storage_.size() - lumaBytes);
    scaled_ =
        NV12PixelBuffer{width_, height_, storage_.data(), strideY, storage_.data() + lumaBytes, strideY};
    if (!source.isValid() || width_ == 0 || height_ == 0) return scaled_;

    const double scale = std::min(double(width_) / source.width, double(height_) / source.height);
    // Even sizes and offsets keep the chroma plane aligned with the luma plane.
    uint32_t w = std::max<uint32_t>(2, static_cast<uint32_t>(source.width * scale) & ~1u);
    uint32_t h = std::max<uint32_t>(2, static_cast<uint32_t>(source.height * scale) & ~1u);
    w = std::min(w, width_ & ~1u);
    h = std::min(h, height_ & ~1u);
    if (w == 0 || h == 0) return scaled_;
    const uint32_t x = ((width_ - w) / 2) & ~1u;
    const uint32_t y = ((height_ - h) / 2) & ~1u;
    uint8_t* dstY = storage_.data() + size_t(y) * strideY + x;
    uint8_t* dstUV = storage_.data() + lumaBytes + size_t(y / 2) * strideY + x;
    libyuv::NV12Scale(source.planeY, int(source.strideY), source.planeUV, int(source.strideUV),
                      int(source.width), int(source.height), dstY, int(strideY), dstUV, int(strideY), int(w),
                      int(h), libyuv::kFilterBilinear);
    return scaled_;
}

}  // namespace orv
