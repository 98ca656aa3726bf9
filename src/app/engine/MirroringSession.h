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
#include "app/pipeline/CaptureAudioDevices.h"
#include "app/pipeline/CaptureEngine.h"
#include "app/pipeline/FFmpegMuxerSlot.h"
#include "app/pipeline/MPEG2TSDataProvider.h"
#include "app/pipeline/MirroringSessionContext.h"
#include "app/pipeline/SessionConfig.h"
#include "app/pipeline/StreamClock.h"
#include "app/pipeline/StreamSettings.h"
#include "platform/SerialQueue.h"

namespace orv {

class FFmpegMuxer;
class SampleProcessor;

// One mirroring session's stream generation: capture engine -> frame pump -> H.264 encoder
// -> CMAF muxer or MPEG-TS packager, with the sound stream. Built by the mirroring engine at
// a start and torn down at the stop. It settles its SessionConfig once, builds the stages
// from the last to the first and hands each its sink; the stages report up only through the
// session's MirroringSessionContext side (events), and the engine drives it as a
// MirroringPipeline.
class MirroringSession final : public MirroringPipeline,
                               public MirroringSessionContext,
                               public std::enable_shared_from_this<MirroringSession> {
public:
    struct Options {
        // The virtual audio driver manager; null: no sound devices.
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
    platform::Bytes readTSData(uint64_t maxLength) override;
    platform::Bytes readTSDataSegment(double& duration) override;
    void restartTSStream() override;
    void requestKeyFrame() override;
    void setDownstreamBytes(uint64_t bytes) override;
    void noteDownstreamDrop() override;
    void setSamsungNativeQualityTier(uint32_t qualityTier, bool forceUpdate) override;
    void updateCurrentTrackPosition(double positionSeconds) override;
    void stopStreamGeneration() override;

    const SessionConfig& config() const { return config_; }
    StreamSettings* streamSettings() { return streamSettings_.get(); }
    VideoSettings videoSettings() const { return streamSettings_->videoSettings(); }
    std::shared_ptr<CaptureEngine> captureEngine() const;
    std::shared_ptr<SampleProcessor> sampleProcessor() const;
    // The session's CMAF muxer, made with the session; null on the MPEG-TS road.
    std::shared_ptr<FFmpegMuxer> ffmpegMuxer() const { return muxerSlot_.ffmpegMuxer(); }
    // The live transport stream of a receiver that takes no CMAF; null otherwise.
    std::shared_ptr<MPEG2TSDataProvider> tsDataProvider() const { return tsDataProvider_; }

    // Changes the user makes mid-session, pushed down to the stages.
    // Another display: the next screen capture start takes it.
    void setCapturedDisplayID(uint32_t displayID);
    uint32_t capturedDisplayID() const { return displayID_.load(); }
    void setCapturedWindowNumber(int64_t windowNumber);
    int64_t capturedWindowNumber() const { return windowNumber_.load(); }
    // The fill-screen setting: the next screen capture start and window tick take it.
    void setFillScreen(bool fillScreen);
    // The sound setting: a new sound stream replaces the pump's.
    void restartAudio();

    // ---- MirroringSessionContext: what the stages report up ----
    void h264EncoderDidFail(const std::string& reason) override;
    std::shared_ptr<FramePumpEncoder> encoderForFrameSize(FrameSize frameSize) override;
    void streamAspectRatioDidChange(const std::string& ratio) override;
    void capturedWindowDidClose() override;
    void playbackAccelerationMarginDidChange(double seconds) override;
    void playbackURLDidChange(const std::string& url) override;

private:
    class Receiver;
    MirroringSession(MirroringEngine::PipelineSetup setup, Options options);
    void build();
    void settleReceiver();
    std::string receiverAlias() const;
    bool receiverIsCMAF() const;
    // What capture is to produce for a display and fill setting, with the encoder now in use.
    CaptureEngine::Format captureFormat(uint32_t displayID, bool fillScreen) const;
    void streamSettingsDidChange(const VideoSettings& settings);
    std::shared_ptr<CaptureAudioDevices> audioDevices() const;
    std::shared_ptr<AudioChunkSink> soundSink() const;
    void fail();

    MirroringEngine::PipelineSetup setup_;
    Options options_;
    SessionConfig config_;  // settled while the session is built
    std::atomic<bool> building_{false};
    std::atomic<uint32_t> displayID_;
    std::atomic<int64_t> windowNumber_;
    std::atomic<bool> fillScreen_;
    std::atomic<bool> failed_{false};
    // The receiver the engine named when the session was built; null: none.
    std::shared_ptr<OVLRendererDevice> receiver_;

    // Declared before the slot, whose wait timers run on it.
    platform::SerialQueue timerQueue_{"MirroringSessionTimers"};
    FFmpegMuxerSlot muxerSlot_{timerQueue_};
    // Set once while the session is built.
    std::shared_ptr<MPEG2TSDataProvider> tsDataProvider_;
    std::shared_ptr<StreamSettings> streamSettings_;
    std::shared_ptr<StreamClock> streamClock_ = std::make_shared<StreamClock>();

    mutable std::mutex mutex_;  // guards the two below
    std::shared_ptr<SampleProcessor> pump_;
    std::shared_ptr<CaptureEngine> captureEngine_;
};

}  // namespace orv
