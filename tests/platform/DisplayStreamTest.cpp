#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <time.h>

#include "fakes/WaitUntil.h"
#include "fakes/XvfbFixture.h"
#include "platform/DisplayStream.h"
#include "platform/SerialQueue.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using fakes::colourAt;
using fakes::FrameCollector;
using fakes::kBlue;
using fakes::kGreen;
using fakes::kMagenta;
using fakes::kRed;
using fakes::kWhite;
using fakes::near;
using fakes::rgbFromHex;

using DisplayStreamOnXvfb = fakes::XvfbFixture;

struct ScaleCase {
    const char* name;
    bool preserveAspectRatio;
    int width, height;
    struct Point {
        int x, y;
        uint32_t rgb;
    } points[6];
};
const ScaleCase kScaleCases[] = {
    {"same aspect, enlarged",
     true,
     1920,
     1080,
     {{100, 100, kRed},
      {1800, 100, kGreen},
      {100, 1000, kBlue},
      {1800, 1000, kWhite},
      {940, 500, kRed},
      {980, 580, kWhite}}},
    // 4:3 output: the 16:9 screen is letterboxed into 1440 x 810 at y 134.
    {"letterboxed",
     true,
     1440,
     1080,
     {{700, 60, 0x000000},
      {700, 1030, 0x000000},
      {100, 200, kRed},
      {1300, 200, kGreen},
      {100, 900, kBlue},
      {1300, 900, kWhite}}},
    {"stretched",
     false,
     1440,
     1080,
     {{100, 30, kRed},
      {1300, 30, kGreen},
      {100, 1050, kBlue},
      {1300, 1050, kWhite},
      {700, 500, kRed},
      {740, 580, kWhite}}},
};

TEST_F(DisplayStreamOnXvfb, DeliversTheScreenAtTheOutputSize) {
    for (const auto& c : kScaleCases) {
        SCOPED_TRACE(c.name);
        FrameCollector collector;  // outlives the queue, whose last tasks still report to it
        SerialQueue queue("test display stream");
        DisplayStream::Properties props;
        props.preserveAspectRatio = c.preserveAspectRatio;
        props.minimumFrameTime = 1.0 / 30;
        auto stream = DisplayStream::create(0, c.width, c.height, props, queue, collector.handler(),
                                            server_->displayName());
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->start());
        auto frame = collector.waitForFrame(0);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width(), c.width);
        EXPECT_EQ(frame->height(), c.height);
        for (const auto& p : c.points) {
            EXPECT_TRUE(near(colourAt(*frame, p.x, p.y), rgbFromHex(p.rgb)))
                << "at " << p.x << "," << p.y << ": " << colourAt(*frame, p.x, p.y);
        }
        stream->stop();
        EXPECT_TRUE(collector.waitForStopped());
    }
}

TEST_F(DisplayStreamOnXvfb, DeliversOnlyWhenTheScreenChangesAndNoFasterThanTheMinimumFrameTime) {
    FrameCollector collector;  // outlives the queue, whose last tasks still report to it
    SerialQueue queue("test display stream");
    DisplayStream::Properties props;
    props.minimumFrameTime = 0.3;
    auto stream =
        DisplayStream::create(0, 1280, 720, props, queue, collector.handler(), server_->displayName());
    ASSERT_TRUE(stream && stream->start());
    ASSERT_TRUE(collector.waitForFrame(0));
    // On a loaded machine the fixture's own drawing can still be reported once after the
    // first grab: wait until the stream has been quiet for two minimum frame times, by the
    // stream's own clock.
    const auto monotonicNow = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    ASSERT_TRUE(fakes::waitUntil([&] { return monotonicNow() - collector.times().back() >= 600ms; }));
    const size_t settled = collector.frameCount();

    // A still screen: nothing more.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(collector.frameCount(), settled);
    const size_t beforeChanges = collector.frameCount();

    // Changes in quick succession: new frames, at most one per minimum frame time, ending
    // with the last state.
    const auto firstChange = monotonicNow();
    for (uint32_t rgb : {0x101010u, 0x202020u, 0x303030u, 0x404040u, 0x808080u}) {
        client_->setColor(quadrants_[0], rgb);
        std::this_thread::sleep_for(50ms);
    }
    const auto changesTook = monotonicNow() - firstChange;
    ASSERT_TRUE(collector.waitForColour(100, 100, 0x808080));
    const auto all = collector.times();
    // From the last frame of the still screen on.
    const std::vector<std::chrono::nanoseconds> times(all.begin() + long(beforeChanges) - 1, all.end());
    ASSERT_GE(times.size(), 2u);
    // However long the changes took here: one frame per minimum frame time they spanned, one
    // for the last state, and the still screen's.
    EXPECT_LE(times.size(), 3u + size_t(changesTook / 300ms));
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 299ms);  // the minimum frame time, in whole ns
    EXPECT_GE(times[1], firstChange) << "a frame of the still screen";
}

TEST_F(DisplayStreamOnXvfb, DrawsTheCursorInAndFollowsIt) {
    client_->useSolidCursor(quadrants_[3], kMagenta, 8);
    client_->warpPointer(900, 500);
    FrameCollector collector;  // outlives the queue, whose last tasks still report to it
    SerialQueue queue("test display stream");
    DisplayStream::Properties props;
    props.minimumFrameTime = 1.0 / 30;
    auto stream =
        DisplayStream::create(0, 1280, 720, props, queue, collector.handler(), server_->displayName());
    ASSERT_TRUE(stream && stream->start());
    auto first = collector.waitForColour(903, 503, kMagenta);
    ASSERT_TRUE(first) << "no cursor at the pointer";
    EXPECT_TRUE(near(colourAt(*first, 915, 515), rgbFromHex(kWhite)));

    // A pointer move damages nothing on screen, yet the next frame shows it.
    client_->warpPointer(1000, 600);
    auto moved = collector.waitForColour(1003, 603, kMagenta);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(near(colourAt(*moved, 903, 503), rgbFromHex(kWhite)));

    // The image is read again only when the shape changes, and then the change shows.
    client_->useSolidCursor(quadrants_[3], kBlue, 8);
    auto reshaped = collector.waitForColour(1003, 603, kBlue);
    ASSERT_TRUE(reshaped) << "the new cursor shape never showed";
    client_->warpPointer(900, 500);
    auto movedAgain = collector.waitForColour(903, 503, kBlue);
    ASSERT_TRUE(movedAgain);
    EXPECT_TRUE(near(colourAt(*movedAgain, 1003, 603), rgbFromHex(kWhite)));

    props.showCursor = false;
    FrameCollector noCursor;
    SerialQueue queue2("test display stream 2");
    auto hidden =
        DisplayStream::create(0, 1280, 720, props, queue2, noCursor.handler(), server_->displayName());
    ASSERT_TRUE(hidden && hidden->start());
    auto plain = noCursor.waitForFrame(0);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(near(colourAt(*plain, 1003, 603), rgbFromHex(kWhite)));
}

TEST_F(DisplayStreamOnXvfb, RefusesUnknownDisplaysAndReportsStopOnce) {
    FrameCollector collector;  // outlives the queue, whose last tasks still report to it
    SerialQueue queue("test display stream");
    EXPECT_FALSE(
        DisplayStream::create(0xDEAD, 640, 360, {}, queue, collector.handler(), server_->displayName()));
    EXPECT_FALSE(DisplayStream::create(0, 640, 360, {}, queue, collector.handler(), ":999"));

    auto stream = DisplayStream::create(0, 640, 360, {}, queue, collector.handler(), server_->displayName());
    ASSERT_TRUE(stream && stream->start());
    EXPECT_FALSE(stream->start());
    stream->stop();
    stream->stop();
    ASSERT_TRUE(collector.waitForStopped());
    stream.reset();
    queue.sync([] {});
    EXPECT_EQ(collector.stoppedCount(), 1);
}

TEST_F(DisplayStreamOnXvfb, EndsWithStoppedStatusWhenTheServerGoes) {
    FrameCollector collector;  // outlives the queue, whose last tasks still report to it
    SerialQueue queue("test display stream");
    auto stream = DisplayStream::create(0, 640, 360, {}, queue, collector.handler(), server_->displayName());
    ASSERT_TRUE(stream && stream->start());
    ASSERT_TRUE(collector.waitForFrame(0));
    client_.reset();
    server_.reset();
    EXPECT_TRUE(collector.waitForStopped());
}

}  // namespace
}  // namespace orv::platform
