#pragma once

#include <cstdint>

#include "platform/AudioSampleBuffer.h"

namespace orv {

// What the frame pump uses of the session's sound stream.
class FramePumpSoundStream {
public:
    virtual ~FramePumpSoundStream() = default;
    virtual void startAudioAtTime(uint64_t captureTimeNanos) = 0;
    virtual void deliverAudioSample(const platform::AudioSampleBuffer& sample) = 0;
    virtual void stopOperation() = 0;
    // Sound captured within [start, end] is dropped: the picture skips that stretch too.
    virtual void skipAudioFromTime(uint64_t startNanos, uint64_t endNanos) = 0;
};

}  // namespace orv
