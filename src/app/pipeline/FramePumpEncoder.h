#pragma once

#include <cstdint>
#include <memory>

#include "app/pipeline/FFmpegMuxerVideoInput.h"
#include "app/pipeline/MPEG2TSVideoInput.h"
#include "platform/PixelBuffer.h"

namespace orv {

// What the frame pump uses of the session's H.264 encoder.
class FramePumpEncoder {
public:
    virtual ~FramePumpEncoder() = default;
    virtual bool isX264Encoder() const = 0;
    virtual bool isHWAccelerated() const = 0;
    virtual uint32_t streamWidth() const = 0;
    virtual uint32_t streamHeight() const = 0;
    virtual uint32_t maxKeyFrameInterval() const = 0;
    // The packager the access units go to: the fragmented-MP4 muxer (CMAF receivers) or the
    // MPEG-TS packager. Set by the pump once per encoder, before its first frame.
    virtual void setOutputs(std::shared_ptr<FFmpegMuxerVideoInput> muxer,
                            std::shared_ptr<MPEG2TSVideoInput> tsPackager) = 0;
    // Called on the pump's queue with a frame, its host-clock capture time and its
    // presentation time on the stream clock: full-range NV12, or BGRA (window screenshots)
    // for an encoder that is not the software one.
    virtual void encodeFrameWithPixelBuffer(std::shared_ptr<const platform::PixelBuffer> frame,
                                            uint64_t captureTimeNanos, uint64_t ptsNanos,
                                            bool isNewHLSSegment) = 0;
    virtual void stopOperation() = 0;
};

}  // namespace orv
