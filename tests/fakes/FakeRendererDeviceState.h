#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "OVLDLNA/OVLRendererDeviceState.h"

namespace orv::fakes {

// A renderer state the test sets directly, or fills through the poll's batch calls. A
// batch commits the parsed transport info and the position info and works out the three
// change flags; the strings are parsed the way renderers report them.
class FakeRendererDeviceState final : public OVLRendererDeviceState {
public:
    OVLRendererTransportState transportState() const override { return transportState_.load(); }
    double trackDuration() const override { return trackDuration_.load(); }
    double trackPosition() const override { return trackPosition_.load(); }
    OVLRendererTransportStatus transportStatus() const override { return transportStatus_.load(); }

    void setTransportState(OVLRendererTransportState s) { transportState_ = s; }
    void setTrackDuration(double d) { trackDuration_ = d; }
    void setTrackPosition(double p) { trackPosition_ = p; }
    void setTransportStatus(OVLRendererTransportStatus s) { transportStatus_ = s; }

    void beginUpdates() override {
        std::lock_guard lock(mutex_);
        updating_ = true;
        ++batchesBegun_;
    }
    void didReceiveTransportInfo(const std::string& state, const std::string& status, int64_t) override {
        std::lock_guard lock(mutex_);
        pendingState_ = parseState(state);
        pendingStatus_ = parseStatus(status);
        pendingStatusString_ = status;
    }
    void didReceivePositionInfo(int64_t, const std::string& trackURI, const std::string& trackMetadata,
                                double trackDuration, double trackPosition) override {
        std::lock_guard lock(mutex_);
        pendingURI_ = trackURI;
        pendingMetadata_ = trackMetadata;
        pendingDuration_ = trackDuration;
        pendingPosition_ = trackPosition;
    }
    void endUpdates() override {
        std::lock_guard lock(mutex_);
        trackURIChanged_ = trackURI_ != pendingURI_;
        transportStateChanged_ = transportState_ != pendingState_;
        transportStatusChanged_ = transportStatus_ != pendingStatus_;
        trackURI_ = pendingURI_;
        trackMetadata_ = pendingMetadata_;
        trackDuration_ = pendingDuration_;
        trackPosition_ = pendingPosition_;
        transportState_ = pendingState_;
        transportStatus_ = pendingStatus_;
        statusString_ = pendingStatusString_;
        updating_ = false;
        ++commits_;
    }
    void abortUpdates() override {
        std::lock_guard lock(mutex_);
        updating_ = false;
        ++aborts_;
    }

    std::string trackURI() const override {
        std::lock_guard lock(mutex_);
        return trackURI_;
    }
    std::string trackMetadata() const override {
        std::lock_guard lock(mutex_);
        return trackMetadata_;
    }
    std::string transportStateString() const override {
        switch (transportState_.load()) {
            case OVLRendererTransportState::Playing: return "PLAYING";
            case OVLRendererTransportState::PausedPlayback: return "PAUSED";
            case OVLRendererTransportState::Stopped: return "STOPPED";
            case OVLRendererTransportState::Transitioning: return "TRANSITIONING";
            case OVLRendererTransportState::NoMediaPresent: return "NOMEDIAPRESENT";
            case OVLRendererTransportState::Buffering: return "BUFFERING";
        }
        return "None";
    }
    std::optional<std::string> transportStatusString() const override {
        std::lock_guard lock(mutex_);
        return statusString_;
    }
    bool trackURIChanged() const override { return trackURIChanged_.load(); }
    bool transportStateChanged() const override { return transportStateChanged_.load(); }
    bool transportStatusChanged() const override { return transportStatusChanged_.load(); }
    bool isBuffering() const override { return buffering_.load(); }
    void setIsBuffering(bool buffering) override { buffering_ = buffering; }

    int commits() const { return commits_.load(); }
    int aborts() const { return aborts_.load(); }
    int batchesBegun() const { return batchesBegun_.load(); }
    bool updating() const {
        std::lock_guard lock(mutex_);
        return updating_;
    }

    static OVLRendererTransportState parseState(const std::string& s) {
        if (s == "PLAYING") return OVLRendererTransportState::Playing;
        if (s == "PAUSED_PLAYBACK") return OVLRendererTransportState::PausedPlayback;
        if (s == "STOPPED") return OVLRendererTransportState::Stopped;
        if (s == "TRANSITIONING") return OVLRendererTransportState::Transitioning;
        return OVLRendererTransportState::NoMediaPresent;
    }
    static OVLRendererTransportStatus parseStatus(const std::string& s) {
        if (s == "ERROR_OCCURRED") return OVLRendererTransportStatus::ErrorOccurred;
        if (s == "STATUS_MEDIA_END") return OVLRendererTransportStatus::MediaEnd;
        if (s == "URI") return OVLRendererTransportStatus::URI;
        if (s == "PREPARE") return OVLRendererTransportStatus::Prepare;
        return OVLRendererTransportStatus::OK;
    }

private:
    std::atomic<OVLRendererTransportState> transportState_{OVLRendererTransportState::NoMediaPresent};
    std::atomic<double> trackDuration_{0};
    std::atomic<double> trackPosition_{0};
    std::atomic<OVLRendererTransportStatus> transportStatus_{OVLRendererTransportStatus::OK};
    std::atomic<bool> trackURIChanged_{false};
    std::atomic<bool> transportStateChanged_{false};
    std::atomic<bool> transportStatusChanged_{false};
    std::atomic<bool> buffering_{false};
    std::atomic<int> commits_{0};
    std::atomic<int> aborts_{0};
    std::atomic<int> batchesBegun_{0};

    mutable std::mutex mutex_;
    bool updating_ = false;
    std::string trackURI_;
    std::string trackMetadata_;
    std::optional<std::string> statusString_;
    OVLRendererTransportState pendingState_ = OVLRendererTransportState::NoMediaPresent;
    OVLRendererTransportStatus pendingStatus_ = OVLRendererTransportStatus::OK;
    std::string pendingStatusString_;
    std::string pendingURI_;
    std::string pendingMetadata_;
    double pendingDuration_ = 0;
    double pendingPosition_ = 0;
};

}  // namespace orv::fakes
