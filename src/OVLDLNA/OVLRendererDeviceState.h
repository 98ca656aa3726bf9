#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

// The polled state of one renderer: a poll fills a pending copy and commits it in one step.
class OVLRendererDeviceState {
public:
    using Factory = std::function<std::shared_ptr<OVLRendererDeviceState>()>;

    virtual ~OVLRendererDeviceState() = default;

    // A fresh state from the installed factory (the control point's, or a test's); null
    // without one.
    static std::shared_ptr<OVLRendererDeviceState> create();
    static void setFactory(Factory factory);

    virtual void beginUpdates() = 0;
    virtual void didReceiveTransportInfo(const std::string& state, const std::string& status, int64_t speed) = 0;
    virtual void didReceivePositionInfo(int64_t track, const std::string& trackURI, const std::string& trackMetadata,
                                        double trackDuration, double trackPosition) = 0;
    virtual void endUpdates() = 0;
    virtual void abortUpdates() = 0;

    virtual std::string trackURI() const = 0;
    virtual std::string trackMetadata() const = 0;
    virtual std::string transportStateString() const = 0;
    // The raw status of the last commit; empty before the first.
    virtual std::optional<std::string> transportStatusString() const = 0;
    virtual bool trackURIChanged() const = 0;
    virtual bool transportStateChanged() const = 0;
    virtual bool transportStatusChanged() const = 0;
    virtual bool isBuffering() const = 0;
    virtual void setIsBuffering(bool buffering) = 0;
    virtual OVLRendererTransportState transportState() const = 0;
    virtual double trackDuration() const = 0;  // seconds
    virtual double trackPosition() const = 0;  // seconds
    virtual OVLRendererTransportStatus transportStatus() const = 0;
};

}  // namespace orv
