#pragma once

#include <cstdint>
#include <vector>

namespace orv::platform {

// One captured stretch of sound with its capture time, in place of the platform's audio
// sample buffer. Compressed sound comes one AAC access unit per buffer.
struct AudioSampleBuffer {
    static constexpr uint32_t kFormatAAC = 0x61616320;        // 'aac '
    static constexpr uint32_t kFormatLinearPCM = 0x6C70636D;  // 'lpcm': interleaved signed 16-bit

    uint32_t formatID = kFormatAAC;
    double sampleRate = 44100.0;
    uint32_t channels = 2;
    uint32_t framesPerPacket = 1024;
    // The access unit without an ADTS header, or the PCM bytes.
    std::vector<uint8_t> data;
    // Host-clock nanoseconds of the first sample.
    uint64_t presentationTimeNanos = 0;
    // The MPEG-4 AudioSpecificConfig of AAC (the format description's cookie).
    std::vector<uint8_t> audioSpecificConfig;
};

}  // namespace orv::platform
