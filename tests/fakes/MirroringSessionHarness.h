#pragma once

// Plays the mirroring engine's part for one session so that the real pipeline classes run
// together: capture engine -> frame pump -> stream settings and H.264 encoder -> CMAF
// muxer, with the sound stream, pulled through the muxer slot as the HTTP server pulls.
// Header-only so that bench/ can use it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/pipeline/AudioManager.h"
#include "app/pipeline/CaptureAudioDevices.h"
#include "app/pipeline/CaptureEngine.h"
#include "app/pipeline/CaptureEngineHost.h"
#include "app/pipeline/FFmpegMuxer.h"
#include "app/pipeline/FFmpegMuxerSlot.h"
#include "app/pipeline/MirroringSessionContext.h"
#include "app/pipeline/SampleProcessor.h"
#include "app/pipeline/SampleProcessorSession.h"
#include "app/pipeline/StreamSettings.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace orv::fakes {

class MirroringSessionHarness final : public SampleProcessorSession,
                                      public CaptureEngineHost,
                                      public MirroringSessionContext,
                                      public std::enable_shared_from_this<MirroringSessionHarness> {
public:
    struct Options {
        std::string alias = "CAST";
        bool cmaf = true;
        uint32_t displayID = 0;
        int64_t windowNumber = -1;
        // Null: sound off, the stream carries a silent sound track.
        std::shared_ptr<CaptureAudioDevices> audioDevices;
        // Empty: hardware first, as in the application.
        StreamSettings::EncoderFactory encoderFactory;
        std::string xDisplayName;  // empty: $DISPLAY
        std::string pulseServer;   // empty: $PULSE_SERVER
    };

    // An encoder factory that never finds a hardware encoder: the software encoder runs.
    static StreamSettings::EncoderFactory softwareEncoderOnly() {
        return [](bool useVideoToolbox, bool, const VideoSettings& settings,
                  std::weak_ptr<MirroringSessionContext> context) -> std::shared_ptr<H264Encoder> {
            if (useVideoToolbox) return nullptr;
            return H264Encoder::createEncoderWithVideoToolbox(false, false, settings, std::move(context));
        };
    }

    static std::shared_ptr<MirroringSessionHarness> create(Options options) {
        std::shared_ptr<MirroringSessionHarness> harness(new MirroringSessionHarness(std::move(options)));
        harness->soundSession_ = std::make_shared<SoundSession>(harness);
        harness->streamSettings_ = std::make_unique<StreamSettings>(harness, platform::Clock::system(),
                                                                    harness->options_.encoderFactory);
        return harness;
    }

    ~MirroringSessionHarness() override { stop(); }

    // The engine's preparation and start: frame pump (settings, encoder and sound stream
    // ready), capture engine, capture. Answers the capture engine's result (1 screen, 2
    // sound failed; the engine ends the session with 106 or 107).
    int start() {
        // Both call back into the session: no lock held meanwhile.
        auto pump = SampleProcessor::create(shared_from_this());
        auto engine = CaptureEngine::create(
            weak_from_this(), options_.audioDevices,
            CaptureEngine::Options{options_.xDisplayName, options_.pulseServer, nullptr});
        {
            std::lock_guard lock(mutex_);
            pump_ = pump;
            captureEngine_ = engine;
        }
        startTime_ = platform::Clock::system().nowNanos();
        return engine->startCapture();
    }

    // The receiver's pull: the first one starts the frame pump, as in the engine.
    void readCMAFFragments(CMAFFragmentBlock block, std::chrono::milliseconds maxWait) {
        if (auto pump = sampleProcessor()) pump->setIsDeliveringMediaData(true);
        muxerSlot_.readCMAFFragments(std::move(block), maxWait);
    }

    // One pull, waited for: the fragment, or nothing when the pull ended otherwise.
    std::optional<CMAFFragment> pullFragment(std::chrono::milliseconds maxWait = std::chrono::seconds(10)) {
        struct Answer {
            std::mutex mutex;
            std::condition_variable done;
            bool answered = false;
            CMAFPullStatus status = CMAFPullStatus::TimedOut;
            CMAFFragment fragment;
        };
        auto answer = std::make_shared<Answer>();
        readCMAFFragments(
            [answer](CMAFPullStatus status, CMAFFragment fragment) {
                std::lock_guard lock(answer->mutex);
                answer->status = status;
                answer->fragment = std::move(fragment);
                answer->answered = true;
                answer->done.notify_all();
            },
            maxWait);
        std::unique_lock lock(answer->mutex);
        if (!answer->done.wait_for(lock, maxWait + std::chrono::seconds(1), [&] { return answer->answered; }))
            return std::nullopt;
        lastPullStatus_ = answer->status;
        if (answer->status != CMAFPullStatus::Fragment) return std::nullopt;
        return std::move(answer->fragment);
    }

    // The end of stream generation: capture, frame pump, muxer. Breaks the pump's hold on
    // the session.
    void stop() {
        std::shared_ptr<SampleProcessor> pump;
        std::shared_ptr<CaptureEngine> captureEngine;
        {
            std::lock_guard lock(mutex_);
            pump = std::move(pump_);
            captureEngine = std::move(captureEngine_);
        }
        if (captureEngine) captureEngine->stopCapture();
        if (pump) pump->stopOperation();
        if (auto muxer = muxerSlot_.ffmpegMuxer()) muxer->finilizeFile();
        if (streamSettings_) streamSettings_->setH264Encoder(nullptr);
    }

    StreamSettings& streamSettings() { return *streamSettings_; }
    std::shared_ptr<CaptureEngine> captureEngine() const {
        std::lock_guard lock(mutex_);
        return captureEngine_;
    }
    CMAFPullStatus lastPullStatus() const { return lastPullStatus_; }
    std::vector<std::string> encoderFailures() const {
        std::lock_guard lock(mutex_);
        return encoderFailures_;
    }
    int stopRequests() const { return stopRequests_; }

    // ---- shared by the pump, the capture engine and the encoders -------------------
    uint32_t capturedDisplayID() const override { return options_.displayID; }
    int64_t capturedWindowNumber() const override { return windowNumber_; }
    std::string currentDeviceAlias() const override { return options_.alias; }
    bool isCurrentDeviceCMAF() const override { return options_.cmaf; }
    bool isCurrentDeviceHLS() const override { return false; }

    // ---- SampleProcessorSession ------------------------------------------------------
    // The stream height stays as the settings say ("videoStreamHeight").
    void defineTargetStreamResolution() override {}
    bool hasCaptureEngine() const override { return captureEngine() != nullptr; }
    std::shared_ptr<platform::PixelBuffer> currentWindowScreenshotInYUV(bool nv12) override {
        auto engine = captureEngine();
        return engine ? engine->currentWindowScreenshotInYUV(nv12) : nullptr;
    }
    FrameSize rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder) override {
        return CaptureEngine::rawFrameResolutionForDisplay(displayID, usingX264Encoder);
    }
    EncoderSetup initializeH264EncoderForFrameSize(FrameSize frameSize) override {
        streamSettings_->initializeH264EncoderForFrameSize(frameSize);
        return {streamSettings_->videoSettings(), streamSettings_->h264Encoder()};
    }
    bool hasFfmpegMuxer() const override { return muxerSlot_.ffmpegMuxer() != nullptr; }
    void createFfmpegMuxer(const VideoSettings& settings, bool delayMuxedStream) override {
        const CMAFFragmentLimits limits = streamSettings_->cmafFragmentLimitsForCurrentDevice();
        muxerSlot_.setFfmpegMuxer(FFmpegMuxer::create(int(settings.width), int(settings.height),
                                                      delayMuxedStream, limits.maxFragmentDurationInMiliSec,
                                                      limits.minFragmentDurationInMiliSec));
    }
    bool hasMpeg2tsEncoder() const override { return false; }
    bool isSystemAudioEnabled() const override {
        return options_.audioDevices && options_.audioDevices->isSystemAudioEnabled();
    }
    std::shared_ptr<FramePumpSoundStream> createAudioManager(bool silentAudio) override {
        return AudioManager::initWithSilentAudio(silentAudio, soundSession_);
    }

    // ---- CaptureEngineHost -----------------------------------------------------------
    void setCapturedWindowNumber(int64_t windowNumber) override { windowNumber_ = windowNumber; }
    std::shared_ptr<SampleProcessor> sampleProcessor() const override {
        std::lock_guard lock(mutex_);
        return pump_;
    }
    // The engine would stop the session; here the request is counted and the source goes
    // back to the whole display, which the test checks.
    void stopMirroringWithCompletionBlock(std::function<void()> completion) override {
        ++stopRequests_;
        if (completion) completion();
    }

    // ---- MirroringSessionContext -------------------------------------------------------
    double mirroringDuration() const override {
        return startTime_ ? double(platform::Clock::system().nowNanos() - startTime_) / 1e9 : 0.0;
    }
    bool hasFramePump() const override { return sampleProcessor() != nullptr; }
    std::shared_ptr<FFmpegMuxerVideoInput> ffmpegMuxer() const override { return muxerSlot_.ffmpegMuxer(); }
    std::shared_ptr<MPEG2TSVideoInput> mpeg2tsEncoder() const override { return nullptr; }
    void h264EncoderDidFail(const std::string& reason) override {
        std::lock_guard lock(mutex_);
        encoderFailures_.push_back(reason);
    }
    uint64_t startPlaybackTime() const override {
        auto pump = sampleProcessor();
        return pump ? pump->startPlaybackTime() : 0;
    }
    uint64_t playbackAccelerationAccumulatedTime() const override {
        auto pump = sampleProcessor();
        return pump ? pump->playbackAccelerationAccumulatedTime() : 0;
    }
    FrameSize rawFrameResolutionForCapturedDisplay(bool usingX264Encoder) const override {
        return CaptureEngine::rawFrameResolutionForDisplay(options_.displayID, usingX264Encoder);
    }
    int transportState() const override { return 1; }  // playing

private:
    // The sound stream's view of the session (its packager names clash with the encoders').
    class SoundSession final : public AudioManager::Session {
    public:
        explicit SoundSession(std::weak_ptr<MirroringSessionHarness> harness)
            : harness_(std::move(harness)) {}
        std::shared_ptr<AudioChunkSink> ffmpegMuxer() override {
            auto harness = harness_.lock();
            return harness ? harness->muxerSlot_.ffmpegMuxer() : nullptr;
        }
        std::shared_ptr<AudioChunkSink> mpeg2tsEncoder() override { return nullptr; }
        std::optional<StreamClock> sampleProcessorClock() override {
            auto harness = harness_.lock();
            auto pump = harness ? harness->sampleProcessor() : nullptr;
            if (!pump) return std::nullopt;
            return StreamClock{pump->startPlaybackTime(), pump->playbackAccelerationAccumulatedTime()};
        }

    private:
        std::weak_ptr<MirroringSessionHarness> harness_;
    };

    explicit MirroringSessionHarness(Options options)
        : options_(std::move(options)), windowNumber_(options_.windowNumber) {}

    Options options_;
    std::atomic<int64_t> windowNumber_;
    std::atomic<int> stopRequests_{0};
    std::atomic<uint64_t> startTime_{0};
    CMAFPullStatus lastPullStatus_ = CMAFPullStatus::Fragment;

    // Declared before the slot, whose wait timers run on it.
    platform::SerialQueue timerQueue_{"MirroringSessionHarnessTimers"};
    FFmpegMuxerSlot muxerSlot_{timerQueue_};
    std::shared_ptr<SoundSession> soundSession_;
    std::unique_ptr<StreamSettings> streamSettings_;

    mutable std::mutex mutex_;
    std::shared_ptr<SampleProcessor> pump_;
    std::shared_ptr<CaptureEngine> captureEngine_;
    std::vector<std::string> encoderFailures_;
};

}  // namespace orv::fakes
