/*
 * Adapts an OVLMediaController to the OVLMediaControllerActions interface. A private class holds
 * the controller and passes every request through unchanged, with its device data, arguments and
 * task. For the four rendering-control requests it returns the controller's own result.
 * forMediaController is the only way to build the adapter, and it refuses a null controller.
 */
#include "OVLDLNA/Renderer/OVLMediaControllerActions.h"

#include "OVLDLNA/Registry/OVLMediaController.h"
#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"

namespace orv {

namespace {

// Shares ownership of the controller, so the controller lives at least as long as any renderer
// holding this adapter.
class MediaControllerActions final : public OVLMediaControllerActions {
public:
    explicit MediaControllerActions(std::shared_ptr<OVLMediaController> controller) : c_(std::move(controller)) {}

    void RequestSetAVTransportURI(const OVLUPnPDeviceDataReference& d, const std::string& uri,
                                  const std::string& metadata, std::shared_ptr<OVLMediaRendererTask> t) override {
        c_->RequestSetAVTransportURI(d, uri, metadata, t);
    }
    void RequestPlay(const OVLUPnPDeviceDataReference& d, std::shared_ptr<OVLMediaRendererTask> t) override {
        c_->RequestPlay(d, t);
    }
    void RequestPause(const OVLUPnPDeviceDataReference& d, std::shared_ptr<OVLMediaRendererTask> t) override {
        c_->RequestPause(d, t);
    }
    void RequestStop(const OVLUPnPDeviceDataReference& d, std::shared_ptr<OVLMediaRendererTask> t) override {
        c_->RequestStop(d, t);
    }
    void RequestSeek(const OVLUPnPDeviceDataReference& d, float position,
                     std::shared_ptr<OVLMediaRendererTask> t) override {
        c_->RequestSeek(d, position, t);
    }
    void RequestGetTransportInfo(const OVLUPnPDeviceDataReference& d, std::shared_ptr<OVLMediaRendererTask> t) override {
        c_->RequestGetTransportInfo(d, t);
    }
    void RequestGetPositionInfo(const OVLUPnPDeviceDataReference& d, std::shared_ptr<OVLMediaRendererTask> t) override {
        c_->RequestGetPositionInfo(d, t);
    }
    void RequestGetMediaInfo(const OVLUPnPDeviceDataReference& d, std::shared_ptr<OVLMediaRendererTask> t) override {
        c_->RequestGetMediaInfo(d, t);
    }
    void RequestGetProtocolInfo(const OVLUPnPDeviceDataReference& d, std::shared_ptr<OVLMediaRendererTask> t) override {
        c_->RequestGetProtocolInfo(d, t);
    }
    // The bool is the controller's answer. The renderer reads false as "nothing sent": it marks
    // the device unable to do the action and answers the task itself.
    bool RequestGetMute(const OVLUPnPDeviceDataReference& d, std::shared_ptr<OVLMediaRendererTask> t) override {
        return c_->RequestGetMute(d, t);
    }
    bool RequestGetVolume(const OVLUPnPDeviceDataReference& d, std::shared_ptr<OVLMediaRendererTask> t) override {
        return c_->RequestGetVolume(d, t);
    }
    bool RequestSetMute(const OVLUPnPDeviceDataReference& d, bool mute, std::shared_ptr<OVLMediaRendererTask> t) override {
        return c_->RequestSetMute(d, mute, t);
    }
    bool RequestSetVolume(const OVLUPnPDeviceDataReference& d, float volume,
                          std::shared_ptr<OVLMediaRendererTask> t) override {
        return c_->RequestSetVolume(d, volume, t);
    }

private:
    // Never null, because forMediaController returns before construction when the controller is
    // null.
    std::shared_ptr<OVLMediaController> c_;
};

}  // namespace

std::shared_ptr<OVLMediaControllerActions> OVLMediaControllerActions::forMediaController(
    std::shared_ptr<OVLMediaController> controller) {
    // A null controller gives a null adapter. A renderer built with it keeps no actions, so each
    // of its UPnP action wrappers ends the task as invalid.
    if (!controller) return nullptr;
    return std::make_shared<MediaControllerActions>(std::move(controller));
}

}  // namespace orv
