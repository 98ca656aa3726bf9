#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv {

class OVLRendererDevice;

// The registry of Samsung TVs running the receiver app; its work begins at start().
class SAMSUNGWSFinder {
public:
    using Provider = std::function<std::shared_ptr<SAMSUNGWSFinder>()>;

    virtual ~SAMSUNGWSFinder() = default;

    // Has the family's receiver play the media at `url`; the default does nothing.
    virtual void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                           const std::shared_ptr<OVLRendererDevice>& device) {
        (void)url, (void)contentType, (void)device;
    }

    // The one finder, created on first use by the installed provider (the family
    // connector's, or a test's); null without one.
    static std::shared_ptr<SAMSUNGWSFinder> onlyInstance();
    static void setOnlyInstanceProvider(Provider provider);

    virtual void pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    virtual void seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>& device) = 0;
    // Stops the media playing on the device; the default does nothing.
    virtual void stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) { (void)device; }
    // Opens the receiver app's store page on the TV at the device's host and waits for the app.
    virtual void installSamsungAppOnDevice(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    virtual std::shared_ptr<OVLRendererDevice> deviceWithDLNAUUID(const std::string& uuid) = 0;
    // The receiver-app record that stands for the device, else the same device.
    virtual std::shared_ptr<OVLRendererDevice> FindNativePlayerOnDevice(
        const std::shared_ptr<OVLRendererDevice>& device) = 0;
    // Drops the receiver-app record from the finder and from the registry.
    virtual void WSDeviceRemoved(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    virtual void resetDeviceList() = 0;
    // The SDK start: fetches the receiver-app support list once; the default does nothing.
    virtual void start() {}
};

}  // namespace orv
