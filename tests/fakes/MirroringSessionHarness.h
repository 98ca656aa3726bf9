#pragma once

// Runs the application's own session pipeline (MirroringSession) without the mirroring
// engine around it: capture engine -> frame pump -> stream settings and H.264 encoder ->
// CMAF muxer, with the sound stream, pulled through the muxer slot as the HTTP server pulls.
// Header-only so that bench/ can use it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "app/pipeline/CaptureEngine.h"
#include "app/pipeline/SampleProcessor.h"
#include "fakes/WaitUntil.h"

namespace orv::fakes {

class MirroringSessionHarness final : public std::enable_shared_from_this<MirroringSessionHarness> {
public:
    struct Options {
        std::string alias = "CAST";
        bool cmaf = true;
        uint32_t displayID = 0;
        int64_t windowNumber = -1;
        uint32_t streamHeight = 1080;  // as the engine settles it
        // Null: sound off, the stream carries a silent sound track.
        std::shared_ptr<CaptureAudioDevices> audioDevices;
        // Empty: hardware first, as in the application.
        StreamSettings::EncoderFactory encoderFactory;
        std::string xDisplayName;  // empty: $DISPLAY
        std::string pulseServer;   // empty: $PULSE_SERVER
    };

    // Sound off unless the test gives its own devices.
    class NoSound final : public CaptureAudioDevices {
    public:
        bool isSystemAudioEnabled() override { return false; }
        bool isInstalledAudioDriverVersion(int, int) override { return false; }
        bool configureSystemAudioOutputDevice() override { return false; }
        void restoreSystemAudioOutputDevice() override {}
        std::optional<AudioCaptureDevice> currentAVCaptureDevice() override { return std::nullopt; }
    };

    // An encoder factory that never finds a hardware encoder: the software encoder runs.
    static StreamSettings::EncoderFactory softwareEncoderOnly() {
        return [](bool useVideoToolbox, bool, const VideoSettings& settings,
                  const H264EncoderContext& context) -> std::shared_ptr<H264Encoder> {
            if (useVideoToolbox) return nullptr;
            return H264Encoder::createEncoderWithVideoToolbox(false, false, settings, context);
        };
    }

    // The session encoder, run in software: capture keeps the display's shape, as on the
    // hardware road.
    static StreamSettings::EncoderFactory sessionEncoderInSoftware() {
        return [](bool, bool, const VideoSettings& settings,
                  const H264EncoderContext& context) -> std::shared_ptr<H264Encoder> {
            return H264Encoder::createEncoderWithVideoToolbox(true, false, settings, context);
        };
    }

    // The engine's pipeline for a test: a real session with the given encoder, without sound
    // unless `audioDevices` is given (null: none).
    static std::function<std::shared_ptr<MirroringPipeline>(const MirroringEngine::PipelineSetup&)> sessionPipeline(
        StreamSettings::EncoderFactory encoderFactory,
        std::shared_ptr<CaptureAudioDevices> audioDevices = std::make_shared<NoSound>()) {
        return [encoderFactory = std::move(encoderFactory), audioDevices = std::move(audioDevices)](
                   const MirroringEngine::PipelineSetup& setup) -> std::shared_ptr<MirroringPipeline> {
            MirroringSession::Options options;
            options.audioDevices = audioDevices;
            options.encoderFactory = encoderFactory;
            return MirroringSession::create(setup, options);
        };
    }

    static std::shared_ptr<MirroringSessionHarness> create(Options options) {
        return std::shared_ptr<MirroringSessionHarness>(new MirroringSessionHarness(std::move(options)));
    }

    ~MirroringSessionHarness() { stop(); }

    // The engine's preparation and start: the session (frame pump with settings, encoder
    // and sound stream ready; capture engine), then capture. Answers the capture engine's
    // result (1 screen, 2 sound failed; the engine ends the session with 106 or 107).
    int start() {
        std::weak_ptr<MirroringSessionHarness> weak = weak_from_this();
        MirroringEngine::PipelineSetup setup;
        setup.displayID = options_.displayID;
        setup.windowNumber = options_.windowNumber;
        setup.streamHeight = options_.streamHeight;
        setup.currentDeviceAlias = [alias = options_.alias] { return alias; };
        setup.isCurrentDeviceCMAF = [cmaf = options_.cmaf] { return cmaf; };
        setup.fail = [weak](MirroringEngineErrorCode code) {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex_);
                self->failures_.push_back(int(code));
            }
        };
        // The engine would stop the session and mirror the display again.
        setup.windowLost = [weak] {
            auto self = weak.lock();
            if (!self) return;
            ++self->stopRequests_;
            if (auto session = self->session()) session->setCapturedWindowNumber(-1);
        };
        MirroringSession::Options sessionOptions;
        sessionOptions.audioDevices = options_.audioDevices ? options_.audioDevices : std::make_shared<NoSound>();
        sessionOptions.encoderFactory = options_.encoderFactory;
        sessionOptions.xDisplayName = options_.xDisplayName;
        sessionOptions.pulseServer = options_.pulseServer;
        sessionOptions.muxerWait = kPatience;
        auto session = MirroringSession::create(std::move(setup), std::move(sessionOptions));
        {
            std::lock_guard lock(mutex_);
            session_ = session;
        }
        return session->startCapture();
    }

    // The receiver's pull: the first one starts the frame pump, as in the engine.
    void readCMAFFragments(CMAFFragmentBlock block) {
        auto session = this->session();
        if (!session) {
            block(CMAFPullStatus::Finished, {});
            return;
        }
        session->setIsDeliveringMediaData(true);
        session->readCMAFFragments(std::move(block));
    }

    // One pull, waited for: the fragment, or nothing when the pull ended otherwise.
    std::optional<CMAFFragment> pullFragment(std::chrono::milliseconds maxWait = kPatience) {
        struct Answer {
            std::mutex mutex;
            std::condition_variable done;
            bool answered = false;
            CMAFPullStatus status = CMAFPullStatus::TimedOut;
            CMAFFragment fragment;
        };
        auto answer = std::make_shared<Answer>();
        readCMAFFragments([answer](CMAFPullStatus status, CMAFFragment fragment) {
            std::lock_guard lock(answer->mutex);
            answer->status = status;
            answer->fragment = std::move(fragment);
            answer->answered = true;
            answer->done.notify_all();
        });
        std::unique_lock lock(answer->mutex);
        if (!answer->done.wait_for(lock, maxWait + std::chrono::seconds(1), [&] { return answer->answered; }))
            return std::nullopt;
        lastPullStatus_ = answer->status;
        if (answer->status != CMAFPullStatus::Fragment) return std::nullopt;
        return std::move(answer->fragment);
    }

    // The end of stream generation: capture, frame pump, muxer (which sends what it holds).
    // Pulls go on receiving the kept fragments, then Finished.
    void stop() {
        if (auto session = this->session()) session->stopStreamGeneration();
    }

    StreamSettings& streamSettings() { return *session()->streamSettings(); }
    std::shared_ptr<MirroringSession> session() const {
        std::lock_guard lock(mutex_);
        return session_;
    }
    std::shared_ptr<CaptureEngine> captureEngine() const {
        auto session = this->session();
        return session ? session->captureEngine() : nullptr;
    }
    std::shared_ptr<SampleProcessor> sampleProcessor() const {
        auto session = this->session();
        return session ? session->sampleProcessor() : nullptr;
    }
    int64_t capturedWindowNumber() const {
        auto session = this->session();
        return session ? session->capturedWindowNumber() : options_.windowNumber;
    }
    CMAFPullStatus lastPullStatus() const { return lastPullStatus_; }
    // Error codes the session reported (an encoder that could not be opened).
    std::vector<int> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    int stopRequests() const { return stopRequests_; }

private:
    explicit MirroringSessionHarness(Options options) : options_(std::move(options)) {}

    Options options_;
    std::atomic<int> stopRequests_{0};
    std::atomic<CMAFPullStatus> lastPullStatus_{CMAFPullStatus::Fragment};

    mutable std::mutex mutex_;
    std::shared_ptr<MirroringSession> session_;
    std::vector<int> failures_;
};

}  // namespace orv::fakes
