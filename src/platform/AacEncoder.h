#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/AudioSampleBuffer.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace orv::platform {

// Interleaved 16-bit PCM in, AAC-LC access units out (FFmpeg's AAC encoder), each stamped
// with the host-clock time of its first sample.
class AacEncoder {
public:
    using Output = std::function<void(AudioSampleBuffer)>;

    // Null when the encoder cannot be opened with these settings.
    static std::unique_ptr<AacEncoder> create(int sampleRate, int channels, int bitRate, Output output);
    ~AacEncoder();
    AacEncoder(const AacEncoder&) = delete;
    AacEncoder& operator=(const AacEncoder&) = delete;

    // `captureTimeNanos` is the time of the first sample of `pcm`; small jitter against the
    // running sample count is ignored so that packet times stay evenly spaced.
    void encode(const int16_t* pcm, size_t frames, uint64_t captureTimeNanos);

    const std::vector<uint8_t>& audioSpecificConfig() const { return audioSpecificConfig_; }
    // The format every output buffer carries.
    std::shared_ptr<const AudioFormatDescription> formatDescription() const { return formatDescription_; }
    int frameSize() const { return frameSize_; }

    // A gap larger than this between the running count and the capture times restarts the
    // time line from the capture times.
    static constexpr int64_t kResyncThresholdNanos = 40'000'000;

private:
    AacEncoder() = default;
    void sendFrame();
    void receivePackets();
    uint64_t timeOfSample(int64_t sampleIndex) const;

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    Output output_;
    int sampleRate_ = 0;
    int channels_ = 0;
    int frameSize_ = 0;
    std::vector<uint8_t> audioSpecificConfig_;
    std::shared_ptr<const AudioFormatDescription> formatDescription_;
    std::vector<int16_t> pending_;  // interleaved samples short of a whole frame
    int64_t samplesIn_ = 0;         // samples handed to the encoder so far (its pts)
    bool anchored_ = false;
    int64_t anchorNanos_ = 0;  // host time of sample index 0
};

}  // namespace orv::platform
