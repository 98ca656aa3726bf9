#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/pipeline/H264CompressionSession.h"
#include "app/pipeline/NV12LetterboxScaler.h"

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace orv {

// A compression session on FFmpeg: VA-API hardware encoding (`h264_vaapi`) on the first DRM
// render node that opens, or FFmpeg's software H.264 encoder when hardware is not asked for.
class FFmpegCompressionSession final : public H264CompressionSession {
public:
    // Nothing when the encoder or, for hardware, a VA-API device is not available.
    static std::unique_ptr<FFmpegCompressionSession> create(uint32_t width, uint32_t height,
                                                            bool hwAccelerated, OutputCallback callback);
    // Names of the H.264 encoders this FFmpeg offers.
    static std::vector<std::string> h264EncoderNames();

    ~FFmpegCompressionSession() override;

    void setProperties(const Properties& properties) override;
    void setDataRate(uint64_t averageBitRate, uint64_t dataRateLimitBytesPerSecond) override;
    std::optional<bool> usingHardwareAcceleratedVideoEncoder() const override { return hwAccelerated_; }
    bool prepareToEncodeFrames() override;
    uint32_t numberOfPendingFrames() const override;
    int encodeFrame(const platform::PixelBuffer& pixelBuffer, uint64_t ptsNSec, bool forceKeyFrame,
                    const FrameContext& context, uint32_t* infoFlags) override;
    void completeFrames() override;

private:
    struct PendingFrame {
        uint64_t ptsNSec;
        FrameContext context;
    };

    FFmpegCompressionSession(uint32_t width, uint32_t height, bool hwAccelerated, OutputCallback callback);
    bool openCodec();      // callers hold mutex_
    void closeCodec();     // callers hold mutex_
    struct Output {
        int status = 0;
        std::optional<H264SampleBuffer> sample;
        FrameContext context;
    };
    int encodeFrameLocked(const platform::PixelBuffer& pixelBuffer, uint64_t ptsNSec, bool forceKeyFrame,
                          const FrameContext& frameContext, std::vector<Output>& outputs);
    // Callers hold mutex_; the outputs are handed to the callback once it is released.
    void drainPackets(std::vector<Output>& outputs);
    void deliver(std::vector<Output>& outputs);
    void applyDataRate();  // callers hold mutex_

    const uint32_t width_;
    const uint32_t height_;
    const bool hwAccelerated_;
    OutputCallback callback_;

    mutable std::mutex mutex_;
    const AVCodec* codec_ = nullptr;
    AVBufferRef* device_ = nullptr;
    AVBufferRef* framesContext_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    Properties properties_;
    uint64_t averageBitRate_ = 0;
    uint64_t dataRateLimit_ = 0;
    bool rateChangePending_ = false;
    bool flushed_ = false;
    std::map<int64_t, PendingFrame> pending_;  // by codec pts
    std::shared_ptr<const H264ParameterSets> parameterSets_;
    NV12LetterboxScaler scaler_;
};

}  // namespace orv
