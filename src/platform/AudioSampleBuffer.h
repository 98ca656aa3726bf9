#pragma once

#include <cstdint>
#include <memory>

#include "platform/AudioFormatDescription.h"
#include "platform/Value.h"

namespace orv::platform {

// One captured stretch of sound, in place of the platform's audio sample buffer: its data
// block (one AAC access unit without ADTS header, or interleaved 16-bit PCM), the host-clock
// nanoseconds of its first sample and its format, shared by all buffers of one stream.
struct AudioSampleBuffer {
    bool isValid = true;
    bool dataIsReady = true;
    std::shared_ptr<const Bytes> dataBuffer;  // null: the buffer has no data block
    uint64_t presentationTimeNSec = 0;
    std::shared_ptr<const AudioFormatDescription> formatDescription;
};

}  // namespace orv::platform
