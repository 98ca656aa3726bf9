#include "platform/AudioFormatDescription.h"

namespace orv::platform {

namespace {

// A descriptor: its tag, the length in the four-byte form (0x80 continuation bytes) and
// the payload.
void appendDescriptor(Bytes& out, uint8_t tag, const Bytes& payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    out.insert(out.end(), {tag, uint8_t(0x80 | ((n >> 21) & 0x7F)), uint8_t(0x80 | ((n >> 14) & 0x7F)),
                           uint8_t(0x80 | ((n >> 7) & 0x7F)), uint8_t(n & 0x7F)});
    out.insert(out.end(), payload.begin(), payload.end());
}

void appendBE(Bytes& out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}

}  // namespace

std::shared_ptr<const AudioFormatDescription> AudioFormatDescription::aac(
    double sampleRate, uint32_t channels, const Bytes& audioSpecificConfig) {
    constexpr uint32_t kBufferSize = 6144;
    constexpr uint32_t kBitRate = 128000;

    Bytes decoderConfig{0x40, 0x15};  // MPEG-4 audio; audio stream, upstream 0, reserved 1
    appendBE(decoderConfig, kBufferSize, 3);
    appendBE(decoderConfig, kBitRate, 4);
    appendBE(decoderConfig, kBitRate, 4);
    appendDescriptor(decoderConfig, 0x05, audioSpecificConfig);

    Bytes es{0x00, 0x00, 0x00};  // ES id 0, no optional fields
    appendDescriptor(es, 0x04, decoderConfig);
    appendDescriptor(es, 0x06, {0x02});  // sync layer: predefined 2

    auto description = std::make_shared<AudioFormatDescription>();
    description->sampleRate = sampleRate;
    description->formatID = kAudioFormatMPEG4AAC;
    description->framesPerPacket = 1024;
    description->channelsPerFrame = channels;
    appendDescriptor(description->magicCookie, 0x03, es);
    return description;
}

}  // namespace orv::platform
