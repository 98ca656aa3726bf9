/*
 * Turns BGRA or full-range NV12 frames into an NV12 frame of the stream size. BGRA is first
 * converted into a reusable buffer; a frame already of the stream size passes through; any other
 * is scaled bilinearly with libyuv into a second reusable buffer, centred on black. Both buffers
 * are owned here and rewritten on each call.
 */
#include "app/pipeline/NV12LetterboxScaler.h"

#include <libyuv/scale.h>

#include <algorithm>

#include "platform/PixelTransfer.h"

namespace orv {

NV12LetterboxScaler::NV12LetterboxScaler(uint32_t width, uint32_t height) : width_(width), height_(height) {}

const platform::PixelBuffer* NV12LetterboxScaler::fit(const platform::PixelBuffer& source) {
    if (source.width() <= 0 || source.height() <= 0 || width_ == 0 || height_ == 0) return nullptr;
    const platform::PixelBuffer* nv12 = &source;
    if (source.format() == platform::PixelFormat::kBGRA) {
        // The conversion buffer is remade only when the source size changes.
        if (!converted_ || converted_->width() != source.width() || converted_->height() != source.height())
            converted_ = platform::PixelBuffer::create(platform::PixelFormat::kNV12FullRange, source.width(),
                                                       source.height());
        if (!converted_ || !platform::PixelTransfer::convertBGRAToNV12(source, *converted_)) return nullptr;
        nv12 = converted_.get();
    } else if (source.format() != platform::PixelFormat::kNV12FullRange) {
        return nullptr;
    }
    if (!nv12->baseAddressOfPlane(0) || !nv12->baseAddressOfPlane(1)) return nullptr;
    if (uint32_t(nv12->width()) == width_ && uint32_t(nv12->height()) == height_) return nv12;

    // The stream size is fixed at construction, so the scaled buffer is made once and then only
    // refilled.
    if (!scaled_) {
        scaled_ =
            platform::PixelBuffer::create(platform::PixelFormat::kNV12FullRange, int(width_), int(height_));
        if (!scaled_) return nullptr;
    }
    scaled_->fillBlack();
    // Example: 1280x1024 into 1920x1080 gives scale min(1.5, 1.0547) = 1.0547, so w = 1350, h =
    // 1080, x = 284 and y = 0.
    const double scale = std::min(double(width_) / nv12->width(), double(height_) / nv12->height());
    // Even sizes and offsets keep the chroma plane aligned with the luma plane.
    uint32_t w = std::max<uint32_t>(2, static_cast<uint32_t>(nv12->width() * scale) & ~1u);
    uint32_t h = std::max<uint32_t>(2, static_cast<uint32_t>(nv12->height() * scale) & ~1u);
    w = std::min(w, width_ & ~1u);
    h = std::min(h, height_ & ~1u);
    // After the clamps, w and h are at least 2 unless the stream is 1 pixel in that axis, where
    // width_ & ~1u or height_ & ~1u is 0.
    if (w == 0 || h == 0) return scaled_.get();
    const uint32_t x = ((width_ - w) / 2) & ~1u;
    const uint32_t y = ((height_ - h) / 2) & ~1u;
    const int strideY = scaled_->bytesPerRowOfPlane(0);
    const int strideUV = scaled_->bytesPerRowOfPlane(1);
    uint8_t* dstY = scaled_->baseAddressOfPlane(0) + size_t(y) * strideY + x;
    // The chroma plane has half the rows, so its row offset is y / 2, while its byte offset stays
    // x because each interleaved U and V pair covers two luma columns.
    uint8_t* dstUV = scaled_->baseAddressOfPlane(1) + size_t(y / 2) * strideUV + x;
    libyuv::NV12Scale(nv12->baseAddressOfPlane(0), nv12->bytesPerRowOfPlane(0), nv12->baseAddressOfPlane(1),
                      nv12->bytesPerRowOfPlane(1), nv12->width(), nv12->height(), dstY, strideY, dstUV,
                      strideUV, int(w), int(h), libyuv::kFilterBilinear);
    return scaled_.get();
}

}  // namespace orv
