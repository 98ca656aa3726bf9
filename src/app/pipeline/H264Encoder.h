#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/pipeline/DataRateSettings.h"
#include "app/pipeline/FramePumpEncoder.h"
#include "app/pipeline/H264SampleBuffer.h"
#include "app/pipeline/MirroringSessionContext.h"
#include "app/pipeline/SessionConfig.h"
#include "app/pipeline/VideoSettings.h"
#include "platform/Observable.h"

namespace orv {

// What an encoder is told of its session when it is made: the settled config (its road and
// receiver kind) and where a failure goes.
struct H264EncoderContext {
    SessionConfig config;
    std::weak_ptr<MirroringSessionContext> upstream;
    // Whether the receiver plays the stream, asked per frame by the session encoder's padding;
    // empty: always.
    std::function<bool()> receiverPlaying;
};

// Base of the two H.264 encoders: turns NV12 frames into access units and hands each one to
// the session's packager (fragmented MP4 or MPEG-TS). The frame pump drives it.
class H264Encoder : public FramePumpEncoder {
public:
    // With `useVideoToolbox` a session encoder (`H264EncoderVT`; nothing when its session
    // cannot be created), else the libx264 encoder.
    static std::shared_ptr<H264Encoder> createEncoderWithVideoToolbox(
        bool useVideoToolbox, bool hwAccelerated, const VideoSettings& videoSettings,
        const H264EncoderContext& context);

    ~H264Encoder() override;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    bool isX264Encoder() const override;
    bool isHWAccelerated() const override { return false; }
    uint32_t streamWidth() const override { return 0; }
    uint32_t streamHeight() const override { return 0; }
    uint32_t maxKeyFrameInterval() const override { return 0; }

    void setOutputs(std::shared_ptr<FFmpegMuxerVideoInput> muxer,
                    std::shared_ptr<MPEG2TSVideoInput> tsPackager) override;

    // One frame (NV12; the session encoder also takes BGRA), on the frame pump's queue.
    // `isNewHLSSegment` forces a key frame. The frame is retained, not copied.
    void encodeFrameWithPixelBuffer(std::shared_ptr<const platform::PixelBuffer> pixelBuffer,
                                    uint64_t captureTimeNSec, uint64_t ptsNSec, bool isNewHLSSegment) override;
    virtual void setDataRateSettings(const DataRateSettings& settings);

    void stopOperation() override;
    bool terminateOperation() const { return terminateOperation_.get(); }
    platform::Observable<bool>& terminateOperationObservable() { return terminateOperation_; }

protected:
    explicit H264Encoder(H264EncoderContext context);

    const H264EncoderContext& context() const { return context_; }
    std::shared_ptr<MirroringSessionContext> upstream() const { return context_.upstream.lock(); }

    struct Outputs {
        std::shared_ptr<FFmpegMuxerVideoInput> muxer;  // set: the fragmented-MP4 road
        std::shared_ptr<MPEG2TSVideoInput> tsPackager;
    };
    Outputs outputs() const;

    // MPEG-TS road: one Annex B access unit.
    void didCompressFrame(std::vector<uint8_t> bytes, uint64_t captureTimeNSec, uint64_t ptsNSec,
                          bool isNewHLSSegment);
    // Fragmented-MP4 road of the session encoder.
    void didCompressFrame(const H264SampleBuffer& sample);
    // Fragmented-MP4 road of the libx264 encoder.
    void didCompressFrame(std::vector<uint8_t> bytes, uint64_t captureTimeNSec, uint64_t ptsNSec,
                          std::vector<uint8_t> extradata, bool isKeyframe);

    // A key frame is due when a new HLS segment starts or a packager asked for one; the
    // request is cleared when taken.
    bool takeForcedKeyFrame(bool isNewHLSSegment, const Outputs& outputs);

private:
    const H264EncoderContext context_;
    mutable std::mutex outputsMutex_;
    Outputs outputs_;
    platform::Observable<bool> terminateOperation_{false};
};

}  // namespace orv
