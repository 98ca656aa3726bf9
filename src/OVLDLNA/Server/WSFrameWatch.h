#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/RunLoop.h"

namespace orv {

// Reads the heads of the frames a websocket peer sends, from exactly the bytes the websocket
// reads as frames, to know when a frame or message is under way and how many frames come in a
// second: the websocket hands nothing up for a frame without data or a head still arriving.
class WSFrameWatch {
public:
    using TimePoint = platform::Clock::time_point;

    explicit WSFrameWatch(size_t maxFramesPerSecond) : maxFramesPerSecond_(maxFramesPerSecond) {}

    // The next `size` bytes, come at `now`. True the first time the frames of one second
    // pass the budget.
    bool read(const uint8_t* bytes, size_t size, TimePoint now);

    // Since when a frame or message has been under way; none between them.
    std::optional<TimePoint> unfinishedSince() const { return unfinishedSince_; }

private:
    bool frameRead(TimePoint now);

    const size_t maxFramesPerSecond_;
    uint8_t head_[14] = {};
    size_t headSize_ = 0;
    uint64_t payloadLeft_ = 0;
    bool inMessage_ = false;
    std::optional<TimePoint> unfinishedSince_;
    TimePoint framesSince_;
    size_t frames_ = 0;
};

}  // namespace orv
