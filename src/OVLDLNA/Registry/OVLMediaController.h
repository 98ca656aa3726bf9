#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Families/OVLFamilyFinders.h"
#include "OVLDLNA/UPnP/UPnPControlPoint.h"

namespace orv {

class OVLMediaControllerWrapper;
class OVLMediaRenderer;
class OVLRendererDevice;
class OVLUPnPTaskCallbacks;

namespace platform {
class RunLoop;
class SerialQueue;
}  // namespace platform

// What the bridge reaches above its layer; unset entries do nothing.
struct OVLMediaControllerHooks {
    // Who takes the Roku players and DIAL devices found: the switched-on families first, then
    // the DIAL finder. The SDK's root attaches its families once they are made.
    OVLFamilyFinders families;
    // The registry the renderers found here go to; made after this bridge, so asked for.
    std::function<std::shared_ptr<OVLMediaControllerWrapper>()> registry;
    // Defaults to the registry's current renderer.
    std::function<std::shared_ptr<OVLMediaRenderer>()> currentMediaRenderer;
    // Where registry changes go (the SDK's main loop); without one they are dropped.
    platform::RunLoop* mainLoop = nullptr;
};

// The bridge between our UPnP control point and the SDK: takes in the renderers, Roku
// players and DIAL devices the control point finds, sends the renderer tasks' UPnP AV
// actions with their fixed arguments, and routes each answer back to its task.
class OVLMediaController : public UPnPControlPointListener, public std::enable_shared_from_this<OVLMediaController> {
public:
    static constexpr const char* kAVTransport = "urn:schemas-upnp-org:service:AVTransport:*";
    static constexpr const char* kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:*";
    static constexpr const char* kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:*";

    using Hooks = OVLMediaControllerHooks;

    static std::shared_ptr<OVLMediaController> create(std::shared_ptr<UPnPControlPoint> controlPoint, Hooks hooks = {});
    ~OVLMediaController() override;

    std::shared_ptr<UPnPControlPoint> controlPoint() const { return controlPoint_; }
    // The families made after this bridge; read on the network thread.
    void attachFamilies(OVLFamilyFinders families);
    // The registry runs its forget-and-reload of UPnP renderers here.
    platform::SerialQueue& queue() { return *queue_; }

    std::shared_ptr<UPnPDeviceData> FindDeviceData(const std::string& uuid) const;
    void RemoveDevice(const std::shared_ptr<UPnPDeviceData>& device);
    void RemoveDeviceWithUUID(const std::string& uuid);
    void ForgetAllRenderers();

    using Device = std::shared_ptr<UPnPDeviceData>;
    using Task = std::shared_ptr<OVLUPnPTaskCallbacks>;
    void RequestSetAVTransportURI(const Device& device, const std::string& uri, const std::string& metadata,
                                  const Task& task);
    void RequestPlay(const Device& device, const Task& task);
    void RequestPause(const Device& device, const Task& task);
    void RequestStop(const Device& device, const Task& task);
    void RequestSeek(const Device& device, float position, const Task& task);
    void RequestGetTransportInfo(const Device& device, const Task& task);
    void RequestGetPositionInfo(const Device& device, const Task& task);
    void RequestGetMediaInfo(const Device& device, const Task& task);
    int RequestGetCurrentTransportActions(const Device& device, const Task& task);
    void RequestGetProtocolInfo(const Device& device, const Task& task);
    bool RequestGetMute(const Device& device, const Task& task);
    bool RequestGetVolume(const Device& device, const Task& task);
    bool RequestSetMute(const Device& device, bool mute, const Task& task);
    // False, with nothing sent, when the device has no RenderingControl volume to set.
    bool RequestSetVolume(const Device& device, float volume, const Task& task);

    // "HH:MM:SS" of a position, as a time of day: fractions dropped, hours wrap at 24.
    static std::string seekTarget(float seconds);
    // The DesiredVolume for a volume of 0..1, or null when the device has no volume range.
    static std::optional<long long> desiredVolume(float volume, const UPnPDeviceData& device, bool volumeZeroFail);
    // Resolves the five predefined character references once more.
    static std::string resolveCharacterReferences(const std::string& text);

    // Control-point listener: the device intake and removal.
    void onDeviceReady(const std::shared_ptr<UPnPDeviceData>& device) override;
    void onDeviceRemoved(const std::shared_ptr<UPnPDeviceData>& device) override;

private:
    OVLMediaController(std::shared_ptr<UPnPControlPoint> controlPoint, Hooks hooks);

    bool OnMRAdded(const std::shared_ptr<UPnPDeviceData>& device);
    void OnMRRemoved(const std::shared_ptr<UPnPDeviceData>& device);
    bool send(const Device& device, const char* serviceType, const std::string& action, UPnPArguments arguments,
              const Task& task);
    void OnActionResponse(const UPnPActionResult& result, const std::string& action, const Device& device,
                          const Task& task);
    void deliverResult(UPnPActionResult result, const std::string& action, const Device& device, const Task& task);
    void onMain(std::function<void()> work);
    std::shared_ptr<OVLMediaControllerWrapper> registry() const;
    std::shared_ptr<OVLMediaRenderer> currentMediaRenderer() const;
    OVLFamilyFinders families() const;

    std::shared_ptr<UPnPControlPoint> controlPoint_;
    Hooks hooks_;
    // Guards only the families in hooks_.
    mutable std::mutex familiesMutex_;
    std::unique_ptr<platform::SerialQueue> queue_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<UPnPDeviceData>> devices_;  // the accepted devices
};

}  // namespace orv
