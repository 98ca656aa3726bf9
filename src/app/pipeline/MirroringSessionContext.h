#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/pipeline/FrameSize.h"

namespace orv {

// The answers the stream settings and the H.264 encoders take from the rest of a mirroring
// session: the receiver manager (current receiver), the mirroring engine (window, duration),
// the capture engine (raw frame size) and the SDK facade (transport state). The packagers and
// the stream clock are not here: the frame pump hands them to the encoder. Whatever runs the
// session implements it; the receiver questions default to the installed receiver manager
// (CurrentReceiverSource).
class MirroringSessionContext {
public:
    virtual ~MirroringSessionContext() = default;

    // Receiver manager: by default the answers of DMRManager's current receiver.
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
};

}  // namespace orv
