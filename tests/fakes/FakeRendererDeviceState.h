/*
 * Renderer device state whose four values the test sets directly. Each value is its own atomic, so
 * setters on the test thread and getters on other threads need no lock, though the four are not
 * read together as one snapshot.
 */
#pragma once

#include <atomic>

#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"

namespace orv::fakes {

// A renderer state the test sets directly.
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

private:
    // Starts with NoMediaPresent, status OK, and zero duration and position.
    std::atomic<OVLRendererTransportState> transportState_{OVLRendererTransportState::NoMediaPresent};
    std::atomic<double> trackDuration_{0};
    std::atomic<double> trackPosition_{0};
    std::atomic<OVLRendererTransportStatus> transportStatus_{OVLRendererTransportStatus::OK};
};

}  // namespace orv::fakes
