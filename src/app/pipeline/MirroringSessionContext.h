#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/pipeline/FrameSize.h"

namespace orv {

class CurrentReceiverSource;
class FramePumpEncoder;

// The one way back up from a session's stages (capture, frame pump, stream settings, encoders)
// to the session around them. Downstream sinks are handed to each stage at construction and
// the settled values come in its SessionConfig; what is here is what must go up: a failure, a
// new encoder for a changed size, what the receiver is told, the window that closed. None of
// it is asked per frame. The session implements it.
class MirroringSessionContext {
public:
    virtual ~MirroringSessionContext() = default;

    // The receiver manager this context was handed; the receiver questions below answer
    // from it, or as a manager that knows no receiver when there is none.
    virtual const CurrentReceiverSource* receivers() const { return nullptr; }
    virtual std::string currentDeviceAlias() const;
    virtual bool isCurrentDeviceCMAF() const;
    virtual bool isCurrentDeviceHLS() const;
    // Operations of the current receiver object: false without a current receiver, or
    // when it does not answer them (only some receiver-app devices do).
    virtual bool setCurrentDevicePlaybackAccelerationMarginSec(double seconds);
    virtual bool setCurrentDevicePlaybackURL(const std::string& url);

    // Mirroring engine.
    virtual int64_t capturedWindowNumber() const = 0;  // -1: the whole display
    virtual double mirroringDuration() const = 0;      // seconds since the session started
    // The software encoder could not be opened: the session ends with an error.
    virtual void h264EncoderDidFail(const std::string& reason) = 0;

    // Capture engine: frame size requested from the captured display.
    virtual FrameSize rawFrameResolutionForCapturedDisplay(bool usingX264Encoder) const = 0;

    // SDK facade: public transport state (1 playing).
    virtual int transportState() const = 0;

    // Frame pump: an encoder for a new stream size (a receiver app's quality preset changed
    // it); null when none could be made.
    virtual std::shared_ptr<FramePumpEncoder> encoderForFrameSize(FrameSize /*frameSize*/) { return nullptr; }
    // The picture's height / width, reported when it changes; receiver apps are told it.
    virtual void streamAspectRatioDidChange(const std::string& /*ratio*/) {}
    // How much stream time an acceleration skips, as the current receiver's app computes it;
    // 0 when it cannot.
    virtual uint64_t durationToSkipFrameInNanoSec(uint64_t /*startPlaybackTime*/, uint64_t /*accumulatedTime*/,
                                                  uint32_t /*fps*/, uint32_t /*maxKeyFrameInterval*/) {
        return 0;
    }
    // The receiver plays the stream (asked only when the sender's backlog would accelerate).
    virtual bool isMirroring() const { return false; }
    // Capture engine: the captured window is gone (called on the main loop).
    virtual void capturedWindowDidClose() {}
};

}  // namespace orv
