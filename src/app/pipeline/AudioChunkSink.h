#pragma once

#include <cstdint>
#include <memory>

#include "platform/AudioFormatDescription.h"
#include "platform/Value.h"

namespace orv {

// A packager's intake of AAC frames (each with its 7-byte ADTS header): the CMAF muxer, or
// the MPEG-TS packager's frame manager. The packager owns the bytes from then on and keeps
// the description as long as it needs it.
class AudioChunkSink {
public:
    virtual ~AudioChunkSink() = default;
    virtual void pushAudioDataChunk(
        platform::Bytes aacData, uint64_t captureTimeNSec, uint64_t ptsNSec,
        std::shared_ptr<const platform::AudioFormatDescription> formatDescription) = 0;
};

}  // namespace orv
