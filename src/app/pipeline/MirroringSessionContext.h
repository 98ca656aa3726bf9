#pragma once

#include <memory>
#include <string>

#include "app/pipeline/FrameSize.h"

namespace orv {

class FramePumpEncoder;

// What a session's stages (capture, frame pump, stream settings, encoders) report up to the
// session around them. Downstream sinks are handed to each stage at construction and the
// settled values come in its SessionConfig; nothing here answers a question about the
// session: a failure, a new encoder for a changed size, what the receiver is to be told,
// the window that closed. The session implements it.
class MirroringSessionContext {
public:
    virtual ~MirroringSessionContext() = default;

    // The encoder could not be opened: the session ends with an error.
    virtual void h264EncoderDidFail(const std::string& reason) = 0;
    // The frame pump needs an encoder for a new stream size (a receiver app's quality preset
    // changed it); null when none could be made.
    virtual std::shared_ptr<FramePumpEncoder> encoderForFrameSize(FrameSize /*frameSize*/) { return nullptr; }
    // The picture's height / width, reported when it changes; receiver apps are told it.
    virtual void streamAspectRatioDidChange(const std::string& /*ratio*/) {}
    // The captured window is gone (called on the frame pump's queue, no lock held).
    virtual void capturedWindowDidClose() {}
    // The base acceleration margin was settled; the receiver is told it.
    virtual void playbackAccelerationMarginDidChange(double /*seconds*/) {}
    // The stream's URL changed (no hardware encoder): the receiver is told it, and may move to
    // another road, which the session pushes back down.
    virtual void playbackURLDidChange(const std::string& /*url*/) {}
};

}  // namespace orv
