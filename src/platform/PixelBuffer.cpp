/*
 * Lays out, allocates, wraps and blanks pixel buffers in BGRA or two-plane NV12. storageSize and
 * createInMemory share one layout: rows rounded up to 64 bytes, with the Y plane first and the
 * interleaved chroma plane directly after it. create allocates that size itself and frees it in
 * the destructor; wrapped or pooled memory goes back through the release callback.
 */
#include "platform/PixelBuffer.h"

#include <libyuv/planar_functions.h>

#include <cstdlib>
#include <cstring>

namespace orv::platform {

namespace {
constexpr int kRowAlignment = 64;

// Rounds up to a multiple of 64: 1366 becomes 1408, and 7680 stays.
int alignedRow(int bytes) { return (bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment; }
}  // namespace

size_t PixelBuffer::storageSize(PixelFormat format, int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    size_t total = 0;
    if (format == PixelFormat::kBGRA) {
        total = size_t(alignedRow(width * 4)) * height;
    } else {
        // For 1920x1080 NV12: 1920*1080 luma plus 1920*540 chroma bytes, 3110400 in all; odd sizes
        // round the chroma up, so width 1367 gives 1368 bytes per row before padding.
        total = size_t(alignedRow(width)) * height + size_t(alignedRow(((width + 1) / 2) * 2)) * ((height + 1) / 2);
    }
    // The total is padded to a multiple of the alignment, which std::aligned_alloc requires of its
    // size.
    return (total + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

std::shared_ptr<PixelBuffer> PixelBuffer::createInMemory(PixelFormat format, int width, int height, uint8_t* memory,
                                                         std::function<void()> release) {
    if (!memory || width <= 0 || height <= 0) return nullptr;
    // std::make_shared cannot reach the private constructor.
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
    buffer->format_ = format;
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->planes_[0] = memory;
    // Any format other than kBGRA is laid out as NV12.
    if (format == PixelFormat::kBGRA) {
        buffer->strides_[0] = alignedRow(width * 4);
    } else {
        buffer->strides_[0] = alignedRow(width);
        buffer->strides_[1] = alignedRow(((width + 1) / 2) * 2);
        buffer->planes_[1] = memory + size_t(buffer->strides_[0]) * height;
    }
    buffer->release_ = std::move(release);
    return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(PixelFormat format, int width, int height) {
    const size_t size = storageSize(format, width, height);
    if (size == 0) return nullptr;
    auto* memory = static_cast<uint8_t*>(std::aligned_alloc(kRowAlignment, size));
    if (!memory) return nullptr;
    auto buffer = createInMemory(format, width, height, memory, {});
    buffer->storage_ = memory;
    return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrapBGRA(uint8_t* data, int width, int height, int bytesPerRow,
                                                   std::function<void()> release) {
    // The stride only has to hold a row; it need not be 64-aligned.
    if (!data || width <= 0 || height <= 0 || bytesPerRow < width * 4) return nullptr;
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
    buffer->format_ = PixelFormat::kBGRA;
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->planes_[0] = data;
    buffer->strides_[0] = bytesPerRow;
    buffer->release_ = std::move(release);
    return buffer;
}

PixelBuffer::~PixelBuffer() {
    std::free(storage_);
    // free does nothing on null, so only buffers from create release storage here.
    if (release_) release_();
}

// A chroma-plane pixel is one Cb Cr pair covering two columns, so width 1367 gives 684.
int PixelBuffer::widthOfPlane(size_t plane) const { return plane == 0 ? width_ : (width_ + 1) / 2; }

int PixelBuffer::heightOfPlane(size_t plane) const { return plane == 0 ? height_ : (height_ + 1) / 2; }

void PixelBuffer::fillBlack() {
    if (format_ == PixelFormat::kBGRA) {
        // The value gives alpha 255 and all colour bytes 0.
        libyuv::ARGBRect(planes_[0], strides_[0], 0, 0, width_, height_, 0xFF000000u);
        return;
    }
    libyuv::SetPlane(planes_[0], strides_[0], width_, height_, 0);
    // Interleaved Cb Cr at 128 each: set the chroma plane as bytes.
    libyuv::SetPlane(planes_[1], strides_[1], widthOfPlane(1) * 2, heightOfPlane(1), 128);
}

}  // namespace orv::platform
