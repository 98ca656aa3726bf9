#pragma once

// The frame pump's neighbours as recorders: encoder, sound stream, packagers and the session
// around the pump, which builds it and listens to it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/pipeline/FramePumpEncoder.h"
#include "app/pipeline/FramePumpSoundStream.h"
#include "app/pipeline/MPEG2TSVideoInput.h"
#include "app/pipeline/MirroringSessionContext.h"
#include "app/pipeline/SampleProcessor.h"
#include "app/pipeline/StreamReceiver.h"
#include "app/pipeline/StreamSettings.h"
#include "app/pipeline/WindowFrameSource.h"

namespace orv::fakes {

using platform::PixelBuffer;
using platform::PixelFormat;

class FakeEncoder : public FramePumpEncoder {
public:
    struct Call {
        uint64_t captureTime;
        bool newSegment;
        const PixelBuffer* frame;
        int width = 0;
        int height = 0;
        uint64_t pts = 0;
    };
    FakeEncoder(VideoSettings settings, bool x264, bool hw) : settings_(settings), x264_(x264), hw_(hw) {}
    bool isX264Encoder() const override { return x264_; }
    bool isHWAccelerated() const override { return hw_; }
    uint32_t streamWidth() const override { return settings_.width; }
    uint32_t streamHeight() const override { return settings_.height; }
    uint32_t maxKeyFrameInterval() const override { return settings_.maxKeyFrameInterval; }
    void setOutputs(std::shared_ptr<FFmpegMuxerVideoInput> muxer,
                    std::shared_ptr<MPEG2TSVideoInput> tsPackager) override {
        outputs.push_back({std::move(muxer), std::move(tsPackager)});
    }
    void encodeFrameWithPixelBuffer(std::shared_ptr<const PixelBuffer> frame, uint64_t captureTime, uint64_t pts,
                                    bool isNewHLSSegment) override {
        calls.push_back({captureTime, isNewHLSSegment, frame.get(), frame ? frame->width() : 0,
                         frame ? frame->height() : 0, pts});
    }
    void stopOperation() override {
        stopped = true;
        callsAtStop = calls.size();
    }

    std::vector<Call> calls;
    size_t callsAtStop = 0;
    std::vector<std::pair<std::shared_ptr<FFmpegMuxerVideoInput>, std::shared_ptr<MPEG2TSVideoInput>>> outputs;
    bool stopped = false;

private:
    VideoSettings settings_;
    bool x264_;
    bool hw_;
};

class FakeSound : public FramePumpSoundStream {
public:
    explicit FakeSound(bool silent) : silent(silent) {}
    void startAudioAtTime(uint64_t t) override { starts.push_back(t); }
    void deliverAudioSample(const platform::AudioSampleBuffer&) override { ++samples; }
    void stopOperation() override { stopped = true; }
    void skipAudioFromTime(uint64_t start, uint64_t end) override { skips.push_back({start, end}); }
    bool silent;
    std::vector<std::pair<uint64_t, uint64_t>> skips;
    std::vector<uint64_t> starts;
    std::atomic<int> samples{0};
    bool stopped = false;
};

// Records the stream clock the pump hands the MPEG-TS packager and passes everything else on
// to the test's own packager, if there is one.
class ClockRecordingTSPackager : public MPEG2TSVideoInput {
public:
    ClockRecordingTSPackager(std::shared_ptr<MPEG2TSVideoInput> inner,
                             std::vector<std::pair<uint64_t, uint64_t>>& times)
        : inner_(std::move(inner)), times_(times) {}
    bool hasFrameManager() const override { return inner_ && inner_->hasFrameManager(); }
    void pushVideoFrame(std::vector<uint8_t> unit, uint64_t captureTime, uint64_t pts, bool newSegment) override {
        if (inner_) inner_->pushVideoFrame(std::move(unit), captureTime, pts, newSegment);
    }
    void packetizeAvailableData(uint64_t maxPackets) override {
        if (inner_) inner_->packetizeAvailableData(maxPackets);
    }
    uint64_t bufferedBytes() const override { return inner_ ? inner_->bufferedBytes() : 0; }
    uint64_t earliestBufferedCaptureTime() const override {
        return inner_ ? inner_->earliestBufferedCaptureTime() : 0;
    }
    uint64_t lastDownstreamDropTime() const override { return inner_ ? inner_->lastDownstreamDropTime() : 0; }
    void setStreamClock(uint64_t start, uint64_t skipped) override {
        times_.push_back({start, skipped});
        if (inner_) inner_->setStreamClock(start, skipped);
    }

private:
    std::shared_ptr<MPEG2TSVideoInput> inner_;
    std::vector<std::pair<uint64_t, uint64_t>>& times_;
};

// The session around the pump: it makes the pump's stages as the real session would, from
// the fields below, and is the pump's upstream listener, counting every call made to it.
class FakeSession : public MirroringSessionContext,
                    public StreamReceiver,
                    public WindowFrameSource,
                    public std::enable_shared_from_this<FakeSession> {
public:
    std::function<std::shared_ptr<PixelBuffer>(bool)> windowScreenshot;

    // The pump as a session builds it: an encoder for the display's size, the packager of
    // the receiver's road, a sound stream, the settings; this fake as its listener and its
    // window source.
    std::shared_ptr<SampleProcessor> makePump(platform::Clock& clock = platform::Clock::system(),
                                              SampleProcessor::QueueFactory queueFactory = {}) {
        SessionConfig config = SessionConfig::forReceiver(alias, cmaf, hls);
        config.displayID = 7;
        config.windowNumber = windowNumber;
        config.systemAudio = systemAudio;
        SampleProcessor::Stages stages;
        stages.encoder = makeEncoder(rawFrameSize);
        stages.muxer = muxer;
        if (tsPackager || tsInput) stages.tsPackager = std::make_shared<ClockRecordingTSPackager>(tsInput, tsTimes);
        sounds.push_back(std::make_shared<FakeSound>(!systemAudio));
        stages.sound = sounds.back();
        stages.streamSettings = stream;
        stages.videoSettings = stream ? stream->videoSettings() : settings;
        stages.receiver = shared_from_this();
        auto pump = SampleProcessor::create(config, std::move(stages), weak_from_this(), clock, std::move(queueFactory));
        pump->setWindowFrameSource(weak_from_this());
        pump_ = pump;
        if (stream) {
            stream->setChangeListener([weak = std::weak_ptr<SampleProcessor>(pump)](const VideoSettings& s) {
                if (auto p = weak.lock()) p->streamSettingsDidChange(s);
            });
        }
        return pump;
    }

    // ---- the upstream listener and the receiver; every call counts ----
    void h264EncoderDidFail(const std::string&) override { count(); }
    // As the session's stream settings do, the settings made for the new encoder are pushed
    // to the pump.
    std::shared_ptr<FramePumpEncoder> encoderForFrameSize(FrameSize size) override {
        count();
        auto encoder = makeEncoder(size);
        if (auto pump = pump_.lock()) pump->streamSettingsDidChange(stream ? stream->videoSettings() : settings);
        return encoder;
    }
    void streamAspectRatioDidChange(const std::string& ratio) override {
        count();
        aspectRatios.push_back(ratio);
    }
    bool isPlaying() const override { return count(), mirroring; }
    uint64_t durationToSkipFrameInNanoSec(uint64_t start, uint64_t skipped, uint32_t fps,
                                          uint32_t keyFrameInterval) override {
        count();
        skipRequests.push_back({start, skipped, fps, keyFrameInterval});
        return receiverSkip;
    }
    void capturedWindowDidClose() override { count(); }

    // The window source (the capture engine's part): not the session, not counted.
    std::shared_ptr<PixelBuffer> currentWindowScreenshotInYUV(bool nv12, const VideoSettings&) override {
        screenshotRequests.push_back(nv12);
        if (windowScreenshot) return windowScreenshot(nv12);
        return PixelBuffer::create(PixelFormat::kNV12FullRange, 1920, 1080);
    }

    FakeEncoder& encoder() { return *encoders.back(); }

    std::string alias = "CAST";
    bool cmaf = true;
    bool hls = false;
    bool tsPackager = false;
    bool x264Encoder = true;  // the encoders made: software, else hardware
    bool systemAudio = false;
    int64_t windowNumber = -1;
    uint32_t framesPerSecond = 30;
    uint32_t maxKeyFrameInterval = 0;
    FrameSize rawFrameSize{1920, 1080};  // the frame size the first encoder is made for
    VideoSettings settings;  // the settings the pump starts with while there is no `stream`
    // Real stream settings for the tiers and the margin; the pump then starts with theirs.
    std::shared_ptr<StreamSettings> stream;
    std::shared_ptr<MPEG2TSVideoInput> tsInput;
    bool mirroring = true;
    struct SkipRequest {
        uint64_t start, skipped;
        uint32_t fps, keyFrameInterval;
    };
    std::vector<SkipRequest> skipRequests;
    uint64_t receiverSkip = 0;
    std::vector<FrameSize> encoderRequests;
    std::vector<std::shared_ptr<FakeEncoder>> encoders;
    std::shared_ptr<FFmpegMuxerVideoInput> muxer;  // the CMAF road's packager
    std::vector<std::pair<uint64_t, uint64_t>> tsTimes;
    std::vector<bool> screenshotRequests;
    std::vector<std::shared_ptr<FakeSound>> sounds;
    std::vector<std::string> aspectRatios;
    mutable std::atomic<int> upcalls{0};

private:
    void count() const { ++upcalls; }
    std::weak_ptr<SampleProcessor> pump_;
    std::shared_ptr<FakeEncoder> makeEncoder(FrameSize size) {
        encoderRequests.push_back(size);
        VideoSettings made{uint32_t(size.width), uint32_t(size.height), framesPerSecond, maxKeyFrameInterval};
        if (stream) {
            made.framesPerSecond = stream->videoSettings().framesPerSecond;
            made.maxKeyFrameInterval = stream->videoSettings().maxKeyFrameInterval;
        } else {
            settings = made;
        }
        auto encoder = std::make_shared<FakeEncoder>(made, x264Encoder, !x264Encoder);
        encoders.push_back(encoder);
        return encoder;
    }
};

}  // namespace orv::fakes
