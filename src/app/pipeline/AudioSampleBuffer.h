#pragma once

#include <cstdint>
#include <memory>

#include "app/pipeline/AudioFormatDescription.h"
#include "platform/Value.h"

namespace orv {

// One buffer of captured sound as the capture hands it to the frame pump: its bytes (one
// AAC frame without ADTS header, or 16-bit PCM), the host-clock time of its first sample
// and its format.
struct AudioSampleBuffer {
    bool isValid = true;
    bool dataIsReady = true;
    std::shared_ptr<const platform::Bytes> dataBuffer;  // null: the buffer has no data block
    uint64_t presentationTimeNSec = 0;
    std::shared_ptr<const AudioFormatDescription> formatDescription;
};

}  // namespace orv
