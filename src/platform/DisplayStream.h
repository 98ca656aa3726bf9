#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/PixelBuffer.h"

namespace orv::platform {

class RunLoop;

// A stream of screen images of one display, in place of the platform's display stream: a
// thread of its own waits for screen changes (XDamage) and pointer moves, reads the
// display through shared memory, draws the cursor in (XFixes), scales to the requested
// size and hands the image to a handler on the given queue. Like the original it delivers
// only when the screen changed, no faster than the minimum frame time, and keeps one
// frame in flight (a queue depth of 1).
class DisplayStream {
public:
    enum class FrameStatus { kFrameComplete, kFrameIdle, kFrameBlank, kStopped };

    struct Properties {
        bool preserveAspectRatio = true;  // letterbox; otherwise stretch to the output size
        bool showCursor = true;
        double minimumFrameTime = 0.0;  // seconds
    };

    // The surface is BGRA of the output size and valid only while the handler runs. The
    // display time is when the screen was read (CLOCK_MONOTONIC nanoseconds; 0 with kStopped).
    using Handler = std::function<void(FrameStatus status, uint64_t displayTime, const PixelBuffer* surface)>;

    // Null when the X server cannot be reached or has no such display (0 = main display).
    // `queue` must outlive the stream.
    static std::unique_ptr<DisplayStream> create(uint32_t displayID, int outputWidth, int outputHeight,
                                                 const Properties& properties, RunLoop& queue, Handler handler,
                                                 const std::string& xDisplayName = {});
    ~DisplayStream();
    DisplayStream(const DisplayStream&) = delete;
    DisplayStream& operator=(const DisplayStream&) = delete;

    // False when the stream cannot start (already started, or the server refused).
    bool start();
    // Asks the stream to stop; the handler then gets kStopped on the queue, once.
    void stop();

    uint32_t displayID() const { return displayID_; }
    int sourceWidth() const { return sourceWidth_; }
    int sourceHeight() const { return sourceHeight_; }

private:
    struct Shared;
    class Worker;

    DisplayStream() = default;

    uint32_t displayID_ = 0;
    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Worker> worker_;  // shared with frames in flight
    std::thread thread_;
    bool started_ = false;
};

}  // namespace orv::platform
