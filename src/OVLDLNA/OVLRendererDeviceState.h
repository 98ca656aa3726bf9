#pragma once

namespace orv {

// Transport state of a polled renderer.
enum class OVLRendererTransportState {
    Playing = 0,
    PausedPlayback = 1,
    Stopped = 2,
    Transitioning = 3,
    NoMediaPresent = 4,  // also any state the renderer reports that is not known
    Buffering = 5,
};

enum class OVLRendererTransportStatus {
    OK = 0,
    ErrorOccurred = 1,
    MediaEnd = 2,
    URI = 3,
    Prepare = 4,
};

// The polled state of one renderer, as the SDK's facade reads it.
class OVLRendererDeviceState {
public:
    virtual ~OVLRendererDeviceState() = default;
    virtual OVLRendererTransportState transportState() const = 0;
    virtual double trackDuration() const = 0;  // seconds
    virtual double trackPosition() const = 0;  // seconds
    virtual OVLRendererTransportStatus transportStatus() const = 0;
};

}  // namespace orv
