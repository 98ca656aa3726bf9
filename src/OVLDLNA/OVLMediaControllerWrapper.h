#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OVLCommon/OVLRendererRegistryLink.h"
#include "platform/Observable.h"

namespace orv {

class OVLMediaController;
class OVLMediaItem;
class OVLMediaPlayList;
class OVLMediaRenderer;
class OVLPlaybackOptions;
class OVLRendererDevice;
class OVLRendererDeviceDescription;
class OVLRendererDeviceList;

// The SDK-wide registry of discovered receivers and of the current receiver, and the
// playback front for the current renderer.
class OVLMediaControllerWrapper : public OVLRendererRegistryLink {
public:
    using Provider = std::function<std::shared_ptr<OVLMediaControllerWrapper>()>;
    using Factory = std::function<std::shared_ptr<OVLMediaControllerWrapper>(std::shared_ptr<OVLMediaController>)>;
    using DevicesListSubscription = platform::Observable<std::shared_ptr<OVLRendererDeviceList>>::Subscription;
    using CurrentRendererSubscription = platform::Observable<std::shared_ptr<OVLMediaRenderer>>::Subscription;

    virtual ~OVLMediaControllerWrapper() = default;

    // The one registry (the service manager's), or null while there is none. The service
    // manager installs the provider; it may create the manager on first use.
    static std::shared_ptr<OVLMediaControllerWrapper> defaultWrapper();
    // Also installs the registry for the layers below (OVLRendererRegistryLink).
    static void setDefaultWrapperProvider(Provider provider);
    std::optional<std::string> currentRendererFriendlyName() const override;
    // Creates a registry over the UPnP engine's media controller through the installed
    // factory (the renderer control's, or a test's); null without one.
    static std::shared_ptr<OVLMediaControllerWrapper> initWithMediaController(
        std::shared_ptr<OVLMediaController> mediaController);
    static void setFactory(Factory factory);

    virtual std::shared_ptr<OVLRendererDeviceList> devicesList() const = 0;
    // Told with the list whenever a receiver is added, removed or made current (on the
    // main loop), also when the count stays the same.
    [[nodiscard]] virtual DevicesListSubscription observeDevicesList(
        std::function<void(const std::shared_ptr<OVLRendererDeviceList>&)> observer) = 0;
    // A copy of the records in list order, taken under the list lock.
    virtual std::vector<std::shared_ptr<OVLRendererDevice>> rendererDevices() const = 0;
    virtual int64_t deviceCount() const = 0;
    virtual std::shared_ptr<OVLRendererDevice> currentDevice() const = 0;
    virtual std::shared_ptr<OVLMediaRenderer> currentMediaRenderer() const = 0;
    // Told whenever a different renderer (or none) becomes current.
    [[nodiscard]] virtual CurrentRendererSubscription observeCurrentMediaRenderer(
        std::function<void(const std::shared_ptr<OVLMediaRenderer>&)> observer) = 0;
    virtual std::shared_ptr<OVLMediaPlayList> currentMediaPlaylist() const = 0;

    // False, after the "no longer available" alert, for a uuid the registry does not list.
    virtual bool setCurrentDeviceWithUUID(const std::string& uuid, bool silentInit) = 0;
    // After an item: 1 repeat, 2 next, 3 random, anything else stop.
    virtual void setAutoplay(int autoplay) = 0;
    virtual void play(const std::shared_ptr<OVLMediaItem>& item, bool force,
                      const std::shared_ptr<OVLPlaybackOptions>& options) = 0;
    virtual void stop() = 0;
    virtual void togglePause() = 0;
    virtual void seek(double seconds) = 0;
    virtual void resetRenderer() = 0;
    virtual void removePlatinumRendererDevicesAndReload(bool reload) = 0;
    virtual void removePlatinumRendererDevicesAndReload(bool reload, bool synchronized) = 0;
    virtual void haltPlaybackInBackgroundMode() = 0;
    virtual void restoreHaltedPlayback() = 0;
    virtual void setLastRequestedURI(const std::string& uri) = 0;
    virtual void setLastRequestedMediaItem(const std::shared_ptr<OVLMediaItem>& item) = 0;
    // Offers the devices refused earlier as unsupported again (on the main loop; the caller
    // does not wait).
    void recheckUnsupportedDevices() override = 0;

    // The UPnP media controller's reports, on the main loop. A registry that does not take
    // them ignores them.
    virtual void addMediaRenderer(const std::shared_ptr<OVLRendererDevice>& /*device*/) {}
    virtual void removeDeviceWithUUID(const std::string& /*uuid*/) {}
    virtual void sendDeviceDescription(const std::shared_ptr<OVLRendererDeviceDescription>& /*description*/) {}
};

}  // namespace orv
