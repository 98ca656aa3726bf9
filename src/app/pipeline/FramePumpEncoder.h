#pragma once

#include <cstdint>
#include <memory>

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
    // Called on the pump's queue with a frame and its host-clock capture time: full-range
    // NV12, or BGRA (window screenshots) for an encoder that is not the software one.
    virtual void encodeFrameWithPixelBuffer(std::shared_ptr<const platform::PixelBuffer> frame,
                                            uint64_t captureTimeNanos, bool isNewHLSSegment) = 0;
    virtual void stopOperation() = 0;
};

}  // namespace orv
