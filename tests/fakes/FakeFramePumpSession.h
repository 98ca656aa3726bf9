#pragma once

// The frame pump's neighbours as recorders: encoder, sound stream and the session around
// the pump (engine, receiver manager, stream settings, packagers).

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/pipeline/FramePumpEncoder.h"
#include "app/pipeline/FramePumpSoundStream.h"
#include "app/pipeline/SampleProcessorSession.h"
#include "app/pipeline/StreamSettings.h"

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

// The session around the pump: engine, receiver manager, settings and packagers.
class FakeSession : public SampleProcessorSession {
public:
    // Answers of the capture engine's class method in tests that run a real X server.
    std::function<FrameSize(uint32_t, bool)> rawFrameResolution;
    std::function<std::shared_ptr<PixelBuffer>(bool)> windowScreenshot;

    void defineTargetStreamResolution() override { ++targetResolutionDefined; }
    uint32_t capturedDisplayID() const override { return 7; }
    int64_t capturedWindowNumber() const override { return windowNumber; }
    bool hasCaptureEngine() const override { return true; }
    std::shared_ptr<PixelBuffer> currentWindowScreenshotInYUV(bool nv12) override {
        screenshotRequests.push_back(nv12);
        if (windowScreenshot) return windowScreenshot(nv12);
        return PixelBuffer::create(PixelFormat::kNV12FullRange, 1920, 1080);
    }
    FrameSize rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264) override {
        rawRequests.push_back({displayID, usingX264});
        if (rawFrameResolution) return rawFrameResolution(displayID, usingX264);
        return {1920, 1080};
    }
    std::string currentDeviceAlias() const override { return alias; }
    bool isCurrentDeviceCMAF() const override { return cmaf; }
    bool isCurrentDeviceHLS() const override { return hls; }
    EncoderSetup initializeH264EncoderForFrameSize(FrameSize size) override {
        encoderRequests.push_back(size);
        settings = VideoSettings{uint32_t(size.width), uint32_t(size.height), framesPerSecond, 0};
        auto encoder = std::make_shared<FakeEncoder>(settings, x264Encoder, !x264Encoder);
        encoders.push_back(encoder);
        return {encoder};
    }
    VideoSettings videoSettings() const override { return stream ? stream->videoSettings() : settings; }
    StreamSettings* streamSettings() override { return stream.get(); }
    bool isMirroring() const override { return mirroring; }
    uint64_t durationToSkipFrameInNanoSec(uint64_t start, uint64_t skipped, uint32_t fps,
                                          uint32_t keyFrameInterval) override {
        skipRequests.push_back({start, skipped, fps, keyFrameInterval});
        return receiverSkip;
    }
    bool hasFfmpegMuxer() const override { return !muxerDelayedFlags.empty(); }
    std::shared_ptr<FFmpegMuxerVideoInput> createFfmpegMuxer(const VideoSettings& settings,
                                                             bool delayed) override {
        muxerDelayedFlags.push_back(delayed);
        muxerSettings = settings;
        return muxer;
    }
    bool hasMpeg2tsEncoder() const override { return tsPackager; }
    std::shared_ptr<MPEG2TSVideoInput> mpeg2tsEncoder() const override { return tsInput; }
    void updateMpeg2tsEncoderTimes(uint64_t start, uint64_t skipped) override {
        tsTimes.push_back({start, skipped});
    }
    bool isSystemAudioEnabled() const override { return systemAudio; }
    std::shared_ptr<FramePumpSoundStream> createAudioManager(bool silent) override {
        sounds.push_back(std::make_shared<FakeSound>(silent));
        return sounds.back();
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
    VideoSettings settings;  // the stream settings the pump reads while there is no `stream`
    // Real stream settings for the tiers and the margin; the pump then reads their settings.
    std::unique_ptr<StreamSettings> stream;
    std::shared_ptr<MPEG2TSVideoInput> tsInput;
    bool mirroring = true;
    struct SkipRequest {
        uint64_t start, skipped;
        uint32_t fps, keyFrameInterval;
    };
    std::vector<SkipRequest> skipRequests;
    uint64_t receiverSkip = 0;
    int targetResolutionDefined = 0;
    std::vector<std::pair<uint32_t, bool>> rawRequests;
    std::vector<FrameSize> encoderRequests;
    std::vector<std::shared_ptr<FakeEncoder>> encoders;
    std::vector<bool> muxerDelayedFlags;
    VideoSettings muxerSettings;
    std::shared_ptr<FFmpegMuxerVideoInput> muxer;  // what createFfmpegMuxer answers
    std::vector<std::pair<uint64_t, uint64_t>> tsTimes;
    std::vector<bool> screenshotRequests;
    std::vector<std::shared_ptr<FakeSound>> sounds;
};

}  // namespace orv::fakes
