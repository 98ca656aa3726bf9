/*
 * Stands in for the receiver side of the video pipeline so encoder behaviour can be checked end to
 * end. `FakeMirroringSession` builds the session config and encoder context from plain fields. Its
 * `encode` wires the encoder to a `RecordingMuxer` and/or `RecordingTSPackager`, which keep every
 * frame they are pushed. Tests draw input with `SyntheticNV12Frame`, decode the recorded bytes
 * back with `TestH264Decoder` or list their NAL types with `nalTypes`, and check messages with
 * `LogWatch`, created before the action it watches.
 */
#pragma once

// Shared helpers of the pipeline tests: a mirroring session the encoders and the stream
// settings talk to, recording packager inputs, synthetic NV12 frames, an FFmpeg decoder and
// a view of the log.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "OVLCommon/OVLLogger.h"
#include "app/pipeline/FramePumpEncoder.h"
#include "app/pipeline/H264SampleBuffer.h"
#include "app/pipeline/H264Encoder.h"
#include "app/pipeline/MirroringSessionContext.h"
#include "app/pipeline/SessionConfig.h"
#include "platform/Clock.h"
#include "platform/PixelBuffer.h"

namespace orv::fakes {

// One call of the five-argument `pushVideoFrame`, with its arguments kept as received.
struct MuxedFrame {
    std::vector<uint8_t> bytes;
    uint64_t captureTimeNSec;
    uint64_t ptsNSec;
    std::vector<uint8_t> extradata;
    bool isKeyframe;
};

// The two `pushVideoFrame` overloads record into separate lists, `samples` and `frames`.
// `forceKeyFrame` is a plain field, so a test can set it and then see whether the encoder cleared
// it.
class RecordingMuxer : public FFmpegMuxerVideoInput {
public:
    bool forceKeyFrameOnce() const override { return forceKeyFrame; }
    void setForceKeyFrameOnce(bool force) override { forceKeyFrame = force; }
    void pushVideoFrame(const H264SampleBuffer& sample) override { samples.push_back(sample); }
    void pushVideoFrame(std::vector<uint8_t> bytes, uint64_t captureTimeNSec, uint64_t ptsNSec,
                        std::vector<uint8_t> extradata, bool isKeyframe) override {
        frames.push_back({std::move(bytes), captureTimeNSec, ptsNSec, std::move(extradata), isKeyframe});
    }

    bool forceKeyFrame = false;
    std::vector<MuxedFrame> frames;
    std::vector<H264SampleBuffer> samples;
};

struct TSAccessUnit {
    std::vector<uint8_t> bytes;
    uint64_t captureTimeNSec;
    uint64_t ptsNSec;
    bool isNewSegment;
};

// The backlog getters return fields that the test sets, so congestion or downstream drops can be
// simulated without real packetizing.
class RecordingTSPackager : public MPEG2TSVideoInput {
public:
    bool hasFrameManager() const override { return frameManager; }
    void pushVideoFrame(std::vector<uint8_t> accessUnit, uint64_t captureTimeNSec, uint64_t ptsNSec,
                        bool isNewSegment) override {
        units.push_back({std::move(accessUnit), captureTimeNSec, ptsNSec, isNewSegment});
    }
    void packetizeAvailableData(uint64_t maxPackets) override {
        // Any limit other than 0 fails the test, but the call is still counted.
        EXPECT_EQ(maxPackets, 0u);
        ++packetizeCalls;
    }
    uint64_t bufferedBytes() const override { return backlogBytes; }
    uint64_t earliestBufferedCaptureTime() const override { return oldestCaptureTime; }
    uint64_t lastDownstreamDropTime() const override { return downstreamDropTime; }

    bool frameManager = true;
    uint64_t downstreamDropTime = 0;
    uint64_t backlogBytes = 0;
    uint64_t oldestCaptureTime = 0;
    std::vector<TSAccessUnit> units;
    int packetizeCalls = 0;
};

// A mirroring session with settable settled values that records what it is told.
class FakeMirroringSession : public MirroringSessionContext,
                             public std::enable_shared_from_this<FakeMirroringSession> {
public:
    void playbackAccelerationMarginDidChange(double seconds) override { marginsGiven.push_back(seconds); }
    void playbackURLDidChange(const std::string& url) override { playbackURLsGiven.push_back(url); }
    void h264EncoderDidFail(const std::string& reason) override { encoderFailures.push_back(reason); }

    // What a session settles from the fields below.
    SessionConfig config() const {
        // `fragmentLimits` is recomputed after `windowNumber` is assigned, since it takes
        // `config.isWindow()` from the updated config.
        SessionConfig config = SessionConfig::forReceiver(alias, cmaf, hls);
        config.windowNumber = windowNumber;
        config.fragmentLimits = SessionConfig::fragmentLimitsFor(config.kind, config.isWindow());
        config.rawFrameSize = hardwareRawFrame;
        config.softwareRawFrameSize = softwareRawFrame;
        return config;
    }
    // What an encoder made for this session is handed.
    H264EncoderContext context() {
        // The callback holds only a weak pointer, so an encoder never keeps the session alive. It
        // answers false once the session is gone or `state` leaves 1. The session must be owned by
        // a `shared_ptr`; otherwise `weak_from_this()` is empty and the callback is always false.
        return {config(), weak_from_this(), [weak = weak_from_this()] {
                    auto self = weak.lock();
                    return self && self->state == 1;
                }};
    }

    // What the frame pump does around an encoder: hands it the receiver's packager and each
    // frame's presentation time on the stream clock.
    void encode(FramePumpEncoder& encoder, std::shared_ptr<const platform::PixelBuffer> frame,
                uint64_t captureTime, bool isNewHLSSegment) const {
        // With `cmaf` false the muxer is withheld and only the TS packager receives output.
        encoder.setOutputs(cmaf ? muxer : nullptr, tsPackager);
        // Presentation time is the capture time less the start and accumulated pause times. For
        // example, capture 5000, start 1000 and accumulated 500 give 3500. The subtraction is
        // unsigned, so a capture time earlier than the sum wraps.
        encoder.encodeFrameWithPixelBuffer(std::move(frame), captureTime,
                                           captureTime - startTime - accumulatedTime, isNewHLSSegment);
    }

    std::string alias = "CAST";
    bool cmaf = true;
    bool hls = false;
    int64_t windowNumber = -1;
    std::shared_ptr<RecordingMuxer> muxer;
    std::shared_ptr<RecordingTSPackager> tsPackager;
    uint64_t startTime = 0;
    uint64_t accumulatedTime = 0;
    FrameSize softwareRawFrame{1920, 1080};
    FrameSize hardwareRawFrame{1920, 1080};
    int state = 1;  // the receiver's transport state; 1: playing
    // Mutable so it can be used through a const session, as in the const `encode`.
    mutable platform::ManualClock clock;

    std::vector<double> marginsGiven;
    std::vector<std::string> playbackURLsGiven;
    std::vector<std::string> encoderFailures;
};

// A full-range NV12 frame: a moving gradient, with a black band on the left and a white
// band on the right whose levels show whether the range survives the codec.
class SyntheticNV12Frame {
public:
    // The Y plane holds one byte per pixel. The interleaved Cb/Cr plane holds `width` bytes for
    // each of ceil(height/2) rows. For example, 1920x1080 gives 2073600 and 1036800 bytes.
    SyntheticNV12Frame(uint32_t width, uint32_t height)
        : width_(width),
          height_(height),
          y_(size_t(width) * height),
          uv_(size_t(width) * ((height + 1) / 2)) {}

    void draw(uint32_t index) {
        // Each band is an eighth of the width: 240 columns at 1920.
        const uint32_t band = width_ / 8;
        for (uint32_t row = 0; row < height_; ++row) {
            for (uint32_t col = 0; col < width_; ++col) {
                // The gradient stays within 64..191: (value & 0xFF) / 2 + 64 gives 64 for 0 and
                // 191 for 255. Each index shifts it by 8 steps, so consecutive frames differ. The
                // bands are then overwritten with the extremes 0 and 255.
                uint8_t v = uint8_t((col + row + index * 8) & 0xFF) / 2 + 64;
                if (col < band) v = 0;
                if (col >= width_ - band) v = 255;
                y_[size_t(row) * width_ + col] = v;
            }
        }
        for (uint32_t row = 0; row < (height_ + 1) / 2; ++row) {
            for (uint32_t col = 0; col < width_; col += 2) {
                // Cb rises with `index` and `row`, and Cr falls with `index` and `col`, each by at
                // most 31 around 128. This gives mild colour that also moves between frames.
                uv_[size_t(row) * width_ + col] = uint8_t(128 + ((index + row) % 32));
                uv_[size_t(row) * width_ + col + 1] = uint8_t(128 - ((index + col) % 32));
            }
        }
    }

    // A pixel buffer holding the picture drawn last.
    std::shared_ptr<const platform::PixelBuffer> view() const {
        // A new buffer is made on each call, so earlier views are unaffected by later `draw`
        // calls.
        auto buffer =
            platform::PixelBuffer::create(platform::PixelFormat::kNV12FullRange, int(width_), int(height_));
        // Copied row by row because the buffer's row stride may exceed `width_`. The NV12 chroma
        // rows are `width_` bytes each, like the luma rows.
        for (uint32_t row = 0; row < height_; ++row)
            std::memcpy(buffer->baseAddressOfPlane(0) + size_t(row) * buffer->bytesPerRowOfPlane(0),
                        y_.data() + size_t(row) * width_, width_);
        for (uint32_t row = 0; row < (height_ + 1) / 2; ++row)
            std::memcpy(buffer->baseAddressOfPlane(1) + size_t(row) * buffer->bytesPerRowOfPlane(1),
                        uv_.data() + size_t(row) * width_, width_);
        return buffer;
    }

private:
    uint32_t width_;
    uint32_t height_;
    std::vector<uint8_t> y_;
    std::vector<uint8_t> uv_;
};

struct DecodedFrame {
    int width = 0;
    int height = 0;
    bool keyFrame = false;
    AVColorRange colorRange = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
    std::vector<uint8_t> luma;  // width x height, tightly packed
    int64_t pts = 0;

    // Row-major index into the packed luma. For example, (3,2) in a 640-wide frame reads index
    // 1283.
    uint8_t lumaAt(int x, int y) const { return luma[size_t(y) * width + x]; }
};

// FFmpeg's H.264 decoder, fed one access unit per packet.
class TestH264Decoder {
public:
    // A single thread and low-delay mode make frames come out as soon as their unit is decoded,
    // without frame-threading delay. Extradata, when given, is copied into an `av_mallocz` buffer
    // with FFmpeg's required zeroed padding. The context frees it in `avcodec_free_context`.
    explicit TestH264Decoder(const std::vector<uint8_t>& extradata = {}) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(codec);
        context_->thread_count = 1;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (!extradata.empty()) {
            context_->extradata =
                static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::copy(extradata.begin(), extradata.end(), context_->extradata);
            context_->extradata_size = int(extradata.size());
        }
        // `EXPECT_EQ` records a failed open but lets construction finish.
        EXPECT_EQ(avcodec_open2(context_, codec, nullptr), 0);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~TestH264Decoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }

    // Answers false when the decoder refused the unit.
    bool decode(const std::vector<uint8_t>& accessUnit, int64_t pts = 0) {
        // The copy gets zeroed padding because the decoder may read past the data. `size` counts
        // only the real bytes.
        std::vector<uint8_t> padded(accessUnit);
        padded.resize(accessUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet_->data = padded.data();
        packet_->size = int(accessUnit.size());
        packet_->pts = pts;
        const int status = avcodec_send_packet(context_, packet_);
        // Cleared so the reused packet never refers to `padded` once it is destroyed.
        packet_->data = nullptr;
        packet_->size = 0;
        // Every frame that is ready is drained after each send. A decoder that buffers may still
        // leave `frames` unchanged even when `status` is 0.
        receive();
        return status == 0;
    }
    void flush() {
        // A null packet puts the decoder into draining mode, so `receive` collects the frames it
        // still holds.
        avcodec_send_packet(context_, nullptr);
        receive();
    }

    const AVCodecContext* context() const { return context_; }
    std::vector<DecodedFrame> frames;

private:
    void receive() {
        // Stops when the decoder has no more output for now, or at the end of the stream.
        while (avcodec_receive_frame(context_, frame_) == 0) {
            DecodedFrame f;
            f.width = frame_->width;
            f.height = frame_->height;
            f.keyFrame = frame_->key_frame != 0;
            f.colorRange = frame_->color_range;
            f.colorSpace = frame_->colorspace;
            f.pts = frame_->pts;
            f.luma.resize(size_t(f.width) * f.height);
            // Only `width` bytes of each `linesize`-strided row are copied, so `luma` is tightly
            // packed.
            for (int row = 0; row < f.height; ++row)
                std::copy(frame_->data[0] + size_t(row) * frame_->linesize[0],
                          frame_->data[0] + size_t(row) * frame_->linesize[0] + f.width,
                          f.luma.begin() + size_t(row) * f.width);
            frames.push_back(std::move(f));
            // The reference is released so `frame_` can be reused by the next receive.
            av_frame_unref(frame_);
        }
    }

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// NAL unit types of an Annex B byte stream, in order.
inline std::vector<int> nalTypes(const std::vector<uint8_t>& stream) {
    std::vector<int> types;
    // The bound leaves room for the byte after the start code. Bytes 00 00 00 01 67 match at i=1
    // and record 0x67 & 0x1F = 7. Four-byte start codes are covered because the extra zero
    // precedes the match.
    for (size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            types.push_back(stream[i + 3] & 0x1F);
            // Skips the matched start-code bytes; the loop's `++i` then moves past the NAL header.
            i += 2;
        }
    }
    return types;
}

// The log written from the moment of construction.
class LogWatch {
public:
    LogWatch() {
        // The function-local static runs `prepare()` once per process, however many watches are
        // made.
        static bool prepared = [] {
            OVLLogger::instance().prepare();
            return true;
        }();
        (void)prepared;
        OVLLogger::instance().flush();
        // The log's current length becomes the start offset, so `text()` returns only what was
        // written after construction.
        start_ = OVLLogger::instance().logContentsOfURL(OVLLogger::instance().currentLogURL()).size();
    }
    std::string text() const {
        OVLLogger::instance().flush();
        std::string all = OVLLogger::instance().logContentsOfURL(OVLLogger::instance().currentLogURL());
        // Empty when nothing new was written, or when the current log is shorter than the offset.
        return all.size() > start_ ? all.substr(start_) : std::string();
    }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    size_t start_ = 0;
};

}  // namespace orv::fakes
