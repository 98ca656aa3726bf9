#pragma once

#include <cstdint>

namespace orv {

// The receiver a session streams to, as the frame pump sees it. The session hands one to the
// pump when it builds it; it answers for the receiver, never for the session.
class StreamReceiver {
public:
    virtual ~StreamReceiver() = default;

    // The receiver plays the stream (asked only when the sender's backlog would accelerate).
    virtual bool isPlaying() const = 0;
    // How much stream time an acceleration skips, as the receiver's app computes it; 0 when it
    // cannot.
    virtual uint64_t durationToSkipFrameInNanoSec(uint64_t startPlaybackTime, uint64_t accumulatedTime, uint32_t fps,
                                                  uint32_t maxKeyFrameInterval) = 0;
};

}  // namespace orv
