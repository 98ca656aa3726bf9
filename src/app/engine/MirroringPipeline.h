#pragma once

#include <cstdint>

#include "OVLDLNA/Server/CMAFFragment.h"
#include "platform/Value.h"

namespace orv {

// The stream generation of one mirroring session as the mirroring engine drives it: capture,
// frame pump with its stream settings and encoder, CMAF muxer and sound stream, built
// together and torn down together.
class MirroringPipeline {
public:
    virtual ~MirroringPipeline() = default;

    // 0 capture runs, 1 screen capture failed, any other value sound capture failed.
    virtual int startCapture() = 0;
    virtual bool isUsingX264Encoder() const = 0;

    // The frame pump runs from the receiver's first pull on.
    virtual bool isDeliveringMediaData() const = 0;
    virtual void setIsDeliveringMediaData(bool deliver) = 0;

    // The CMAF pull: answered with the next fragment once the muxer has one; a pull made
    // before the muxer exists waits for it. Answered Finished when the session ends first.
    virtual void readCMAFFragments(CMAFFragmentBlock block) = 0;

    // A receiver (re)connected to the live stream: its first fragment must start it afresh.
    virtual void restartCMAFStream() = 0;

    // The live MPEG-TS pulls (receivers without CMAF). Both block until the packager has
    // data or the session ends; nothing means "send null packets".
    virtual platform::Bytes readTSData(uint64_t /*maxLength*/) { return {}; }
    virtual platform::Bytes readTSDataSegment(double& /*duration*/) { return {}; }
    // A new reader of the live MPEG-TS: a pull still waiting gives up, and the stream starts
    // again with its tables and a key frame.
    virtual void restartTSStream() {}
    // A receiver lost part of the stream: the next frame is encoded as a key frame.
    virtual void requestKeyFrame() {}
    // What waits beyond the engine on the way to the receiver; counts in the tier decision.
    virtual void setDownstreamBytes(uint64_t /*bytes*/) {}
    virtual void noteDownstreamDrop() {}

    virtual void setSamsungNativeQualityTier(uint32_t qualityTier, bool forceUpdate) = 0;
    // The receiver's playback position while mirroring: how far it plays behind live.
    virtual void updateCurrentTrackPosition(double /*positionSeconds*/) {}

    // Capture, frame pump and muxer end; pulls still waiting are answered Finished.
    virtual void stopStreamGeneration() = 0;
};

}  // namespace orv
