#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringPipeline.h"
#include "app/pipeline/AudioManager.h"
#include "app/pipeline/CaptureAudioDevices.h"
#include "app/pipeline/CaptureEngineHost.h"
#include "app/pipeline/FFmpegMuxerSlot.h"
#include "app/pipeline/MPEG2TSDataProvider.h"
#include "app/pipeline/MirroringSessionContext.h"
#include "app/pipeline/SampleProcessorSession.h"
#include "app/pipeline/StreamSettings.h"
#include "platform/SerialQueue.h"

namespace orv {

class CaptureEngine;
class SampleProcessor;

// One mirroring session's stream generation: capture engine -> frame pump -> stream settings
// and H.264 encoder -> CMAF muxer, with the sound stream. Built by the mirroring engine at a
// start and torn down at the stop; the CMAF pull goes through its muxer slot.
class MirroringSession final : public MirroringPipeline,
                               public SampleProcessorSession,
                               public CaptureEngineHost,
                               public MirroringSessionContext,
                               public std::enable_shared_from_this<MirroringSession> {
public:
    struct Options {
        // Null: the virtual audio driver manager.
        std::shared_ptr<CaptureAudioDevices> audioDevices;
        // Empty: hardware first, then the software encoder.
        StreamSettings::EncoderFactory encoderFactory;
        std::string xDisplayName;  // empty: $DISPLAY
        std::string pulseServer;   // empty: $PULSE_SERVER
        // How long a CMAF pull made before the muxer exists waits for it; the session's
        // end answers it earlier.
        std::chrono::milliseconds muxerWait = std::chrono::hours(24);
    };

    static std::shared_ptr<MirroringSession> create(MirroringEngine::PipelineSetup setup, Options options);
    static std::shared_ptr<MirroringSession> create(MirroringEngine::PipelineSetup setup) {
        return create(std::move(setup), Options());
    }
    ~MirroringSession() override;

    // ---- MirroringPipeline ----
    int startCapture() override;
    bool isUsingX264Encoder() const override;
    bool isDeliveringMediaData() const override;
    void setIsDeliveringMediaData(bool deliver) override;
    void readCMAFFragments(CMAFFragmentBlock block) override;
    void restartCMAFStream() override;
    void setSamsungNativeQualityTier(uint32_t qualityTier, bool forceUpdate) override;
    void updateCurrentTrackPosition(double positionSeconds) override;
    void stopStreamGeneration() override;

    StreamSettings* streamSettings() override { return streamSettings_.get(); }
    std::shared_ptr<CaptureEngine> captureEngine() const;
    std::shared_ptr<SampleProcessor> sampleProcessor() const override;

    // ---- shared by the pump, the capture engine and the encoders ----
    uint32_t capturedDisplayID() const override { return displayID_.load(); }
    // The user chose another display while mirroring: the next screen capture start takes it.
    void setCapturedDisplayID(uint32_t displayID) { displayID_.store(displayID); }
    int64_t capturedWindowNumber() const override { return windowNumber_.load(); }
    std::string currentDeviceAlias() const override;
    bool isCurrentDeviceCMAF() const override;
    bool isCurrentDeviceHLS() const override { return false; }
    uint64_t durationToSkipFrameInNanoSec(uint64_t startPlaybackTime, uint64_t accumulatedTime, uint32_t fps,
                                          uint32_t maxKeyFrameInterval) override;
    bool isMirroring() const override { return setup_.isMirroring && setup_.isMirroring(); }

    // ---- SampleProcessorSession ----
    // The engine has stored the stream height before the session was built.
    void defineTargetStreamResolution() override {}
    bool hasCaptureEngine() const override { return captureEngine() != nullptr; }
    std::shared_ptr<platform::PixelBuffer> currentWindowScreenshotInYUV(bool nv12) override;
    FrameSize rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder) override;
    EncoderSetup initializeH264EncoderForFrameSize(FrameSize frameSize) override;
    VideoSettings videoSettings() const override { return streamSettings_->videoSettings(); }
    bool hasFfmpegMuxer() const override { return muxerSlot_.ffmpegMuxer() != nullptr; }
    std::shared_ptr<FFmpegMuxerVideoInput> createFfmpegMuxer(const VideoSettings& settings,
                                                             bool delayMuxedStream) override;
    bool hasMpeg2tsEncoder() const override { return mpeg2tsEncoder() != nullptr; }
    void updateMpeg2tsEncoderTimes(uint64_t startPlaybackTime, uint64_t accumulatedTime) override;
    // The live transport stream of a receiver that takes no CMAF; null otherwise.
    std::shared_ptr<MPEG2TSDataProvider> tsDataProvider() const { return tsDataProvider_; }
    platform::Bytes readTSData(uint64_t maxLength) override;
    platform::Bytes readTSDataSegment(double& duration) override;
    bool isSystemAudioEnabled() const override;
    std::shared_ptr<FramePumpSoundStream> createAudioManager(bool silentAudio) override;

    // ---- CaptureEngineHost ----
    void setCapturedWindowNumber(int64_t windowNumber) override { windowNumber_.store(windowNumber); }
    void stopMirroringWithCompletionBlock(std::function<void()> completion) override;

    // ---- MirroringSessionContext ----
    double mirroringDuration() const override;
    std::shared_ptr<MPEG2TSVideoInput> mpeg2tsEncoder() const override;
    void h264EncoderDidFail(const std::string& reason) override;
    FrameSize rawFrameResolutionForCapturedDisplay(bool usingX264Encoder) const override;
    int transportState() const override { return 1; }

private:
    // The sound stream's view of the session (its packager names clash with the encoders').
    class SoundSession final : public AudioManager::Session {
    public:
        explicit SoundSession(std::weak_ptr<MirroringSession> session) : session_(std::move(session)) {}
        std::shared_ptr<AudioChunkSink> ffmpegMuxer() override;
        std::shared_ptr<AudioChunkSink> mpeg2tsEncoder() override;
        std::optional<StreamClock> sampleProcessorClock() override;

    private:
        std::weak_ptr<MirroringSession> session_;
    };

    MirroringSession(MirroringEngine::PipelineSetup setup, Options options);
    std::shared_ptr<CaptureAudioDevices> audioDevices() const;

    MirroringEngine::PipelineSetup setup_;
    Options options_;
    std::atomic<uint32_t> displayID_;
    std::atomic<int64_t> windowNumber_;
    std::atomic<uint64_t> startTime_{0};
    std::atomic<bool> failed_{false};

    // Declared before the slot, whose wait timers run on it.
    platform::SerialQueue timerQueue_{"MirroringSessionTimers"};
    FFmpegMuxerSlot muxerSlot_{timerQueue_};
    std::shared_ptr<SoundSession> soundSession_;
    std::shared_ptr<MPEG2TSDataProvider> tsDataProvider_;  // set once at creation
    std::unique_ptr<StreamSettings> streamSettings_;

    mutable std::mutex mutex_;  // guards the two below
    std::shared_ptr<SampleProcessor> pump_;
    std::shared_ptr<CaptureEngine> captureEngine_;
};

}  // namespace orv
