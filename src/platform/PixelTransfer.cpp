/*
 * Converts BGRA frames to full-range NV12 and scales BGRA images with libyuv, and computes the
 * centred even-sized rectangle those scaled paths draw into. The same-size NV12 conversion works
 * in horizontal strips, writing luma straight into the destination and interleaving chroma from a
 * small per-thread scratch. The rectangle variant converts the whole source to planar 4:2:0 in
 * scratch, scales each plane into the target rectangle and paints the remaining border black.
 * aspectFitRect supplies rectangles with even position and size, which the NV12 rectangle path
 * requires.
 */
#include "platform/PixelTransfer.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <vector>

namespace orv::platform {

namespace {
// Rows converted per step: the chroma scratch of a strip stays in cache.
constexpr int kStripRows = 32;
}  // namespace

std::shared_ptr<PixelBuffer> PixelTransfer::createNV12FromBGRA(const PixelBuffer& bgra) {
    auto nv12 = PixelBuffer::create(PixelFormat::kNV12FullRange, bgra.width(), bgra.height());
    // Gives nullptr when allocation fails or the conversion rejects the input, so callers never
    // see a half-filled buffer.
    if (!nv12 || !convertBGRAToNV12(bgra, *nv12)) return nullptr;
    return nv12;
}

bool PixelTransfer::convertBGRAToNV12(const PixelBuffer& bgra, PixelBuffer& nv12) {
    if (bgra.format() != PixelFormat::kBGRA || nv12.format() != PixelFormat::kNV12FullRange ||
        bgra.width() != nv12.width() || bgra.height() != nv12.height()) {
        return false;
    }
    const int width = bgra.width();
    const int height = bgra.height();
    // Chroma is subsampled by two, rounding up: a width of 1921 gives 961 chroma columns.
    const int chromaWidth = (width + 1) / 2;
    // Per-thread scratch is reused across calls and only grows, holding the U plane and then the V
    // plane for one strip (16 chroma rows each).
    thread_local std::vector<uint8_t> scratch;
    scratch.resize(size_t(chromaWidth) * (kStripRows / 2) * 2);
    uint8_t* u = scratch.data();
    uint8_t* v = u + size_t(chromaWidth) * (kStripRows / 2);

    const uint8_t* src = bgra.baseAddressOfPlane(0);
    const int srcStride = bgra.bytesPerRowOfPlane(0);
    uint8_t* y = nv12.baseAddressOfPlane(0);
    uint8_t* uv = nv12.baseAddressOfPlane(1);
    const int yStride = nv12.bytesPerRowOfPlane(0);
    const int uvStride = nv12.bytesPerRowOfPlane(1);
    // kStripRows is even, so every strip starts on an even row and row / 2 is the exact chroma
    // row. For height 45: strips at rows 0 (32 rows, 16 chroma rows) and 32 (13 rows, 7 chroma
    // rows), 23 chroma rows in all.
    for (int row = 0; row < height; row += kStripRows) {
        const int rows = std::min(kStripRows, height - row);
        const int chromaRows = (rows + 1) / 2;
        // libyuv's ARGB is B, G, R, A in memory, so it reads these BGRA bytes as they are; J420 is
        // the full-range variant. Luma lands directly in the destination, U and V in scratch.
        if (libyuv::ARGBToJ420(src + size_t(row) * srcStride, srcStride, y + size_t(row) * yStride, yStride, u,
                               chromaWidth, v, chromaWidth, width, rows) != 0) {
            return false;
        }
        libyuv::MergeUVPlane(u, chromaWidth, v, chromaWidth, uv + size_t(row / 2) * uvStride, uvStride, chromaWidth,
                             chromaRows);
    }
    return true;
}

bool PixelTransfer::convertBGRAToNV12(const PixelBuffer& bgra, PixelBuffer& nv12, const Rect& r) {
    if (bgra.format() != PixelFormat::kBGRA || nv12.format() != PixelFormat::kNV12FullRange) return false;
    const int width = nv12.width();
    const int height = nv12.height();
    if (r.width <= 0 || r.height <= 0 || r.x < 0 || r.y < 0 || r.x + r.width > width || r.y + r.height > height ||
        (r.x | r.y | r.width | r.height) & 1) {
        return false;
    }
    // A full-frame rectangle of the same size needs no scaling and takes the strip path, which
    // uses far less scratch.
    if (r == Rect{0, 0, width, height} && bgra.width() == width && bgra.height() == height)
        return convertBGRAToNV12(bgra, nv12);

    const int sourceWidth = bgra.width();
    const int sourceHeight = bgra.height();
    const int chromaWidth = (sourceWidth + 1) / 2;
    const int chromaHeight = (sourceHeight + 1) / 2;
    // The whole source is converted once at its own size: luma, then U and V, then room for U and
    // V already scaled to the rectangle.
    const size_t lumaSize = size_t(sourceWidth) * sourceHeight;
    const size_t chromaSize = size_t(chromaWidth) * chromaHeight;
    const size_t scaledChromaSize = size_t(r.width / 2) * (r.height / 2);
    thread_local std::vector<uint8_t> scratch;
    scratch.resize(lumaSize + chromaSize * 2 + scaledChromaSize * 2);
    uint8_t* y = scratch.data();
    uint8_t* u = y + lumaSize;
    uint8_t* v = u + chromaSize;
    uint8_t* scaledU = v + chromaSize;
    uint8_t* scaledV = scaledU + scaledChromaSize;
    if (libyuv::ARGBToJ420(bgra.baseAddressOfPlane(0), bgra.bytesPerRowOfPlane(0), y, sourceWidth, u, chromaWidth,
                           v, chromaWidth, sourceWidth, sourceHeight) != 0)
        return false;

    // Planes scale on libyuv's vector paths; the interleaved chroma of NV12 has none for
    // every filter, so U and V are scaled apart and interleaved into the frame at the end.
    uint8_t* destY = nv12.baseAddressOfPlane(0);
    uint8_t* destUV = nv12.baseAddressOfPlane(1);
    const int yStride = nv12.bytesPerRowOfPlane(0);
    const int uvStride = nv12.bytesPerRowOfPlane(1);
    libyuv::ScalePlane(y, sourceWidth, sourceWidth, sourceHeight, destY + size_t(r.y) * yStride + r.x, yStride,
                       r.width, r.height, libyuv::kFilterBilinear);
    libyuv::ScalePlane(u, chromaWidth, chromaWidth, chromaHeight, scaledU, r.width / 2, r.width / 2, r.height / 2,
                       libyuv::kFilterBilinear);
    libyuv::ScalePlane(v, chromaWidth, chromaWidth, chromaHeight, scaledV, r.width / 2, r.width / 2, r.height / 2,
                       libyuv::kFilterBilinear);
    // In NV12 each U,V pair takes two bytes and covers two luma columns, so the byte column of the
    // rectangle equals r.x; r.y / 2 is exact because r.y is even.
    libyuv::MergeUVPlane(scaledU, r.width / 2, scaledV, r.width / 2, destUV + size_t(r.y / 2) * uvStride + r.x,
                         uvStride, r.width / 2, r.height / 2);

    // Black bars around the picture: pooled buffers hold whatever their last frame left.
    auto paint = [&](int x, int top, int w, int h) {
        if (w <= 0 || h <= 0) return;
        libyuv::SetPlane(destY + size_t(top) * yStride + x, yStride, w, h, 0);
        // Full-range black is luma 0 with neutral chroma 128; the chroma band is w bytes wide and
        // h / 2 rows deep, starting at chroma row top / 2.
        libyuv::SetPlane(destUV + size_t(top / 2) * uvStride + x, uvStride, w, h / 2, 128);
    };
    // Top and bottom bands span the full width; the left and right bands cover only the picture's
    // rows, so no pixel is painted twice. Empty bands are skipped inside paint.
    paint(0, 0, width, r.y);
    paint(0, r.y + r.height, width, height - r.y - r.height);
    paint(0, r.y, r.x, r.height);
    paint(r.x + r.width, r.y, width - r.x - r.width, r.height);
    return true;
}

bool PixelTransfer::scaleBGRA(const PixelBuffer& source, PixelBuffer& dest, const Rect& r) {
    if (source.format() != PixelFormat::kBGRA || dest.format() != PixelFormat::kBGRA) return false;
    if (r.width <= 0 || r.height <= 0 || r.x < 0 || r.y < 0 || r.x + r.width > dest.width() ||
        r.y + r.height > dest.height()) {
        return false;
    }
    // Four bytes per BGRA pixel, so the rectangle's first pixel sits r.x * 4 bytes into row r.y.
    uint8_t* out = dest.baseAddressOfPlane(0) + size_t(r.y) * dest.bytesPerRowOfPlane(0) + size_t(r.x) * 4;
    return libyuv::ARGBScale(source.baseAddressOfPlane(0), source.bytesPerRowOfPlane(0), source.width(),
                             source.height(), out, dest.bytesPerRowOfPlane(0), r.width, r.height,
                             libyuv::kFilterBilinear) == 0;
}

// Non-positive sizes give an all-zero Rect. Example: 1920x1080 into 1280x1024 gives width 1280,
// height 1080*1280/1920 = 720, x 0, y (1024-720)/2 = 152.
PixelTransfer::Rect PixelTransfer::aspectFitRect(int sw, int sh, int dw, int dh) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return {};
    Rect r;
    // Compare sw/sh with dw/dh without rounding.
    if (int64_t(sw) * dh >= int64_t(dw) * sh) {
        r.width = dw;
        r.height = int(int64_t(sh) * dw / sw);
    } else {
        r.height = dh;
        r.width = int(int64_t(sw) * dh / sh);
    }
    // Sizes round down to even with a minimum of 2, then are clamped to the destination. Example:
    // 4x3 into 101x100 gives 101x75, then 100x74.
    r.width = std::max(2, r.width & ~1);
    r.height = std::max(2, r.height & ~1);
    r.width = std::min(r.width, dw);
    r.height = std::min(r.height, dh);
    // Centring offsets also round down to even: for 74 rows in 100, (100-74)/2 = 13 becomes 12.
    r.x = ((dw - r.width) / 2) & ~1;
    r.y = ((dh - r.height) / 2) & ~1;
    return r;
}

}  // namespace orv::platform
