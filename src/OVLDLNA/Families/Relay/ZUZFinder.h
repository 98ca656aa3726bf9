#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv {

class OVLRendererDevice;

// The cloud-relay client. At its first start it reconnects the remembered relay sessions in
// extension mode and forgets them otherwise.
class ZUZFinder {
public:
    using Provider = std::function<std::shared_ptr<ZUZFinder>()>;

    virtual ~ZUZFinder() = default;

    // Has the family's receiver play the media at `url`; the default does nothing.
    virtual void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                           const std::shared_ptr<OVLRendererDevice>& device) {
        (void)url, (void)contentType, (void)device;
    }

    // The one finder, created on first use by the installed provider (the family
    // connector's, or a test's); null without one.
    static std::shared_ptr<ZUZFinder> onlyInstance();
    static void setOnlyInstanceProvider(Provider provider);

    // Joins the relay session as observer and sender; remembers it unless in extension mode.
    // Stops the media playing on the device; the default does nothing.
    virtual void stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) { (void)device; }
    virtual void connectToDeviceWithSessionID(const std::string& sessionID) = 0;
    // Adds every known relay device that has a uuid and is not on the local network to the
    // registry again.
    virtual void reloadDevices() = 0;
    // Opens the relay connection (SDK start; again after disconnectWS); the default does nothing.
    virtual void start() {}
    // Closes the relay connection (SDK stop); the default does nothing.
    virtual void disconnectWS() {}
};

}  // namespace orv
