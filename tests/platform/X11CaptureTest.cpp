/*
 * Tests the X11 capture classes against a private Xvfb server. DisplayList lists monitors and
 * windows. DisplayStream sends scaled frames when the screen changes, with the cursor drawn in.
 * WindowImage captures single windows. XvfbFixture starts a 1280 x 720 server and paints four
 * solid quadrant windows. FrameCollector is the stream handler: it copies each frame under its
 * mutex and wakes waiters on a condition variable. Each stream test creates its collector before
 * its SerialQueue. The queue is then destroyed first, so tasks still running on it never outlive
 * the collector.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "fakes/PixelProbe.h"
#include "fakes/TestXClient.h"
#include "fakes/XvfbServer.h"
#include "platform/DisplayList.h"
#include "platform/DisplayStream.h"
#include "platform/SerialQueue.h"
#include "platform/WindowImage.h"
#include "platform/XcbConnection.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using fakes::colourAt;
using fakes::near;
using fakes::rgbFromHex;

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF, kMagenta = 0xFF00FF;

// A 1280 x 720 server whose screen shows four solid quadrants.
class XvfbFixture : public ::testing::Test {
protected:
    // ASSERT_TRUE inside SetUp ends the test when Xvfb fails. The client connects by the server's
    // display name, so the server must start first.
    void SetUp() override {
        server_ = fakes::XvfbServer::start(1280, 720);
        ASSERT_TRUE(server_) << "Xvfb did not start";
        client_ = std::make_unique<fakes::TestXClient>(server_->displayName());
        quadrants_[0] = client_->createWindow(0, 0, 640, 360, kRed);
        quadrants_[1] = client_->createWindow(640, 0, 640, 360, kGreen);
        quadrants_[2] = client_->createWindow(0, 360, 640, 360, kBlue);
        quadrants_[3] = client_->createWindow(640, 360, 640, 360, kWhite);
        // Keep the server's cursor away from the points the tests read.
        client_->warpPointer(1279, 719);
    }

    // A separate connection for the code under test, apart from the fixture's drawing client.
    std::unique_ptr<XcbConnection> connect() { return XcbConnection::open(server_->displayName()); }

    std::unique_ptr<fakes::XvfbServer> server_;
    std::unique_ptr<fakes::TestXClient> client_;
    // The quadrants are red top-left, green top-right, blue bottom-left and white bottom-right;
    // the frame-rate test repaints quadrants_[0].
    xcb_window_t quadrants_[4] = {};
};

// Collects copies of the frames a stream hands out.
class FrameCollector {
public:
    DisplayStream::Handler handler() {
        // A kStopped call only counts; any other call that has a surface stores a copy. The waits
        // read these copies, so nothing depends on the stream's buffer after the call returns.
        return [this](DisplayStream::FrameStatus status, const PixelBuffer* surface) {
            std::lock_guard lock(mutex_);
            if (status == DisplayStream::FrameStatus::kStopped) {
                ++stopped_;
            } else if (surface) {
                auto copy = PixelBuffer::create(PixelFormat::kBGRA, surface->width(), surface->height());
                for (int y = 0; y < surface->height(); ++y) {
                    // Each row starts at its own plane's bytesPerRow, and only width * 4 bytes of
                    // BGRA pixels are copied, so row padding on either side is skipped.
                    std::memcpy(copy->baseAddressOfPlane(0) + size_t(y) * copy->bytesPerRowOfPlane(0),
                                surface->baseAddressOfPlane(0) + size_t(y) * surface->bytesPerRowOfPlane(0),
                                size_t(surface->width()) * 4);
                }
                frames_.push_back(copy);
                times_.push_back(std::chrono::steady_clock::now());
            }
            // Every call notifies, stops included, so each waiting predicate rechecks its own
            // condition.
            changed_.notify_all();
        };
    }

    // Waits for the frame with this index (0 = first).
    std::shared_ptr<PixelBuffer> waitForFrame(size_t index, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex_);
        // wait_for also returns on timeout, so the size is checked again to choose between the
        // frame and nullptr.
        changed_.wait_for(lock, timeout, [&] { return frames_.size() > index; });
        return frames_.size() > index ? frames_[index] : nullptr;
    }
    // Waits for a frame whose pixel at (x, y) has the colour.
    std::shared_ptr<PixelBuffer> waitForColour(int x, int y, uint32_t rgb, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex_);
        std::shared_ptr<PixelBuffer> match;
        // Each wake rescans all frames, and match is overwritten by later hits, so the newest
        // matching frame is returned.
        changed_.wait_for(lock, timeout, [&] {
            for (auto& f : frames_) {
                if (near(colourAt(*f, x, y), rgbFromHex(rgb))) match = f;
            }
            return match != nullptr;
        });
        return match;
    }
    bool waitForStopped(std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex_);
        // Returns the predicate's result, which is false on timeout.
        return changed_.wait_for(lock, timeout, [&] { return stopped_ > 0; });
    }
    size_t frameCount() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    int stoppedCount() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // Returns a copy, so the caller reads the times without holding the lock.
    std::vector<std::chrono::steady_clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<PixelBuffer>> frames_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    // The stop test expects this to be exactly 1.
    int stopped_ = 0;
};

using DisplayListOnXvfb = XvfbFixture;

TEST_F(DisplayListOnXvfb, ListsMonitorsWithTheMainOneForIdZero) {
    auto conn = connect();
    ASSERT_TRUE(conn);
    // The main display covers the whole 1280 x 720 screen, id 0 maps to it, and 0xDEAD matches no
    // display.
    auto all = DisplayList::displays(*conn);
    ASSERT_FALSE(all.empty());
    auto main = DisplayList::mainDisplay(*conn);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->width, 1280);
    EXPECT_EQ(main->height, 720);
    EXPECT_EQ(DisplayList::display(*conn, 0)->displayID, main->displayID);
    EXPECT_FALSE(DisplayList::display(*conn, 0xDEAD));

}

TEST_F(DisplayListOnXvfb, WindowsComeFromTheClientListOrTheMappedTopLevels) {
    auto conn = connect();
    const xcb_window_t alpha = client_->createWindow(10, 10, 100, 50, kRed, "Alpha");
    const xcb_window_t beta = client_->createWindow(200, 10, 120, 60, kGreen, "Beta");
    // "Hidden" is never mapped and "Child" has alpha as its parent, so neither is a mapped
    // top-level window.
    client_->createWindow(400, 10, 100, 50, kBlue, "Hidden", 0, /*map=*/false);
    client_->createWindow(5, 5, 20, 20, kBlue, "Child", alpha);

    auto titles = [&] {
        std::vector<std::string> t;
        for (const auto& w : DisplayList::windows(*conn)) t.push_back(w.title);
        return t;
    };
    // No window manager: mapped top-level windows only.
    auto without = titles();
    EXPECT_NE(std::find(without.begin(), without.end(), "Alpha"), without.end());
    EXPECT_NE(std::find(without.begin(), without.end(), "Beta"), without.end());
    EXPECT_EQ(std::find(without.begin(), without.end(), "Hidden"), without.end());
    EXPECT_EQ(std::find(without.begin(), without.end(), "Child"), without.end());

    // A window manager's list wins.
    client_->setClientList({beta});
    // Once setClientList names only beta, windows() returns Beta alone, with its window number,
    // position and size.
    auto withManager = DisplayList::windows(*conn);
    ASSERT_EQ(withManager.size(), 1u);
    EXPECT_EQ(withManager[0].title, "Beta");
    EXPECT_EQ(withManager[0].windowNumber, int64_t(beta));
    EXPECT_EQ(withManager[0].x, 200);
    EXPECT_EQ(withManager[0].width, 120);
}

using DisplayStreamOnXvfb = XvfbFixture;

// The output size, whether the aspect ratio is kept, and six points whose colours the frame must
// show.
struct ScaleCase {
    const char* name;
    bool preserveAspectRatio;
    int width, height;
    struct Point {
        int x, y;
        uint32_t rgb;
    } points[6];
};
// When enlarged to 1920 x 1080 the quadrant edges fall at 960 and 540, and the last two points sit
// just either side. A 16:9 image at 1440 wide is 810 rows high, which leaves 270 black rows above
// and below together, so y 60 and y 1030 are black. When stretched, the edges fall at 720 and 540.
const ScaleCase kScaleCases[] = {
    {"same aspect, enlarged", true, 1920, 1080,
     {{100, 100, kRed}, {1800, 100, kGreen}, {100, 1000, kBlue}, {1800, 1000, kWhite}, {940, 500, kRed}, {980, 580, kWhite}}},
    // 4:3 output: the 16:9 screen is letterboxed into 1440 x 810 at y 134.
    {"letterboxed", true, 1440, 1080,
     {{700, 60, 0x000000}, {700, 1030, 0x000000}, {100, 200, kRed}, {1300, 200, kGreen}, {100, 900, kBlue}, {1300, 900, kWhite}}},
    {"stretched", false, 1440, 1080,
     {{100, 30, kRed}, {1300, 30, kGreen}, {100, 1050, kBlue}, {1300, 1050, kWhite}, {700, 500, kRed}, {740, 580, kWhite}}},
};

TEST_F(DisplayStreamOnXvfb, DeliversTheScreenAtTheOutputSize) {
    for (const auto& c : kScaleCases) {
        SCOPED_TRACE(c.name);
        FrameCollector collector;  // outlives the queue, whose last tasks still report to it
        SerialQueue queue("test display stream");
        DisplayStream::Properties props;
        props.preserveAspectRatio = c.preserveAspectRatio;
        // Frame times are in seconds: here at most 30 frames a second.
        props.minimumFrameTime = 1.0 / 30;
        auto stream = DisplayStream::create(0, c.width, c.height, props, queue, collector.handler(),
                                            server_->displayName());
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->start());
        // The first frame arrives without any change on screen.
        auto frame = collector.waitForFrame(0);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width(), c.width);
        EXPECT_EQ(frame->height(), c.height);
        for (const auto& p : c.points) {
            EXPECT_TRUE(near(colourAt(*frame, p.x, p.y), rgbFromHex(p.rgb)))
                << "at " << p.x << "," << p.y << ": " << colourAt(*frame, p.x, p.y);
        }
        // The stop is awaited inside the loop, so each case ends before the next stream starts.
        stream->stop();
        EXPECT_TRUE(collector.waitForStopped());
    }
}

TEST_F(DisplayStreamOnXvfb, DeliversOnlyWhenTheScreenChangesAndNoFasterThanTheMinimumFrameTime) {
    FrameCollector collector;  // outlives the queue, whose last tasks still report to it
    SerialQueue queue("test display stream");
    DisplayStream::Properties props;
    // 0.3 s between frames; the check below allows 280 ms, 20 ms less.
    props.minimumFrameTime = 0.3;
    auto stream = DisplayStream::create(0, 1280, 720, props, queue, collector.handler(), server_->displayName());
    ASSERT_TRUE(stream && stream->start());
    ASSERT_TRUE(collector.waitForFrame(0));
    // On a loaded machine the fixture's own drawing can still be reported once after the
    // first grab: let that settle before watching the still screen.
    size_t settled = collector.frameCount();
    // Up to five 400 ms rounds, ending when the frame count holds still for one round.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(400ms);
        if (collector.frameCount() == settled) break;
        settled = collector.frameCount();
    }

    // A still screen: nothing more.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(collector.frameCount(), settled);
    const size_t beforeChanges = collector.frameCount();

    // Changes in quick succession: new frames, at most one per minimum frame time, ending
    // with the last state.
    for (uint32_t rgb : {0x101010u, 0x202020u, 0x303030u, 0x404040u, 0x808080u}) {
        // Five repaints 50 ms apart span less than one minimum frame time, so they must merge into
        // few frames and end on 0x808080.
        client_->setColor(quadrants_[0], rgb);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(collector.waitForColour(100, 100, 0x808080));
    const auto all = collector.times();
    // From the last frame of the still screen on.
    const std::vector<std::chrono::steady_clock::time_point> times(all.begin() + long(beforeChanges) - 1, all.end());
    ASSERT_GE(times.size(), 2u);
    EXPECT_LE(times.size(), 4u);
    // Every consecutive pair of frames must lie at least 280 ms apart.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 280ms);
}

TEST_F(DisplayStreamOnXvfb, DrawsTheCursorInAndFollowsIt) {
    client_->useSolidCursor(quadrants_[3], kMagenta, 8);
    // The pointer sits in the white quadrant, so 903,503 reads magenta and 915,515 beside it reads
    // white.
    client_->warpPointer(900, 500);
    FrameCollector collector;  // outlives the queue, whose last tasks still report to it
    SerialQueue queue("test display stream");
    DisplayStream::Properties props;
    props.minimumFrameTime = 1.0 / 30;
    auto stream = DisplayStream::create(0, 1280, 720, props, queue, collector.handler(), server_->displayName());
    ASSERT_TRUE(stream && stream->start());
    auto first = collector.waitForColour(903, 503, kMagenta);
    ASSERT_TRUE(first) << "no cursor at the pointer";
    EXPECT_TRUE(near(colourAt(*first, 915, 515), rgbFromHex(kWhite)));

    // A pointer move damages nothing on screen, yet the next frame shows it.
    client_->warpPointer(1000, 600);
    auto moved = collector.waitForColour(1003, 603, kMagenta);
    ASSERT_TRUE(moved);
    // The old position reads white again, so the earlier cursor image is not left behind.
    EXPECT_TRUE(near(colourAt(*moved, 903, 503), rgbFromHex(kWhite)));

    // A second stream on its own queue, using a copy of props with showCursor off; the cursor at
    // 1000,600 must not appear.
    props.showCursor = false;
    FrameCollector noCursor;
    SerialQueue queue2("test display stream 2");
    auto hidden = DisplayStream::create(0, 1280, 720, props, queue2, noCursor.handler(), server_->displayName());
    ASSERT_TRUE(hidden && hidden->start());
    auto plain = noCursor.waitForFrame(0);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(near(colourAt(*plain, 1003, 603), rgbFromHex(kWhite)));
}

TEST_F(DisplayStreamOnXvfb, RefusesUnknownDisplaysAndReportsStopOnce) {
    FrameCollector collector;  // outlives the queue, whose last tasks still report to it
    SerialQueue queue("test display stream");
    // An unknown display id and an unreachable display name both make create return nothing.
    EXPECT_FALSE(DisplayStream::create(0xDEAD, 640, 360, {}, queue, collector.handler(), server_->displayName()));
    EXPECT_FALSE(DisplayStream::create(0, 640, 360, {}, queue, collector.handler(), ":999"));

    auto stream = DisplayStream::create(0, 640, 360, {}, queue, collector.handler(), server_->displayName());
    ASSERT_TRUE(stream && stream->start());
    // A second start fails. Two stops give a single kStopped, and the count stays 1 after the
    // stream is destroyed.
    EXPECT_FALSE(stream->start());
    stream->stop();
    stream->stop();
    ASSERT_TRUE(collector.waitForStopped());
    stream.reset();
    // An empty sync waits until every task queued earlier has run, so no late stop can arrive
    // after the count is read.
    queue.sync([] {});
    EXPECT_EQ(collector.stoppedCount(), 1);
}

TEST_F(DisplayStreamOnXvfb, EndsWithStoppedStatusWhenTheServerGoes) {
    FrameCollector collector;  // outlives the queue, whose last tasks still report to it
    SerialQueue queue("test display stream");
    auto stream = DisplayStream::create(0, 640, 360, {}, queue, collector.handler(), server_->displayName());
    ASSERT_TRUE(stream && stream->start());
    ASSERT_TRUE(collector.waitForFrame(0));
    // Both the drawing client and the server go, and the stream must then report kStopped by
    // itself.
    client_.reset();
    server_.reset();
    EXPECT_TRUE(collector.waitForStopped());
}

using WindowImageOnXvfb = XvfbFixture;

TEST_F(WindowImageOnXvfb, ReadsTheWindowsOwnContentsEvenWhenCovered) {
    const xcb_window_t window = client_->createWindow(100, 100, 200, 100, kRed, "Captured");
    // The child covers the right half of the 200-wide window, and "Cover" lies over all of it.
    // Reads at x 20 and x 180 therefore show the window's own red and green, not blue.
    client_->createWindow(100, 0, 100, 100, kGreen, {}, window);  // child in the right half
    client_->createWindow(50, 50, 400, 300, kBlue, "Cover");
    auto conn = connect();
    WindowImage images(*conn);
    auto image = images.createImage(window);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 200);
    EXPECT_EQ(image->height(), 100);
    EXPECT_TRUE(near(colourAt(*image, 20, 50), rgbFromHex(kRed))) << colourAt(*image, 20, 50);
    EXPECT_TRUE(near(colourAt(*image, 180, 50), rgbFromHex(kGreen))) << colourAt(*image, 180, 50);

    client_->destroyWindow(window);
    // After destruction the id names no window, and id 0 never does, so both give no image.
    EXPECT_FALSE(images.createImage(window));
    EXPECT_FALSE(images.createImage(0));
}

}  // namespace
}  // namespace orv::platform
