#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orv {

class OVLNotifications;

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

// Bits of `transportActions`.
enum OVLTransportActions : int32_t {
    OVLTransportActionPlay = 1,
    OVLTransportActionPause = 2,
    OVLTransportActionStop = 4,
    OVLTransportActionSeek = 8,
    OVLTransportActionPrevious = 16,
    OVLTransportActionNext = 32,
};

struct OVLPositionInfo {
    int64_t currentTrack = 0;
    std::string trackURI;
    std::string trackMetadata;
    double trackDuration = 0;  // seconds
    double trackPosition = 0;  // seconds
};

struct OVLTransportInfo {
    int32_t transportState = static_cast<int32_t>(OVLRendererTransportState::NoMediaPresent);
    int32_t transportStatus = 0;
    int64_t playbackSpeed = 0;
};

// The AVTransport state of one renderer as the last poll saw it. A poll fills a pending
// copy between beginUpdates and endUpdates, so readers never see half of a poll.
// The getters are virtual so that tests can set a state directly.
class OVLRendererDeviceState : public std::enable_shared_from_this<OVLRendererDeviceState> {
public:
    OVLRendererDeviceState() = default;
    virtual ~OVLRendererDeviceState() = default;
    OVLRendererDeviceState(const OVLRendererDeviceState&) = delete;
    OVLRendererDeviceState& operator=(const OVLRendererDeviceState&) = delete;

    static OVLRendererTransportState transportStateFromString(const std::string& state);
    static OVLRendererTransportStatus transportStatusFromString(const std::string& status);
    // OR of the bits of the comma-separated names; names are matched exactly.
    static int32_t transportActionsFromString(const std::string& actions);
    static std::string displayNameOfTransportState(int32_t state);

    void beginUpdates();
    // The three calls below throw std::logic_error outside beginUpdates/endUpdates.
    void didReceiveTransportInfo(const std::string& transportState, const std::string& transportStatus,
                                 int64_t playbackSpeed);
    void didReceivePositionInfo(int64_t track, const std::string& trackURI, const std::string& trackMetadata,
                                double trackDuration, double trackPosition);
    void didReceiveTransportActions(const std::string& actions);
    void endUpdates();
    void abortUpdates();
    // Closes the batch without committing it; posts `name` with this state when not empty.
    void endUpdatesWithNotification(OVLNotifications& notifications, const std::string& name);
    virtual void printState() {}

    virtual int64_t currentTrack() const;
    virtual std::string trackURI() const;
    virtual std::string trackMetadata() const;
    virtual double trackDuration() const;  // seconds
    virtual double trackPosition() const;  // seconds
    virtual OVLRendererTransportState transportState() const;
    virtual OVLRendererTransportStatus transportStatus() const;
    virtual int64_t playbackSpeed() const;
    std::string transportStateString() const;
    // Raw status text of the last commit; empty before the first.
    std::optional<std::string> transportStatusString() const;

    int32_t transportActions() const { return transportActions_; }
    bool isUpdating() const { return isUpdating_; }
    bool isBuffering() const { return isBuffering_; }
    void setIsBuffering(bool buffering) { isBuffering_ = buffering; }
    bool trackURIChanged() const { return trackURIChanged_; }
    bool transportStateChanged() const { return transportStateChanged_; }
    bool transportStatusChanged() const { return transportStatusChanged_; }

private:
    void requireOpenBatch() const;

    // Recursive: printState runs under it and may read the getters.
    mutable std::recursive_mutex mutex_;
    OVLPositionInfo currentPositionInfo_;
    OVLTransportInfo currentTransportInfo_;
    OVLPositionInfo tempPositionInfo_;
    OVLTransportInfo tempTransportInfo_;
    std::atomic<bool> isUpdating_{false};
    // The flags and actions below are plain reads for the renderer, which judges a poll
    // under its own lock; atomics keep those reads defined.
    std::atomic<bool> isBuffering_{false};
    std::atomic<bool> trackURIChanged_{false};
    std::atomic<bool> transportStateChanged_{false};
    std::atomic<bool> transportStatusChanged_{false};
    std::atomic<int32_t> transportActions_{OVLTransportActionPlay};
    int32_t tempTransportActions_ = 0;
    std::optional<std::string> transportState_;
    std::optional<std::string> transportStatus_;
    std::optional<std::string> tempTransportState_;
    std::optional<std::string> tempTransportStatus_;
};

}  // namespace orv
