#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/pipeline/DataRateSettings.h"
#include "app/pipeline/H264SampleBuffer.h"
#include "app/pipeline/MirroringSessionContext.h"
#include "app/pipeline/NV12PixelBuffer.h"
#include "app/pipeline/VideoSettings.h"
#include "platform/Observable.h"

namespace orv {

// Base of the two H.264 encoders: turns NV12 frames into access units and hands each one to
// the session's packager (fragmented MP4 or MPEG-TS).
class H264Encoder {
public:
    // With `useVideoToolbox` a session encoder (`H264EncoderVT`; nothing when its session
    // cannot be created), else the libx264 encoder.
    static std::shared_ptr<H264Encoder> createEncoderWithVideoToolbox(
        bool useVideoToolbox, bool hwAccelerated, const VideoSettings& videoSettings,
        std::weak_ptr<MirroringSessionContext> context);

    virtual ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    bool isX264Encoder() const;
    virtual bool isHWAccelerated() const { return false; }
    virtual uint32_t streamWidth() const { return 0; }
    virtual uint32_t streamHeight() const { return 0; }
    virtual uint32_t maxKeyFrameInterval() const { return 0; }

    // One frame, on the frame pump's queue. `isNewHLSSegment` forces a key frame.
    virtual void encodeFrameWithPixelBuffer(const NV12PixelBuffer& pixelBuffer, uint64_t captureTimeNSec,
                                            bool isNewHLSSegment);
    virtual void setDataRateSettings(const DataRateSettings& settings);

    void stopOperation();
    bool terminateOperation() const { return terminateOperation_.get(); }
    platform::Observable<bool>& terminateOperationObservable() { return terminateOperation_; }

protected:
    explicit H264Encoder(std::weak_ptr<MirroringSessionContext> context);

    std::shared_ptr<MirroringSessionContext> context() const { return context_.lock(); }

    // MPEG-TS road: one Annex B access unit.
    void didCompressFrame(std::vector<uint8_t> bytes, uint64_t captureTimeNSec, uint64_t ptsNSec,
                          bool isNewHLSSegment);
    // Fragmented-MP4 road of the session encoder.
    void didCompressFrame(const H264SampleBuffer& sample);
    // Fragmented-MP4 road of the libx264 encoder.
    void didCompressFrame(std::vector<uint8_t> bytes, uint64_t captureTimeNSec, uint64_t ptsNSec,
                          std::vector<uint8_t> extradata, bool isKeyframe);

    // A key frame is due when a new HLS segment starts or the muxer asked for one; the
    // muxer's request is cleared when taken.
    bool takeForcedKeyFrame(bool isNewHLSSegment);

    // capture time - startPlaybackTime - playbackAccelerationAccumulatedTime.
    uint64_t presentationTimeForCaptureTime(uint64_t captureTimeNSec) const;

private:
    std::weak_ptr<MirroringSessionContext> context_;
    platform::Observable<bool> terminateOperation_{false};
};

}  // namespace orv
