/*
 * Converts AVTransport strings into enums and action bits, and keeps a renderer's transport and
 * position state in two copies. A writer calls beginUpdates, then any didReceive* calls that fill
 * the pending copy, then endUpdates to commit or abortUpdates to drop it. endUpdates also works
 * out whether the track URI, transport state or status changed. Getters read only the committed
 * copy under the recursive mutex.
 */
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"

#include <fmt/format.h>

#include <stdexcept>

#include "OVLCommon/OVLNotifications.h"

namespace orv {

// Matches are exact and case-sensitive. An empty or unknown string gives NoMediaPresent, and
// Buffering is never returned.
OVLRendererTransportState OVLRendererDeviceState::transportStateFromString(const std::string& state) {
    if (state == "PLAYING") return OVLRendererTransportState::Playing;
    if (state == "PAUSED_PLAYBACK") return OVLRendererTransportState::PausedPlayback;
    if (state == "STOPPED") return OVLRendererTransportState::Stopped;
    if (state == "TRANSITIONING") return OVLRendererTransportState::Transitioning;
    return OVLRendererTransportState::NoMediaPresent;
}

// An empty or unknown status gives OK.
OVLRendererTransportStatus OVLRendererDeviceState::transportStatusFromString(const std::string& status) {
    if (status == "ERROR_OCCURRED") return OVLRendererTransportStatus::ErrorOccurred;
    if (status == "STATUS_MEDIA_END") return OVLRendererTransportStatus::MediaEnd;
    if (status == "URI") return OVLRendererTransportStatus::URI;
    if (status == "PREPARE") return OVLRendererTransportStatus::Prepare;
    return OVLRendererTransportStatus::OK;
}

// The list is split at commas and each piece is matched whole. "Play,Seek" gives 1|8 = 9, "Play,
// Seek" gives 1 because " Seek" matches nothing, and "" gives 0.
int32_t OVLRendererDeviceState::transportActionsFromString(const std::string& actions) {
    int32_t bits = 0;
    size_t start = 0;
    while (true) {
        const size_t comma = actions.find(',', start);
        // For the last piece the length is npos, so substr takes the rest of the string.
        const std::string name = actions.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (name == "Play") bits |= OVLTransportActionPlay;
        else if (name == "Pause") bits |= OVLTransportActionPause;
        else if (name == "Stop") bits |= OVLTransportActionStop;
        else if (name == "Seek") bits |= OVLTransportActionSeek;
        else if (name == "Previous") bits |= OVLTransportActionPrevious;
        else if (name == "Next") bits |= OVLTransportActionNext;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return bits;
}

// The indices follow OVLRendererTransportState, but PausedPlayback reads as "PAUSED". Any value
// outside 0 to 5 gives "None".
std::string OVLRendererDeviceState::displayNameOfTransportState(int32_t state) {
    switch (state) {
        case 0: return "PLAYING";
        case 1: return "PAUSED";
        case 2: return "STOPPED";
        case 3: return "TRANSITIONING";
        case 4: return "NOMEDIAPRESENT";
        case 5: return "BUFFERING";
        default: return "None";
    }
}

void OVLRendererDeviceState::requireOpenBatch() const {
    // The atomic flag is read without the mutex; the didReceive* methods call this before taking
    // the lock.
    if (!isUpdating_) {
        throw std::logic_error(fmt::format("You must use the {} method before updating data", "beginUpdates"));
    }
}

// The pending copies are not reset, so a field not received in this batch commits its last
// received value, or its initial one.
void OVLRendererDeviceState::beginUpdates() {
    std::lock_guard lock(mutex_);
    isUpdating_ = true;
}

void OVLRendererDeviceState::didReceiveTransportInfo(const std::string& transportState,
                                                     const std::string& transportStatus, int64_t playbackSpeed) {
    requireOpenBatch();
    std::lock_guard lock(mutex_);
    tempTransportInfo_.playbackSpeed = playbackSpeed;
    // Stored as int32_t in OVLTransportInfo; the getters cast it back to the enum.
    tempTransportInfo_.transportState = static_cast<int32_t>(transportStateFromString(transportState));
    tempTransportInfo_.transportStatus = static_cast<int32_t>(transportStatusFromString(transportStatus));
    // The raw strings are kept beside the enums for transportStatusString.
    tempTransportState_ = transportState;
    tempTransportStatus_ = transportStatus;
}

void OVLRendererDeviceState::didReceivePositionInfo(int64_t track, const std::string& trackURI,
                                                    const std::string& trackMetadata, double trackDuration,
                                                    double trackPosition) {
    requireOpenBatch();
    std::lock_guard lock(mutex_);
    tempPositionInfo_ = OVLPositionInfo{track, trackURI, trackMetadata, trackDuration, trackPosition};
}

void OVLRendererDeviceState::didReceiveTransportActions(const std::string& actions) {
    requireOpenBatch();
    std::lock_guard lock(mutex_);
    tempTransportActions_ = transportActionsFromString(actions);
}

void OVLRendererDeviceState::endUpdates() {
    std::lock_guard lock(mutex_);
    // The change flags compare the committed copy with the pending one, so they must be computed
    // before the copy is overwritten below.
    trackURIChanged_ = currentPositionInfo_.trackURI != tempPositionInfo_.trackURI;
    transportStateChanged_ = currentTransportInfo_.transportState != tempTransportInfo_.transportState;
    transportStatusChanged_ = currentTransportInfo_.transportStatus != tempTransportInfo_.transportStatus;
    transportActions_ = tempTransportActions_;
    transportState_ = tempTransportState_;
    transportStatus_ = tempTransportStatus_;
    currentPositionInfo_ = tempPositionInfo_;
    currentTransportInfo_ = tempTransportInfo_;
    isUpdating_ = false;
    // printState runs with the mutex held; the recursive mutex lets an override call the getters.
    printState();
}

// Only closes the batch. The committed state stays as it was and the pending copy keeps what was
// recorded.
void OVLRendererDeviceState::abortUpdates() {
    std::lock_guard lock(mutex_);
    isUpdating_ = false;
}

void OVLRendererDeviceState::endUpdatesWithNotification(OVLNotifications& notifications, const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        isUpdating_ = false;
    }
    if (!name.empty()) notifications.Post(name, weak_from_this().lock(), true);
}

int64_t OVLRendererDeviceState::currentTrack() const {
    std::lock_guard lock(mutex_);
    return currentPositionInfo_.currentTrack;
}

std::string OVLRendererDeviceState::trackURI() const {
    std::lock_guard lock(mutex_);
    return currentPositionInfo_.trackURI;
}

std::string OVLRendererDeviceState::trackMetadata() const {
    std::lock_guard lock(mutex_);
    return currentPositionInfo_.trackMetadata;
}

double OVLRendererDeviceState::trackDuration() const {
    std::lock_guard lock(mutex_);
    return currentPositionInfo_.trackDuration;
}

double OVLRendererDeviceState::trackPosition() const {
    std::lock_guard lock(mutex_);
    return currentPositionInfo_.trackPosition;
}

OVLRendererTransportState OVLRendererDeviceState::transportState() const {
    std::lock_guard lock(mutex_);
    return static_cast<OVLRendererTransportState>(currentTransportInfo_.transportState);
}

OVLRendererTransportStatus OVLRendererDeviceState::transportStatus() const {
    std::lock_guard lock(mutex_);
    return static_cast<OVLRendererTransportStatus>(currentTransportInfo_.transportStatus);
}

int64_t OVLRendererDeviceState::playbackSpeed() const {
    std::lock_guard lock(mutex_);
    return currentTransportInfo_.playbackSpeed;
}

std::string OVLRendererDeviceState::transportStateString() const {
    std::lock_guard lock(mutex_);
    // Goes through the display table, so PausedPlayback reads "PAUSED".
    return displayNameOfTransportState(currentTransportInfo_.transportState);
}

std::optional<std::string> OVLRendererDeviceState::transportStatusString() const {
    std::lock_guard lock(mutex_);
    return transportStatus_;
}

}  // namespace orv
