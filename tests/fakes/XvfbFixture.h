/*
 * Gives display tests a private 1280 x 720 Xvfb showing four solid windows of known colours, and a
 * thread-safe collector of what a DisplayStream delivers. SetUp starts the server and draws the
 * quadrants before any test body runs. connect opens a fresh XcbConnection to that server each
 * time it is called. FrameCollector::handler is the callback given to a stream. Its mutex and
 * condition variable let the test thread block in the wait methods until the stream's thread has
 * delivered enough.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "fakes/PixelProbe.h"
#include "fakes/TestXClient.h"
#include "fakes/XvfbServer.h"
#include "platform/DisplayStream.h"
#include "platform/PixelBuffer.h"
#include "platform/XcbConnection.h"

namespace orv::fakes {

// Plain 0xRRGGBB values. They are used both to paint the windows and to match pixels later.
constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF,
                   kMagenta = 0xFF00FF;

// A 1280 x 720 server whose screen shows four solid quadrants.
class XvfbFixture : public ::testing::Test {
protected:
    // A fatal assertion here makes gtest skip the test body, so tests may rely on server_ and
    // client_ being set.
    void SetUp() override {
        server_ = XvfbServer::start(1280, 720);
        ASSERT_TRUE(server_) << "Xvfb did not start";
        client_ = std::make_unique<TestXClient>(server_->displayName());
        // The quadrants are red top-left, green top-right, blue bottom-left and white
        // bottom-right. Each is 640 x 360, so together they cover the whole screen.
        quadrants_[0] = client_->createWindow(0, 0, 640, 360, kRed);
        quadrants_[1] = client_->createWindow(640, 0, 640, 360, kGreen);
        quadrants_[2] = client_->createWindow(0, 360, 640, 360, kBlue);
        quadrants_[3] = client_->createWindow(640, 360, 640, 360, kWhite);
        // Keep the server's cursor away from the points the tests read.
        client_->warpPointer(1279, 719);
    }

    std::unique_ptr<platform::XcbConnection> connect() {
        return platform::XcbConnection::open(server_->displayName());
    }

    std::unique_ptr<XvfbServer> server_;
    std::unique_ptr<TestXClient> client_;
    xcb_window_t quadrants_[4] = {};
};

// Collects copies of the frames a stream hands out.
class FrameCollector {
public:
    platform::DisplayStream::Handler handler() {
        // The lambda captures `this`, so the collector must outlive every call the stream makes to
        // it.
        return [this](platform::DisplayStream::FrameStatus status, uint64_t displayTime,
                      const platform::PixelBuffer* surface) {
            std::lock_guard lock(mutex_);
            if (status == platform::DisplayStream::FrameStatus::kStopped) {
                ++stopped_;
            } else if (surface) {
                // Frames are copied row by row, width times 4 bytes each, because the source and
                // the copy may pad their rows differently. This keeps nothing that points into the
                // stream's own buffer.
                auto copy = platform::PixelBuffer::create(platform::PixelFormat::kBGRA, surface->width(),
                                                          surface->height());
                for (int y = 0; y < surface->height(); ++y) {
                    std::memcpy(copy->baseAddressOfPlane(0) + size_t(y) * copy->bytesPerRowOfPlane(0),
                                surface->baseAddressOfPlane(0) + size_t(y) * surface->bytesPerRowOfPlane(0),
                                size_t(surface->width()) * 4);
                }
                frames_.push_back(copy);
                times_.push_back(std::chrono::nanoseconds(displayTime));
            }
            // Waiters are woken on every call, including a frame status that carries no surface.
            // Each waiter rechecks its own condition.
            changed_.notify_all();
        };
    }

    // Waits for the frame with this index (0 = first).
    std::shared_ptr<platform::PixelBuffer> waitForFrame(
        size_t index, std::chrono::milliseconds timeout = kPatience) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return frames_.size() > index; });
        // Returns null on timeout.
        return frames_.size() > index ? frames_[index] : nullptr;
    }
    // Waits for a frame whose pixel at (x, y) has the colour.
    std::shared_ptr<platform::PixelBuffer> waitForColour(
        int x, int y, uint32_t rgb, std::chrono::milliseconds timeout = kPatience) {
        std::unique_lock lock(mutex_);
        std::shared_ptr<platform::PixelBuffer> match;
        // Every wake rescans all frames and keeps the last one that matches. The result is
        // therefore the newest matching frame at that moment, and null if none matched before the
        // timeout.
        changed_.wait_for(lock, timeout, [&] {
            for (auto& f : frames_) {
                if (near(colourAt(*f, x, y), rgbFromHex(rgb))) match = f;
            }
            return match != nullptr;
        });
        return match;
    }
    bool waitForStopped(std::chrono::milliseconds timeout = kPatience) {
        std::unique_lock lock(mutex_);
        // True as soon as any stop has been reported, however many frames came before it.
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
    // When the stream read each frame, by its own clock.
    std::vector<std::chrono::nanoseconds> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<platform::PixelBuffer>> frames_;
    std::vector<std::chrono::nanoseconds> times_;
    int stopped_ = 0;
};

}  // namespace orv::fakes
