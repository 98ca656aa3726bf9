#pragma once

#include <memory>
#include <string>

namespace orv {

class OVLMediaController;
class OVLMediaRendererTask;
class UPnPDeviceData;

// The UPnP control point's record of one device.
using OVLUPnPDeviceDataReference = std::shared_ptr<UPnPDeviceData>;

// The UPnP AV actions the media controller sends for a renderer's tasks. Each answer,
// failure or transport time-out goes back to the task given here; the task is held until
// then. The four rendering-control requests answer false when nothing could be sent.
class OVLMediaControllerActions {
public:
    virtual ~OVLMediaControllerActions() = default;

    // The requests as the media controller sends them; null for a null controller.
    static std::shared_ptr<OVLMediaControllerActions> forMediaController(std::shared_ptr<OVLMediaController> controller);

    virtual void RequestSetAVTransportURI(const OVLUPnPDeviceDataReference& device, const std::string& uri,
                                          const std::string& metadata,
                                          std::shared_ptr<OVLMediaRendererTask> task) = 0;
    virtual void RequestPlay(const OVLUPnPDeviceDataReference& device, std::shared_ptr<OVLMediaRendererTask> task) = 0;
    virtual void RequestPause(const OVLUPnPDeviceDataReference& device, std::shared_ptr<OVLMediaRendererTask> task) = 0;
    virtual void RequestStop(const OVLUPnPDeviceDataReference& device, std::shared_ptr<OVLMediaRendererTask> task) = 0;
    virtual void RequestSeek(const OVLUPnPDeviceDataReference& device, float position,
                             std::shared_ptr<OVLMediaRendererTask> task) = 0;
    virtual void RequestGetTransportInfo(const OVLUPnPDeviceDataReference& device,
                                         std::shared_ptr<OVLMediaRendererTask> task) = 0;
    virtual void RequestGetPositionInfo(const OVLUPnPDeviceDataReference& device,
                                        std::shared_ptr<OVLMediaRendererTask> task) = 0;
    virtual void RequestGetMediaInfo(const OVLUPnPDeviceDataReference& device,
                                     std::shared_ptr<OVLMediaRendererTask> task) = 0;
    virtual void RequestGetProtocolInfo(const OVLUPnPDeviceDataReference& device,
                                        std::shared_ptr<OVLMediaRendererTask> task) = 0;
    virtual bool RequestGetMute(const OVLUPnPDeviceDataReference& device, std::shared_ptr<OVLMediaRendererTask> task) = 0;
    virtual bool RequestGetVolume(const OVLUPnPDeviceDataReference& device,
                                  std::shared_ptr<OVLMediaRendererTask> task) = 0;
    virtual bool RequestSetMute(const OVLUPnPDeviceDataReference& device, bool mute,
                                std::shared_ptr<OVLMediaRendererTask> task) = 0;
    virtual bool RequestSetVolume(const OVLUPnPDeviceDataReference& device, float volume,
                                  std::shared_ptr<OVLMediaRendererTask> task) = 0;
};

}  // namespace orv
