#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orv {

class OVLMediaRenderer;

// What the UPnP media controller calls on the renderer task an action was sent for. The
// task base class implements it; the result callbacks are empty unless a task overrides
// them. Called on the control point's thread.
class OVLUPnPTaskCallbacks {
public:
    virtual ~OVLUPnPTaskCallbacks() = default;

    virtual int taskType() const = 0;
    virtual std::string description() const = 0;
    virtual bool isValid() const = 0;
    virtual void setActionFailureCount(int32_t count) = 0;
    virtual std::shared_ptr<OVLMediaRenderer> mediaRenderer() const = 0;

    virtual void onSetAVTransportURIResult() {}
    virtual void onPlayResult() {}
    virtual void onStopResult() {}
    virtual void onPauseResult() {}
    virtual void onSeekResult() {}
    virtual void onGetCurrentTransportActionsResult() {}
    virtual void onGetTransportInfoResult(const std::string& /*state*/, const std::string& /*status*/,
                                          int64_t /*playbackSpeed*/) {}
    virtual void onGetPositionInfoResult(int64_t /*track*/, const std::string& /*trackURI*/,
                                         const std::string& /*trackMetadata*/, double /*trackDuration*/,
                                         double /*trackPosition*/) {}
    virtual void onGetMediaInfoResultCurrentURI(const std::string& /*currentURI*/,
                                                const std::string& /*currentMetadata*/) {}
    virtual void onSetVolumeResult() {}
    virtual void onSetMuteResult() {}
    virtual void onGetVolumeResult(float /*volume*/) {}
    virtual void onGetMuteResult(bool /*mute*/) {}

    // A UPnP fault (code 0 when the fault carried none).
    virtual void handleError(uint64_t code, const std::string& description) = 0;
    // An answer the task could not use.
    virtual void handleActionResponseError(uint64_t code, const std::string& description) = 0;
    // The peer did not answer at the transport level.
    virtual void handleTimeout() = 0;
    // A good answer for a task the queue no longer wants.
    virtual void handleTaskInvalid() = 0;
};

}  // namespace orv
