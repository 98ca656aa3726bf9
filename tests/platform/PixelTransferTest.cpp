/*
 * Tests PixelTransfer's BGRA-to-NV12 conversion, its aspect-fit rectangle and its scaling. It uses
 * solid and quadrant BGRA images built here and the colourAt probe, which reads a pixel back as
 * RGB. Conversion is checked against full-range BT.601 values and fitting against a table of
 * source and destination sizes. The one-step convert-and-scale route is checked against scaling to
 * BGRA first and converting afterwards. Wrong sizes, formats and rectangles must make the calls
 * return false.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "fakes/PixelProbe.h"
#include "platform/PixelTransfer.h"

namespace orv::platform {
namespace {

using fakes::colourAt;
using fakes::Rgb;

// Fills every pixel of a new BGRA buffer with one colour and opaque alpha, stepping rows by
// bytesPerRowOfPlane because a row may be longer than width * 4.
std::shared_ptr<PixelBuffer> solidBGRA(int width, int height, Rgb c) {
    auto buffer = PixelBuffer::create(PixelFormat::kBGRA, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->baseAddressOfPlane(0) + size_t(y) * buffer->bytesPerRowOfPlane(0);
        for (int x = 0; x < width; ++x) {
            // In BGRA memory order, blue is byte 0 and red is byte 2 of each 4-byte pixel.
            row[x * 4 + 0] = uint8_t(c.b);
            row[x * 4 + 1] = uint8_t(c.g);
            row[x * 4 + 2] = uint8_t(c.r);
            row[x * 4 + 3] = 255;
        }
    }
    return buffer;
}

struct ColourCase {
    const char* name;
    Rgb rgb;
    int y, cb, cr;  // full-range BT.601
};
// Expected Y, Cb and Cr for each colour under BT.601 full range; e.g. red gives Y = 0.299 * 255 ≈
// 76 and Cr at the top of the range, and green gives Y = 0.587 * 255 ≈ 150.
const ColourCase kColourCases[] = {
    {"black", {0, 0, 0}, 0, 128, 128},
    {"white", {255, 255, 255}, 255, 128, 128},
    {"red", {255, 0, 0}, 76, 85, 255},
    {"green", {0, 255, 0}, 150, 44, 21},
    {"blue", {0, 0, 255}, 29, 255, 107},
    {"mid grey", {128, 128, 128}, 128, 128, 128},
};

TEST(PixelTransferConversion, ProducesFullRangeNV12) {
    for (const auto& c : kColourCases) {
        SCOPED_TRACE(c.name);
        // Odd sizes exercise the last chroma column and row.
        auto nv12 = PixelTransfer::createNV12FromBGRA(*solidBGRA(37, 21, c.rgb));
        ASSERT_TRUE(nv12);
        EXPECT_EQ(nv12->format(), PixelFormat::kNV12FullRange);
        ASSERT_EQ(nv12->width(), 37);
        ASSERT_EQ(nv12->height(), 21);
        // Samples the first corner, the far corner and the centre; at 37 by 21 the far corner (36,
        // 20) lies in chroma column 18 and row 10, the last partial ones.
        for (auto [x, y] : {std::pair{0, 0}, std::pair{36, 20}, std::pair{18, 10}}) {
            const int luma = nv12->baseAddressOfPlane(0)[size_t(y) * nv12->bytesPerRowOfPlane(0) + x];
            // NV12 stores Cb and Cr interleaved at half resolution both ways, so pixel (x, y)
            // reads the pair at row y / 2, byte (x / 2) * 2.
            const uint8_t* uv = nv12->baseAddressOfPlane(1) + size_t(y / 2) * nv12->bytesPerRowOfPlane(1) + (x / 2) * 2;
            // A tolerance of 2 allows small rounding differences from the exact table values.
            EXPECT_NEAR(luma, c.y, 2) << x << "," << y;
            EXPECT_NEAR(uv[0], c.cb, 2) << x << "," << y;
            EXPECT_NEAR(uv[1], c.cr, 2) << x << "," << y;
        }
    }
}

TEST(PixelTransferConversion, RefusesMismatchedBuffers) {
    auto bgra = solidBGRA(16, 16, {1, 2, 3});
    // An NV12 destination of a different height and a BGRA destination are both refused, even
    // though the second has the right size.
    auto wrongSize = PixelBuffer::create(PixelFormat::kNV12FullRange, 16, 8);
    EXPECT_FALSE(PixelTransfer::convertBGRAToNV12(*bgra, *wrongSize));
    auto notNV12 = PixelBuffer::create(PixelFormat::kBGRA, 16, 16);
    EXPECT_FALSE(PixelTransfer::convertBGRAToNV12(*bgra, *notNV12));
}

struct FitCase {
    int sw, sh, dw, dh;
    PixelTransfer::Rect expected;
};
// Each fit keeps the source aspect ratio inside the destination and centres it. E.g. 1280x800 into
// 1920x1080 scales by 1080/800 to a width of 1728, leaving (1920 - 1728) / 2 = 96 on each side.
// Offsets and sizes come out even, so the ultra-wide y is 134 rather than 135. A zero-sized source
// gives an empty rectangle.
const FitCase kFitCases[] = {
    {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
    {1280, 720, 1920, 1080, {0, 0, 1920, 1080}},
    {1280, 800, 1920, 1080, {96, 0, 1728, 1080}},   // 16:10 display: pillarbox
    {2560, 1080, 1920, 1080, {0, 134, 1920, 810}},  // ultra-wide: letterbox
    {1080, 1920, 1920, 1080, {656, 0, 606, 1080}},  // portrait (607.5 rounded down to even)
    {0, 720, 1920, 1080, {0, 0, 0, 0}},
};

TEST(PixelTransferScaling, AspectFitCentresTheSource) {
    for (const auto& c : kFitCases) {
        SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " into " << c.dw << "x" << c.dh);
        const auto r = PixelTransfer::aspectFitRect(c.sw, c.sh, c.dw, c.dh);
        EXPECT_EQ(r.x, c.expected.x);
        EXPECT_EQ(r.y, c.expected.y);
        EXPECT_EQ(r.width, c.expected.width);
        EXPECT_EQ(r.height, c.expected.height);
    }
}

TEST(PixelTransferScaling, DrawsIntoTheRectangleOnly) {
    // Left half red, right half blue, scaled into the middle of a black buffer.
    auto source = solidBGRA(160, 90, {255, 0, 0});
    for (int y = 0; y < 90; ++y) {
        uint8_t* row = source->baseAddressOfPlane(0) + size_t(y) * source->bytesPerRowOfPlane(0);
        // Turns the right half blue by setting the blue byte to 255 and clearing red; green is
        // already 0.
        for (int x = 80; x < 160; ++x) {
            row[x * 4 + 0] = 255;
            row[x * 4 + 2] = 0;
        }
    }
    auto dest = PixelBuffer::create(PixelFormat::kBGRA, 400, 400);
    dest->fillBlack();
    // A 16:9 source in a 400x400 square fills the full width with bars above and below, so points
    // two pixels outside rect vertically must stay black.
    const auto rect = PixelTransfer::aspectFitRect(160, 90, 400, 400);
    ASSERT_TRUE(PixelTransfer::scaleBGRA(*source, *dest, rect));
    EXPECT_TRUE(fakes::near(colourAt(*dest, 200, rect.y - 2), {0, 0, 0}));
    EXPECT_TRUE(fakes::near(colourAt(*dest, 200, rect.y + rect.height + 1), {0, 0, 0}));
    // x = 100 and x = 300 fall in the left and right halves of the scaled picture, which spans the
    // whole width.
    EXPECT_TRUE(fakes::near(colourAt(*dest, 100, 200), {255, 0, 0}));
    EXPECT_TRUE(fakes::near(colourAt(*dest, 300, 200), {0, 0, 255}));
    // A rectangle outside the buffer is refused rather than written past its end.
    EXPECT_FALSE(PixelTransfer::scaleBGRA(*source, *dest, {300, 0, 200, 100}));
}

// Quadrants red, green, blue and white, so that a misplaced or mirrored picture shows.
std::shared_ptr<PixelBuffer> quadrantsBGRA(int width, int height) {
    // Starts all red, then recolours the other three quadrants; q is 0 top-left, 1 top-right, 2
    // bottom-left and 3 bottom-right, and indexes others with q - 1.
    auto buffer = solidBGRA(width, height, {255, 0, 0});
    const Rgb others[] = {{0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->baseAddressOfPlane(0) + size_t(y) * buffer->bytesPerRowOfPlane(0);
        for (int x = 0; x < width; ++x) {
            const int q = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
            if (q == 0) continue;
            const Rgb c = others[q - 1];
            row[x * 4 + 0] = uint8_t(c.b);
            row[x * 4 + 1] = uint8_t(c.g);
            row[x * 4 + 2] = uint8_t(c.r);
        }
    }
    return buffer;
}

struct ConvertScaleCase {
    const char* name;
    int sw, sh, dw, dh;
};
const ConvertScaleCase kConvertScaleCases[] = {
    {"720p display into a 1080p stream", 1280, 720, 1920, 1080},
    {"16:10 display, pillarboxed", 1280, 800, 1920, 1080},
    {"ultra-wide display, letterboxed", 2560, 1080, 1920, 1080},
    {"larger display, scaled down", 2560, 1440, 1280, 720},
};

// One step from the grabbed image into a pooled NV12 frame: the picture lands in its
// rectangle, the bars are black even over a buffer's old contents, and the colours match the
// former route through a scaled BGRA image.
TEST(PixelTransferConversion, ConvertsAndScalesIntoTheRectangleInOneStep) {
    for (const auto& c : kConvertScaleCases) {
        SCOPED_TRACE(c.name);
        auto source = quadrantsBGRA(c.sw, c.sh);
        const auto rect = PixelTransfer::aspectFitRect(c.sw, c.sh, c.dw, c.dh);
        auto nv12 = PixelBuffer::create(PixelFormat::kNV12FullRange, c.dw, c.dh);
        // Both planes are filled with non-black bytes first, so the bars must be written by the
        // conversion rather than left over from the allocation.
        std::memset(nv12->baseAddressOfPlane(0), 0xAB, size_t(nv12->bytesPerRowOfPlane(0)) * c.dh);
        std::memset(nv12->baseAddressOfPlane(1), 0x3C, size_t(nv12->bytesPerRowOfPlane(1)) * (c.dh / 2));
        ASSERT_TRUE(PixelTransfer::convertBGRAToNV12(*source, *nv12, rect));

        auto scaled = PixelBuffer::create(PixelFormat::kBGRA, c.dw, c.dh);
        scaled->fillBlack();
        ASSERT_TRUE(PixelTransfer::scaleBGRA(*source, *scaled, rect));
        // The reference route: scale into a black BGRA buffer, then convert the whole frame.
        auto former = PixelTransfer::createNV12FromBGRA(*scaled);
        ASSERT_TRUE(former);
        // Steps of 7 rows and 13 columns sample a sparse grid rather than every pixel.
        for (int y = 1; y < c.dh; y += 7) {
            for (int x = 1; x < c.dw; x += 13) {
                // Away from edges, where the two filters may differ by a pixel's blend.
                const bool nearEdge = std::abs(x - rect.x) < 4 || std::abs(x - rect.x - rect.width) < 4 ||
                                      std::abs(y - rect.y) < 4 || std::abs(y - rect.y - rect.height) < 4 ||
                                      std::abs(x - rect.x - rect.width / 2) < 4 ||
                                      std::abs(y - rect.y - rect.height / 2) < 4;
                // Skips points within 4 pixels of the rectangle's edges and of its midlines, where
                // quadrant colours meet.
                if (nearEdge) continue;
                ASSERT_TRUE(fakes::near(colourAt(*nv12, x, y), colourAt(*former, x, y)))
                    << x << "," << y << ": " << colourAt(*nv12, x, y) << " vs " << colourAt(*former, x, y);
            }
        }
        // Checks the middle of the left bar when the picture is pillarboxed and of the top bar
        // when it is letterboxed.
        if (rect.x > 0) {
            EXPECT_TRUE(fakes::near(colourAt(*nv12, rect.x / 2, c.dh / 2), {0, 0, 0}));
        }
        if (rect.y > 0) {
            EXPECT_TRUE(fakes::near(colourAt(*nv12, c.dw / 2, rect.y / 2), {0, 0, 0}));
        }
    }
}

// The refused cases are a rectangle past the right edge (100 + 64 > 128), an odd x, an odd width
// and a source that is NV12 rather than BGRA; the last call fills exactly the bottom-right quarter
// and is accepted.
TEST(PixelTransferConversion, RefusesRectanglesOutsideOrOffTheChromaGrid) {
    auto bgra = solidBGRA(64, 36, {1, 2, 3});
    auto nv12 = PixelBuffer::create(PixelFormat::kNV12FullRange, 128, 72);
    EXPECT_FALSE(PixelTransfer::convertBGRAToNV12(*bgra, *nv12, {100, 0, 64, 36}));
    EXPECT_FALSE(PixelTransfer::convertBGRAToNV12(*bgra, *nv12, {1, 0, 64, 36}));
    EXPECT_FALSE(PixelTransfer::convertBGRAToNV12(*bgra, *nv12, {0, 0, 63, 36}));
    EXPECT_FALSE(PixelTransfer::convertBGRAToNV12(*nv12, *nv12, {0, 0, 64, 36}));
    EXPECT_TRUE(PixelTransfer::convertBGRAToNV12(*bgra, *nv12, {64, 36, 64, 36}));
}

}  // namespace
}  // namespace orv::platform
