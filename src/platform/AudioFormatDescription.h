#pragma once

#include <cstdint>
#include <memory>

#include "platform/Value.h"

namespace orv::platform {

// Four-character format identifiers of sound data.
constexpr uint32_t kAudioFormatMPEG4AAC = 0x61616320;       // 'aac '
constexpr uint32_t kAudioFormatMPEG4AACFloat = 0x61616366;  // 'aacf'
constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;      // 'lpcm'

// The format of a stream of sound buffers: its stream description and, for AAC, the
// magic cookie (an MPEG-4 elementary-stream descriptor holding the AudioSpecificConfig).
// Shared read-only between the sound stream and the packagers that keep it.
struct AudioFormatDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    Bytes magicCookie;

    // AAC-LC at 1,024 frames per packet with the elementary-stream descriptor of the given
    // AudioSpecificConfig (ES id 0, audio object type 0x40, buffer 6,144 bytes, 128 kbit/s).
    static std::shared_ptr<const AudioFormatDescription> aac(double sampleRate, uint32_t channels,
                                                             const Bytes& audioSpecificConfig);
};

}  // namespace orv::platform
