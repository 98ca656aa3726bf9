#pragma once

#include <cstdint>
#include <vector>

namespace orv {

// What the H.264 encoders need of the session's MPEG-TS packager.
class MPEG2TSVideoInput {
public:
    virtual ~MPEG2TSVideoInput() = default;

    virtual bool hasFrameManager() const = 0;
    // Queues one Annex B access unit; the packager owns the bytes from then on.
    virtual void pushVideoFrame(std::vector<uint8_t> accessUnit, uint64_t captureTimeNSec, uint64_t ptsNSec,
                                bool isNewSegment) = 0;
    // 0: no packet limit.
    virtual void packetizeAvailableData(uint64_t maxPackets) = 0;
    // The backlog the frame pump steers by: bytes waiting for the receiver, and the capture
    // time of the oldest of them (0: none).
    virtual uint64_t bufferedBytes() const = 0;
    virtual uint64_t earliestBufferedCaptureTime() const = 0;
    // When the way to the receiver last dropped media it could not carry (0: never): a link
    // that drops is congested however little it holds.
    virtual uint64_t lastDownstreamDropTime() const { return 0; }
    // The stream clock's origin (first frame, time skipped by acceleration), set by the frame
    // pump when it moves.
    // Whether a key frame was asked for, the request cleared in the same step.
    virtual bool takeForceKeyFrameOnce() { return false; }
    virtual void setStreamClock(uint64_t /*startPlaybackTime*/, uint64_t /*accumulatedSkippedTime*/) {}
};

}  // namespace orv
