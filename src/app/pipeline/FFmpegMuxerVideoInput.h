#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/pipeline/H264SampleBuffer.h"

namespace orv {

// What the H.264 encoders need of the session's fragmented-MP4 muxer.
class FFmpegMuxerVideoInput {
public:
    virtual ~FFmpegMuxerVideoInput() = default;

    // Set by the muxer to ask for one key frame; the encoder clears it when it forces one.
    virtual bool forceKeyFrameOnce() const = 0;
    virtual void setForceKeyFrameOnce(bool force) = 0;
    // Whether a key frame was asked for, the request cleared in the same step so that one
    // made meanwhile is never lost.
    virtual bool takeForceKeyFrameOnce() {
        const bool force = forceKeyFrameOnce();
        if (force) setForceKeyFrameOnce(false);
        return force;
    }

    // Hardware road: one compressed sample with its parameter sets.
    virtual void pushVideoFrame(const H264SampleBuffer& sample) = 0;

    // Zeroed bytes libavformat may read past a packet's end. An access unit whose vector has
    // this much spare capacity becomes the packet's buffer as it is, without a copy.
    static constexpr size_t kPacketPaddingSize = 64;

    // Software road: one Annex B access unit and the parameter sets (each behind a start
    // code) that the muxer uses as the track's extradata.
    virtual void pushVideoFrame(std::vector<uint8_t> bytes, uint64_t captureTimeNSec, uint64_t ptsNSec,
                                std::vector<uint8_t> extradata, bool isKeyframe) = 0;
};

}  // namespace orv
