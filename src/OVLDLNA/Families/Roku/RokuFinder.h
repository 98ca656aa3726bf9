#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv {

class OVLRendererDevice;

// The registry of Roku players. Commands for a device it does not know by uuid do nothing.
class RokuFinder {
public:
    using Provider = std::function<std::shared_ptr<RokuFinder>()>;

    virtual ~RokuFinder() = default;

    // Has the family's receiver play the media at `url`; the default does nothing.
    virtual void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                           const std::shared_ptr<OVLRendererDevice>& device) {
        (void)url, (void)contentType, (void)device;
    }

    // The one finder, created on first use by the installed provider (the family
    // connector's, or a test's); null without one.
    static std::shared_ptr<RokuFinder> onlyInstance();
    static void setOnlyInstanceProvider(Provider provider);

    // Channel id of the receiver channel, used by installPlayerOnDevice.
    virtual void setRokuChannelID(const std::string& channelID) = 0;
    virtual void pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    virtual void seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>& device) = 0;
    // Stops the media playing on the device; the default does nothing.
    virtual void stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) { (void)device; }
    virtual void installPlayerOnDevice(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    // Wraps a record from UPnP discovery as a Roku player and starts its channel check.
    virtual void addRokuDevice(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    virtual void resetDeviceList() = 0;
};

}  // namespace orv
