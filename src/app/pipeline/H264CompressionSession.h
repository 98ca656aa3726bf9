#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "app/pipeline/H264SampleBuffer.h"
#include "platform/PixelBuffer.h"

namespace orv {

// An H.264 compression session as `H264EncoderVT` drives it: properties set before it
// prepares, frames submitted with a presentation time and a per-frame context, and an
// output callback per compressed frame.
class H264CompressionSession {
public:
    struct FrameContext {
        uint64_t captureTimeNSec = 0;
        bool isNewHLSSegment = false;
    };

    struct Properties {
        bool realTime = true;
        bool allowFrameReordering = false;
        uint32_t expectedFrameRate = 30;
        uint32_t maxKeyFrameInterval = 0;  // 0: the encoder's own choice
    };

    // Info flag of a frame the encoder dropped.
    static constexpr uint32_t kInfoFrameDropped = 2;

    // status 0 on success; `sample` is null on failure or for a dropped frame.
    using OutputCallback = std::function<void(int status, uint32_t infoFlags, const H264SampleBuffer* sample,
                                              const FrameContext& context)>;

    virtual ~H264CompressionSession() = default;

    virtual void setProperties(const Properties& properties) = 0;
    // Average in bits per second, limit in bytes within one second.
    virtual void setDataRate(uint64_t averageBitRate, uint64_t dataRateLimitBytesPerSecond) = 0;
    // Empty when the session cannot tell.
    virtual std::optional<bool> usingHardwareAcceleratedVideoEncoder() const = 0;
    virtual bool prepareToEncodeFrames() = 0;
    virtual uint32_t numberOfPendingFrames() const = 0;
    // Answers 0 on success. The output may come during the call or during a later one.
    virtual int encodeFrame(const platform::PixelBuffer& pixelBuffer, uint64_t ptsNSec, bool forceKeyFrame,
                            const FrameContext& context, uint32_t* infoFlags) = 0;
    // Delivers every pending frame; the session takes no frames afterwards.
    virtual void completeFrames() = 0;
};

}  // namespace orv
