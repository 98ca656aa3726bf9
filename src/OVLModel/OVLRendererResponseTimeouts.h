#pragma once

#include "platform/Value.h"

namespace orv {

// One ActionResponseTimeouts row: how long to wait for each UPnP action's answer, in
// seconds. Immutable once built.
class OVLRendererResponseTimeouts {
public:
    explicit OVLRendererResponseTimeouts(const platform::ValueDictionary& row);

    // The row's time-out for actions 0 to 13; the default time-out for any other code.
    double timeoutForAction(int action) const;

    double unknownResponseTimeout() const { return unknownResponseTimeout_; }
    double setAVTransportURIResponseTimeout() const { return timeouts_[0]; }
    double playResponseTimeout() const { return timeouts_[1]; }
    double stopResponseTimeout() const { return timeouts_[2]; }
    double pauseResponseTimeout() const { return timeouts_[3]; }
    double seekResponseTimeout() const { return timeouts_[4]; }
    double getCurrentTransportActionsResponseTimeout() const { return timeouts_[5]; }
    double getTransportInfoResponseTimeout() const { return timeouts_[6]; }
    double getPositionInfoResponseTimeout() const { return timeouts_[7]; }
    double getMediaInfoResponseTimeout() const { return timeouts_[8]; }
    double setVolumeResponseTimeout() const { return timeouts_[9]; }
    double setMuteResponseTimeout() const { return timeouts_[10]; }
    double getVolumeResponseTimeout() const { return timeouts_[11]; }
    double getMuteResponseTimeout() const { return timeouts_[12]; }
    double getProtocolInfoResponseTimeout() const { return timeouts_[13]; }

private:
    static constexpr int kActionCount = 14;

    double unknownResponseTimeout_ = 15.0;
    double timeouts_[kActionCount] = {};
};

}  // namespace orv
