#include <gtest/gtest.h>

#include "fakes/PixelProbe.h"
#include "platform/PixelTransfer.h"

namespace orv::platform {
namespace {

using fakes::colourAt;
using fakes::Rgb;

std::shared_ptr<PixelBuffer> solidBGRA(int width, int height, Rgb c) {
    auto buffer = PixelBuffer::create(PixelFormat::kBGRA, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->baseAddressOfPlane(0) + size_t(y) * buffer->bytesPerRowOfPlane(0);
        for (int x = 0; x < width; ++x) {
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
        for (auto [x, y] : {std::pair{0, 0}, std::pair{36, 20}, std::pair{18, 10}}) {
            const int luma = nv12->baseAddressOfPlane(0)[size_t(y) * nv12->bytesPerRowOfPlane(0) + x];
            const uint8_t* uv = nv12->baseAddressOfPlane(1) + size_t(y / 2) * nv12->bytesPerRowOfPlane(1) + (x / 2) * 2;
            EXPECT_NEAR(luma, c.y, 2) << x << "," << y;
            EXPECT_NEAR(uv[0], c.cb, 2) << x << "," << y;
            EXPECT_NEAR(uv[1], c.cr, 2) << x << "," << y;
        }
    }
}

TEST(PixelTransferConversion, RefusesMismatchedBuffers) {
    auto bgra = solidBGRA(16, 16, {1, 2, 3});
    auto wrongSize = PixelBuffer::create(PixelFormat::kNV12FullRange, 16, 8);
    EXPECT_FALSE(PixelTransfer::convertBGRAToNV12(*bgra, *wrongSize));
    auto notNV12 = PixelBuffer::create(PixelFormat::kBGRA, 16, 16);
    EXPECT_FALSE(PixelTransfer::convertBGRAToNV12(*bgra, *notNV12));
}

struct FitCase {
    int sw, sh, dw, dh;
    PixelTransfer::Rect expected;
};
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
        for (int x = 80; x < 160; ++x) {
            row[x * 4 + 0] = 255;
            row[x * 4 + 2] = 0;
        }
    }
    auto dest = PixelBuffer::create(PixelFormat::kBGRA, 400, 400);
    dest->fillBlack();
    const auto rect = PixelTransfer::aspectFitRect(160, 90, 400, 400);
    ASSERT_TRUE(PixelTransfer::scaleBGRA(*source, *dest, rect));
    EXPECT_TRUE(fakes::near(colourAt(*dest, 200, rect.y - 2), {0, 0, 0}));
    EXPECT_TRUE(fakes::near(colourAt(*dest, 200, rect.y + rect.height + 1), {0, 0, 0}));
    EXPECT_TRUE(fakes::near(colourAt(*dest, 100, 200), {255, 0, 0}));
    EXPECT_TRUE(fakes::near(colourAt(*dest, 300, 200), {0, 0, 255}));
    // A rectangle outside the buffer is refused rather than written past its end.
    EXPECT_FALSE(PixelTransfer::scaleBGRA(*source, *dest, {300, 0, 200, 100}));
}

}  // namespace
}  // namespace orv::platform
