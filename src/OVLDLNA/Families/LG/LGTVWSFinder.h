#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv {

class OVLRendererDevice;
class ZUZDevice;

// The registry of LG webOS TVs; devices are matched by host.
class LGTVWSFinder {
public:
    using Provider = std::function<std::shared_ptr<LGTVWSFinder>()>;

    virtual ~LGTVWSFinder() = default;

    // Has the family's receiver play the media at `url`; the default does nothing.
    virtual void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                           const std::shared_ptr<OVLRendererDevice>& device) {
        (void)url, (void)contentType, (void)device;
    }

    // The one finder, created on first use by the installed provider (the family
    // connector's, or a test's); null without one.
    static std::shared_ptr<LGTVWSFinder> onlyInstance();
    static void setOnlyInstanceProvider(Provider provider);

    // SSDP search for LG sets.
    virtual void startWebOSSearch() = 0;
    virtual void pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    virtual void seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>& device) = 0;
    virtual void stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    // The defaults do nothing (and answer no).
    virtual void resumeMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) { (void)device; }
    virtual void getPositionFromDevice(const std::shared_ptr<OVLRendererDevice>& device) { (void)device; }
    // Whether the receiver app is known installed on the TV of that record's host; an
    // undetermined TV is asked, and answers later through the registry.
    virtual bool isAppInstalledInDevice(const std::shared_ptr<OVLRendererDevice>& device) {
        (void)device;
        return false;
    }
    // Clears the device being rendered to and adds a pending device to the registry.
    virtual void playStopped(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    virtual std::shared_ptr<OVLRendererDevice> deviceWithHost(const std::string& host) = 0;
    // The receiver-app record with the device's host (taking over its DLNA uuid, current
    // flag and model description), else the same device.
    virtual std::shared_ptr<OVLRendererDevice> FindNativePlayerOnDevice(
        const std::shared_ptr<OVLRendererDevice>& device) = 0;
    // Withdraws the finder's devices from the registry, empties it and searches again.
    virtual void resetDeviceList() = 0;

    // A DLNA renderer is starting for this LG TV; the default does nothing.
    virtual void initStarted(const std::shared_ptr<OVLRendererDevice>& device) { (void)device; }

    // A player of the cloud relay that is an LG TV; the default does nothing.
    virtual void addDeviceFromZUZ(const std::shared_ptr<ZUZDevice>& device) { (void)device; }
};

}  // namespace orv
