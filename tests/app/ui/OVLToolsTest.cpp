/*
 * Checks the OVL helper functions and the OVLTools wrappers against fixed inputs: base64 padding,
 * timeval arithmetic that carries microseconds into seconds, host clock ticks, Qt bitmap creation
 * and copying, pixel buffers built from a scaled image, and rect fitting. Each test calls a helper
 * and compares its result with worked numbers. Tests that touch Qt images first call
 * fakes::qtTestApplication().
 */
#include <gtest/gtest.h>

#include <QImage>
#include <cstring>

#include "app/ui/OVLToolFunctions.h"
#include "app/ui/OVLTools.h"
#include "fakes/QtTestApplication.h"

using namespace orv;

namespace {

// Fields are set as given, without normalising, so a case can start from any pair.
timeval tv(int64_t seconds, int64_t micros) {
    timeval value{};
    value.tv_sec = seconds;
    value.tv_usec = micros;
    return value;
}

}  // namespace

TEST(OVLToolFunctions, Base64OfShortInputsPadsToFourCharacters) {
    const uint8_t bytes[] = {'M', 'a', 'n'};
    struct Case { uint32_t length; const char* text; };
    // Each length takes a prefix of "Man": one byte gives two characters and two pads, two bytes
    // give three and one pad, three bytes give four with none.
    const Case cases[] = {{0, ""}, {1, "TQ=="}, {2, "TWE="}, {3, "TWFu"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(base64EncodeBytes(bytes, c.length), c.text);
    }
    EXPECT_EQ(base64EncodeBytes(nullptr, 3), std::nullopt);
}

TEST(OVLToolFunctions, TimevalArithmeticNormalisesMicroseconds) {
    struct Case { int64_t sec, usec, add, wantSec, wantUsec; };
    // Third case: 5,000,000 minus 3,000,001 microseconds is 1,999,999, which is 1 s and 999,999
    // us.
    const Case cases[] = {
        {5, 900'000, 200'000, 6, 100'000},
        {5, 100'000, -200'000, 4, 900'000},
        {5, 0, -3'000'001, 1, 999'999},
        {0, 0, 2'500'000, 2, 500'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sec << "s " << c.usec << "us + " << c.add);
        timeval value = tv(c.sec, c.usec);
        // The return value is the normalised microsecond field.
        EXPECT_EQ(timevalAddMicroseconds(&value, c.add), c.wantUsec);
        EXPECT_EQ(value.tv_sec, c.wantSec);
        EXPECT_EQ(value.tv_usec, c.wantUsec);
    }
    // 6.1 s minus 4.9 s is 1.2 s, and the sign follows the argument order.
    EXPECT_EQ(timevalDiffMicroseconds(tv(6, 100'000), tv(4, 900'000)), 1'200'000);
    EXPECT_EQ(timevalDiffMicroseconds(tv(4, 900'000), tv(6, 100'000)), -1'200'000);
}

TEST(OVLToolFunctions, HostClockTicksAreNanoseconds) {
    EXPECT_EQ(machTimeToNanoseconds(123'456'789'012ull), 123'456'789'012ull);
    // 123,456,789,012 ns is 123 s and 456,789 us, and the last 12 ns drop.
    const timeval value = machTimeToTimeval(123'456'789'012ull);
    EXPECT_EQ(value.tv_sec, 123);
    EXPECT_EQ(value.tv_usec, 456'789);
}

TEST(OVLToolFunctions, BitmapContextsStartTransparentAndCopiesKeepPixels) {
    fakes::qtTestApplication();
    const QImage withAlpha = createRGBBitmapContext(4, 3, true);
    ASSERT_FALSE(withAlpha.isNull());
    EXPECT_TRUE(withAlpha.hasAlphaChannel());
    // A pixel value of 0 is fully transparent black.
    EXPECT_EQ(withAlpha.pixel(2, 1), 0u);
    EXPECT_FALSE(createRGBBitmapContext(4, 3, false).hasAlphaChannel());
    EXPECT_TRUE(createRGBBitmapContext(0, 3, true).isNull());
    // A width of 2^40 yields a null image, like a zero width.
    EXPECT_TRUE(createRGBBitmapContext(1ull << 40, 1, true).isNull());

    QImage image(3, 2, QImage::Format_RGB888);
    image.fill(QColor(10, 20, 30));
    image.setPixelColor(2, 1, QColor(200, 100, 50));
    const auto pixels = copyImageBitmapData(image);
    ASSERT_TRUE(pixels);
    // The copy holds 4 bytes per pixel though RGB888 stores 3: 3 × 2 pixels × 4 gives 24.
    ASSERT_EQ(pixels->size(), 3u * 4u * 2u);
    uint32_t last = 0;
    // Pixel (2, 1) is index 1 × 3 + 2 = 5, at byte offset 20.
    std::memcpy(&last, pixels->data() + (1 * 3 + 2) * 4, 4);
    EXPECT_EQ(qRed(last), 200);
    EXPECT_EQ(qGreen(last), 100);
    EXPECT_EQ(qBlue(last), 50);
    EXPECT_FALSE(copyImageBitmapData(QImage()));
}

TEST(OVLTools, PixelBufferIsSizedInWholePointsAndHoldsTheImage) {
    fakes::qtTestApplication();
    // 201 x 101 pixels at twice the density: 100.5 x 50.5 points.
    QImage image(201, 101, QImage::Format_ARGB32);
    image.setDevicePixelRatio(2.0);
    image.fill(QColor(255, 0, 0));
    auto buffer = OVLTools::createPixelBufferWithImage(image);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->format(), platform::PixelFormat::kBGRA);
    // 100.5 and 50.5 points round down to 100 and 50.
    EXPECT_EQ(buffer->width(), 100);
    EXPECT_EQ(buffer->height(), 50);
    // The centre sits at row 25 and column 50, with 4 bytes per pixel in BGRA order.
    const uint8_t* centre = buffer->baseAddressOfPlane(0) + 25 * buffer->bytesPerRowOfPlane(0) + 50 * 4;
    EXPECT_EQ(centre[0], 0);    // B
    EXPECT_EQ(centre[1], 0);    // G
    EXPECT_EQ(centre[2], 255);  // R
    EXPECT_EQ(centre[3], 255);  // A
    EXPECT_EQ(OVLTools::createPixelBufferWithImage(QImage()), nullptr);
}

TEST(OVLTools, FittingIsTheCropsOwn) {
    const FrameRect box{0, 0, 1920, 1080};
    const FrameRect square{0, 0, 400, 400};
    EXPECT_EQ(OVLTools::fitAndCenter(square, box, true), fitAndCenterRect(true, square, box));
    // The square scales to 1080 high, and x is (1920 − 1080) / 2 = 420.
    EXPECT_EQ(OVLTools::fitAndCenter(square, box, true), (FrameRect{420, 0, 1080, 1080}));
    EXPECT_EQ(OVLTools::fitAndCenter(square, box, false), fitAndCenterRect(false, square, box));
}
