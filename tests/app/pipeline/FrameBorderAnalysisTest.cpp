/*
 * Tests letterbox detection and cropping: which frame sizes and orientations ask for a 16:9 crop,
 * whether uniform bars on two opposite edges are found, the solid and dark checks on a rectangle,
 * the centred crop, rect fitting, and a frame pump that analyses frames on a manual run loop.
 * Frames come from greyFrame, which takes a per-pixel luma callback, so each test sets the exact
 * picture. Content areas are filled with noise so they never look uniform. The pump test drives
 * every analysis and clock step by hand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "app/pipeline/FrameBorderAnalysis.h"
#include "app/pipeline/SampleProcessor.h"
#include "fakes/FakeFramePumpSession.h"
#include "fakes/LogCapture.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using platform::PixelBuffer;
using platform::PixelFormat;
using namespace std::chrono_literals;

// A full-range NV12 frame whose luma the test paints per pixel (rows from the top); chroma
// is neutral, so every pixel is a grey of that luma.
std::shared_ptr<PixelBuffer> greyFrame(int width, int height,
                                       const std::function<uint8_t(int x, int y)>& luma) {
    // Luma is written through bytesPerRowOfPlane rather than width, so any padding at the end of a
    // row is skipped.
    auto frame = PixelBuffer::create(PixelFormat::kNV12FullRange, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame->baseAddressOfPlane(0)[size_t(y) * frame->bytesPerRowOfPlane(0) + x] = luma(x, y);
    // NV12 chroma has half as many rows as luma, and each row holds width bytes of interleaved
    // Cb/Cr pairs. Setting all of them to 128 makes both neutral.
    for (int y = 0; y < height / 2; ++y)
        std::fill_n(frame->baseAddressOfPlane(1) + size_t(y) * frame->bytesPerRowOfPlane(1), width, 128);
    return frame;
}

// Deterministic luma below 251 that changes from each pixel to the next along a row and down a
// column, so content strips never read as solid.
uint8_t noise(int x, int y) { return uint8_t((x * 7919 + y * 104729) % 251); }

// Content with uniform bars of `bar` lines above and below (or columns left and right).
std::shared_ptr<PixelBuffer> letterboxed(int width, int height, int bar, bool columns, uint8_t barLuma = 0,
                                         uint8_t otherBarLuma = 0) {
    // pos and extent pick the axis. The first `bar` positions get barLuma and the last `bar` get
    // otherBarLuma. For example, at height 1200 with bar 60, rows 0–59 and 1140–1199 are bars and
    // 1080 rows of content remain.
    return greyFrame(width, height, [=](int x, int y) -> uint8_t {
        const int pos = columns ? x : y;
        const int extent = columns ? width : height;
        if (pos < bar) return barLuma;
        if (pos >= extent - bar) return otherBarLuma;
        return noise(x, y);
    });
}

// A ratio of -1 means no crop. 1920x1082 counts as 16:9 while 1920x1088 does not. With orientation
// 6 the expectation flips between the two 1200/1920 buffers: the portrait buffer gets 9:16 and the
// landscape one gets none.
TEST(FrameBorderAnalysis, CropRatioOnlyForFramesThatAreNotSixteenByNine) {
    struct Case {
        int width, height;
        uint32_t orientation;
        double ratio;
    };
    const Case cases[] = {
        {1920, 1080, 1, -1.0},       {1920, 1082, 1, -1.0},  // within 0.01 of 16:9
        {1920, 1088, 1, 16.0 / 9.0}, {1920, 1200, 1, 16.0 / 9.0},
        {2048, 1080, 1, 16.0 / 9.0}, {1200, 1920, 1, -1.0},  // portrait while upright
        {1200, 1920, 6, 9.0 / 16.0}, {1920, 1200, 6, -1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " o" +
                     std::to_string(c.orientation));
        auto frame = PixelBuffer::create(PixelFormat::kNV12FullRange, c.width, c.height);
        EXPECT_DOUBLE_EQ(FrameBorderAnalysis::cropAspectRatioForFrame(*frame, c.orientation), c.ratio);
    }
}

TEST(FrameBorderAnalysis, UniformBarsOfAnyColourAskForACrop) {
    struct Case {
        const char* name;
        std::shared_ptr<PixelBuffer> frame;
        int32_t answer;
    };
    // Answers are 1 to crop, 0 for no crop and -1 when the check cannot tell. Bars need only be
    // uniform, not black, and each may have its own luma. A single bar is not enough. A 1920x1088
    // frame leaves too little excess to sample strips from.
    const Case cases[] = {
        {"black bars above and below", letterboxed(1920, 1200, 60, false), 1},
        {"grey bar above, white below", letterboxed(1920, 1200, 60, false, 90, 250), 1},
        {"bars left and right", letterboxed(2048, 1080, 64, true), 1},
        {"content to the edges", greyFrame(1920, 1200, noise), 0},
        {"one bar only",
         greyFrame(1920, 1200, [](int x, int y) -> uint8_t { return y < 60 ? 0 : noise(x, y); }), 0},
        {"1920x1088: no room for strips", letterboxed(1920, 1088, 4, false), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FrameBorderAnalysis::shouldCropFrameTo16x9(*c.frame, 1), c.answer);
    }
}

TEST(FrameBorderAnalysis, StripsThatVanishAfterTheInsetCannotTell) {
    fakes::LogCapture log;
    // b = floor((1940 - 1920) / 2) - 6 = 4: the inset leaves nothing, with a warning.
    EXPECT_EQ(FrameBorderAnalysis::shouldCropFrameTo16x9(*letterboxed(1940, 1080, 10, true), 1), -1);
    EXPECT_NE(log.text().find(
                  "WARNING: Failed to analyze whether a (1940 x 1080) frame has dark borders. Will skip "
                  "analysis."),
              std::string::npos);
    // b = -1: no strips at all, no warning.
    fakes::LogCapture quiet;
    // The 1930-wide frame is 10 columns over 1920, which gives the b = -1 of the comment above.
    EXPECT_EQ(FrameBorderAnalysis::shouldCropFrameTo16x9(*letterboxed(1930, 1080, 5, true), 1), -1);
    EXPECT_EQ(quiet.text().find("Failed to analyze"), std::string::npos);
}

// isRectSolid returns -1 for an empty or out-of-frame rect or a null frame. With every = 5, 20% of
// the pixels are bright, which is over 15%. With every = 10, 10% are bright. With every = 0, none
// are.
TEST(FrameBorderAnalysis, SolidMeansFewerThanFifteenPercentOutliersPerChannel) {
    struct Case {
        int every;  // every n-th pixel is bright
        int32_t answer;
    };
    for (const Case& c : {Case{5, 0}, Case{10, 1}, Case{0, 1}}) {
        SCOPED_TRACE(c.every);
        auto frame = greyFrame(200, 100,
                               [&](int x, int) -> uint8_t { return c.every && x % c.every == 0 ? 200 : 50; });
        EXPECT_EQ(FrameBorderAnalysis::isRectSolid({0, 0, 200, 100}, frame.get()), c.answer);
    }
    auto frame = greyFrame(200, 100, [](int, int) -> uint8_t { return 20; });
    EXPECT_EQ(FrameBorderAnalysis::isRectSolid({0, 0, 0, 100}, frame.get()), -1);
    // 150 + 100 runs past the frame width of 200.
    EXPECT_EQ(FrameBorderAnalysis::isRectSolid({150, 0, 100, 100}, frame.get()), -1);  // outside the frame
    EXPECT_EQ(FrameBorderAnalysis::isRectSolid({0, 0, 10, 10}, nullptr), -1);
    // Luma 20 counts as dark and 41 does not, so the dark threshold lies between them.
    EXPECT_EQ(FrameBorderAnalysis::isRectDark({0, 0, 200, 100}, frame.get()), 1);
    auto light = greyFrame(200, 100, [](int, int) -> uint8_t { return 41; });
    EXPECT_EQ(FrameBorderAnalysis::isRectDark({0, 0, 200, 100}, light.get()), 0);
}

// For rows, cropping keeps the middle 1080: output row y is input row y + 60. For columns, output
// column 0 is input column 64. An already 16:9 frame comes back as the same pointer.
TEST(FrameBorderAnalysis, CropKeepsTheCentredContentPixelForPixel) {
    auto frame = letterboxed(1920, 1200, 60, false);
    auto cropped = FrameBorderAnalysis::createCroppedFrame(frame);
    ASSERT_TRUE(cropped);
    EXPECT_EQ(cropped->width(), 1920);
    EXPECT_EQ(cropped->height(), 1080);
    for (int y : {0, 1, 539, 1079})
        for (int x : {0, 1, 960, 1919})
            ASSERT_EQ(cropped->baseAddressOfPlane(0)[size_t(y) * cropped->bytesPerRowOfPlane(0) + x],
                      noise(x, y + 60))
                << x << "," << y;
    // Chroma is carried over neutral.
    EXPECT_EQ(cropped->baseAddressOfPlane(1)[0], 128);

    auto columns = FrameBorderAnalysis::createCroppedFrame(letterboxed(2048, 1080, 64, true));
    ASSERT_TRUE(columns);
    EXPECT_EQ(columns->width(), 1920);
    EXPECT_EQ(columns->height(), 1080);
    EXPECT_EQ(columns->baseAddressOfPlane(0)[0], noise(64, 0));

    std::shared_ptr<const PixelBuffer> already = PixelBuffer::create(PixelFormat::kNV12FullRange, 1920, 1080);
    EXPECT_EQ(FrameBorderAnalysis::createCroppedFrame(already), already);
}

// Without upscale a rect is only centred, never enlarged: a 100x50 rect in a 400x400 box stays
// 100x50 at y = (400 - 50) / 2 = 175. With upscale it becomes 400x200 at y = 100. The box offset
// is added, so the 800x400 rect shrinks to 400x200 and lands at (10, 20 + 100).
TEST(FrameBorderAnalysis, FitAndCenterFillsOneAxisAndCentresTheOther) {
    struct Case {
        bool upscale;
        FrameRect r, box, out;
    };
    const Case cases[] = {
        {true, {0, 0, 100, 50}, {0, 0, 400, 400}, {0, 100, 400, 200}},
        {false, {0, 0, 100, 50}, {0, 0, 400, 400}, {0, 175, 100, 50}},
        {true, {0, 0, 50, 100}, {0, 0, 400, 400}, {100, 0, 200, 400}},
        {false, {0, 0, 800, 400}, {10, 20, 400, 400}, {10, 120, 400, 200}},
    };
    for (const auto& c : cases) EXPECT_EQ(fitAndCenterRect(c.upscale, c.r, c.box), c.out);
}

// The pump analyses a frame about every two seconds off its own queue and crops what
// follows; a frame that needs no crop switches cropping off at once.
TEST(FrameBorderAnalysis, FramePumpCropsLetterboxedFramesAfterAnAnalysis) {
    platform::ManualRunLoop loop;
    auto session = std::make_shared<fakes::FakeSession>();
    // The pump's queue factory hands back the test's loop with a no-op deleter. Analysis then runs
    // only when the test drives the loop, and the shared_ptr never deletes the stack object.
    auto pump = session->makePump(loop.manualClock(), [&](const std::string&) {
        return std::shared_ptr<platform::RunLoop>(&loop, [](platform::RunLoop*) {});
    });
    pump->updateCurrentVideoFrame(letterboxed(1920, 1200, 60, false), 1);
    pump->setIsDeliveringMediaData(true);
    // runUntilIdle lets the first analysis run. Advancing the clock then lets more frames go out
    // after the decision, while the first encoder call still carries the uncropped 1200-row frame.
    loop.runUntilIdle();
    loop.advance(100ms);
    EXPECT_TRUE(pump->shouldCropFrameTo16x9());
    const auto& calls = session->encoder().calls;
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front().height, 1200);  // before the decision
    EXPECT_EQ(calls.back().height, 1080);
    EXPECT_EQ(calls.back().width, 1920);

    // A 16:9 frame plus 2.1 s, past the roughly two-second interval, brings a new analysis that
    // turns cropping off.
    pump->updateCurrentVideoFrame(PixelBuffer::create(PixelFormat::kNV12FullRange, 1920, 1080), 1);
    loop.advance(2100ms);
    EXPECT_FALSE(pump->shouldCropFrameTo16x9());
    pump->stopOperation();
}

}  // namespace
}  // namespace orv
