#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "app/pipeline/PCMDataBuffer.h"
#include "platform/AacEncoder.h"
#include "platform/AudioFormatDescription.h"
#include "platform/Value.h"

namespace orv {

namespace platform {
class RunLoop;
}

enum class AudioManagerMode : int32_t;

// The PCM input modes of AudioManager: 16-bit PCM encoded to AAC here instead of by the
// capture. Mode 2 converts the PCM as it comes, in 4,096-byte packets (1,024 stereo
// frames), and can fill gaps with silence; mode 3 writes it at its time into zero-filled
// PCMDataBuffers and converts whole stretches when they are written or overdue, which fills
// gaps with silence by itself. Every AAC frame goes out through the manager's delivery.
// Everything here runs on the manager's serial queue.
class AudioManagerPCM {
public:
    static constexpr uint32_t kAacEncoderInputBufferSize = 4096;
    static constexpr uint32_t kAacEncoderOutputBufferSize = 2048;
    static constexpr int kEncodeBitRate = 196'000;
    static constexpr uint64_t kPCMDirectSilentAudioChunkDurationNSec = 300'000'000;
    // Mode 3's start-up silence and delivery lag; a zero would make its checks spin.
    static constexpr double kDefaultStartupSilenceDuration = 1.0;
    static constexpr double kDefaultDeliveryTimeoutSec = 0.5;

    // What the modes need of their manager.
    struct Host {
        platform::RunLoop* queue = nullptr;
        // Runs `step` on the queue after the delay, unless the manager is gone meanwhile.
        std::function<void(uint64_t delayNSec, std::function<void(AudioManagerPCM&)> step)> schedule;
        // deliverAudioAACData with an ADTS header.
        std::function<void(const uint8_t*, size_t, uint64_t, std::shared_ptr<const platform::AudioFormatDescription>)>
            deliver;
        std::function<bool()> terminating;
        // A packager exists and the frame pump's stream has started.
        std::function<bool()> streamStarted;
        std::function<void(const std::string&)> log;
    };

    AudioManagerPCM(AudioManagerMode mode, uint32_t numberChannels, double sampleRate, Host host);
    ~AudioManagerPCM();

    // Truncated to whole nanoseconds.
    static uint64_t durationNSecRepresentedByBytes(uint64_t bytes, uint32_t channels, double sampleRate);
    // Whole frames in the duration, as bytes.
    static uint64_t bytesForDuration(uint64_t durationNSec, uint32_t channels, double sampleRate);

    // Converter.
    bool setupPcmToAacEncoder();
    void disposeConverter();
    std::shared_ptr<const platform::AudioFormatDescription> pcmToAacConverterFormatDescription() const {
        return formatDescription_;
    }
    void encodePCMPacketToAACAndDeliverWithCaptureTime(const uint8_t* packet, uint32_t channels, uint64_t t);

    // Intake of one PCM sample buffer (mode 2 or 3); false when its format cannot be converted.
    bool acceptsFormat(const platform::AudioFormatDescription& format);
    void setPcmDirectASBD(const platform::AudioFormatDescription& format) { pcmDirectASBD_ = format; }
    const platform::AudioFormatDescription& pcmDirectASBD() const { return pcmDirectASBD_; }

    // Mode 2.
    void encodeAndDeliverPCMData(const platform::Bytes& pcm, uint64_t captureTimeNSec);
    void startPCMDirectSilentAudioGeneration();
    void stopPCMDirectSilentAudioGeneration() { isGeneratingPCMDirectSilentAudio_ = false; }
    void generatePCMDirectSilentAudio();
    uint64_t nextPCMDirectCaptureTimeNSec() const { return nextPCMDirectCaptureTimeNSec_; }
    void setNextPCMDirectCaptureTimeNSec(uint64_t t) { nextPCMDirectCaptureTimeNSec_ = t; }
    const platform::Bytes& leftoverPCMBytes() const { return leftoverPCMBytes_; }
    bool isGeneratingPCMDirectSilentAudio() const { return isGeneratingPCMDirectSilentAudio_; }

    // Mode 3.
    void startBuffering(uint64_t timeNSec);
    void enqueuePCMData(const platform::Bytes& pcm, uint64_t captureTimeNSec, const platform::AudioFormatDescription& description);
    void enqueueCurrentPCMDataBufferOfByteSize(uint64_t byteSize);
    void deliverPCMDataTillTime(uint64_t timeNSec);
    void deliverPCMDataBuffersQueue();
    void deliverInitialSilentAudio(double seconds);
    void testForDeliveryTimeout();
    void skipBufferedFromTime(uint64_t startNSec, uint64_t endNSec);
    PCMDataBuffer* currentPCMDataBuffer() { return currentPCMDataBuffer_.get(); }
    size_t queuedPCMDataBuffers() const { return pcmDataBuffersQueue_.size(); }

    double startupSilenceDuration() const { return startupSilenceDuration_; }
    double deliveryTimeoutSec() const { return deliveryTimeoutSec_; }
    // Both refuse values that are not positive and answer whether they took the value.
    bool setStartupSilenceDuration(double seconds);
    bool setDeliveryTimeoutSec(double seconds);

private:
    uint64_t nowNanos() const;
    // The PCM bytes a queued buffer holds (its duration back to whole frames).
    uint64_t byteSizeOfBuffer(const PCMDataBuffer& buffer) const;

    const AudioManagerMode mode_;
    const uint32_t numberChannels_;
    const double sampleRate_;
    Host host_;

    std::unique_ptr<platform::AacEncoder> pcmToAacConverter_;
    std::shared_ptr<const platform::AudioFormatDescription> formatDescription_;

    platform::AudioFormatDescription pcmDirectASBD_;
    bool isGeneratingPCMDirectSilentAudio_ = false;
    uint64_t nextPCMDirectCaptureTimeNSec_ = 0;
    platform::Bytes leftoverPCMBytes_;

    double startupSilenceDuration_ = kDefaultStartupSilenceDuration;
    double deliveryTimeoutSec_ = kDefaultDeliveryTimeoutSec;
    std::unique_ptr<PCMDataBuffer> currentPCMDataBuffer_;
    std::deque<std::unique_ptr<PCMDataBuffer>> pcmDataBuffersQueue_;
};

}  // namespace orv
