#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLCommon/OVLRendererRegistryLink.h"
#include "OVLDLNA/Families/OVLFamilyFinders.h"
#include "OVLDLNA/DeviceAddressRule.h"
#include "OVLDLNA/Families/RegistryPort.h"
#include "OVLDLNA/Registry/UPnPEnginePort.h"
#include "OVLCommon/OVLNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"
#include "platform/RunLoop.h"

namespace orv {

class ChromecastController;
class OVLMediaController;
class OVLMediaFiltering;
class OVLMediaItem;
class OVLMediaPlayList;
class OVLMediaRenderer;
class OVLPlaybackOptions;
class OVLPlayerCapabilitiesCache;
class OVLRendererDevice;
class OVLRendererDeviceDescription;
class OVLRendererDeviceList;
class UPnPDeviceData;

namespace platform {
class UserDefaults;
}

// The SDK-wide registry of discovered receivers of every family, of the current receiver
// and its renderer, and the playback front for the current renderer. It runs on the main
// loop; its lock (the device list's) only guards the list against readers elsewhere.
class OVLMediaControllerWrapper : public OVLRendererRegistryLink,
                                  public RegistryPort,
                                  public std::enable_shared_from_this<OVLMediaControllerWrapper> {
public:
    using DevicesListSubscription = platform::Observable<std::shared_ptr<OVLRendererDeviceList>>::Subscription;
    using CurrentRendererSubscription = platform::Observable<std::shared_ptr<OVLMediaRenderer>>::Subscription;
    using DevicePtr = RegistryPort::DevicePtr;

    static constexpr const char* kLastSelectedDeviceUUIDKey = "LastSelectedDeviceUUID";
    static constexpr const char* kShowAllDevicesSwitch = "OVLShowAllDevices";

    // What the registry reaches outside its own layer: the renderer controller, the features record and the string table. The application fills it at
    // start; tests fill it with fakes. Unset members do nothing (and find nothing).
    struct Services {
        // `initWithRendererDevice:mediaController:deviceData:`; device data is null except
        // for UPnP renderers.
        std::function<std::shared_ptr<OVLMediaRenderer>(const DevicePtr&, std::shared_ptr<UPnPDeviceData> deviceData)>
            makeRenderer;
        std::function<bool()> zuzSupport, rokuSupport, chromecastSupport;
        // The families, each asked while its own switch is on, and the Cast controller.
        OVLFamilyFinders finders;
        std::shared_ptr<ChromecastController> chromecastController;
        // The string table; the SDK's own table (or the key itself) when unset.
        std::function<std::string(const std::string&)> localizedString;
        // Capability checks, required: create() refuses services without them.
        std::function<bool(OVLRendererDevice&)> isMediaRendererSupported;
        std::function<bool()> isMediaRendererSupportLimited;
        std::function<bool(OVLRendererDevice&)> hasLimitedSonyTVWorkaround;
        // What each kind of receiver last said it plays, given to a new record of that kind.
        std::shared_ptr<OVLPlayerCapabilitiesCache> playerCapabilities;
        // Where listed players are registered by what they play.
        std::shared_ptr<OVLMediaFiltering> mediaFiltering;
        // The main loop, where rechecks and alerts run; at once without one.
        platform::RunLoop* mainLoop = nullptr;
        // Where the registry's changes are broadcast and address changes heard; none without one.
        std::shared_ptr<OVLNotifications> gateway;
        // Where the last selected receiver is kept; not kept without one.
        platform::UserDefaults* settings = nullptr;
    };

    // A registry with no services (fakes derive from it and answer everything themselves).
    OVLMediaControllerWrapper();
    static std::shared_ptr<OVLMediaControllerWrapper> create(std::shared_ptr<OVLMediaController> mediaController,
                                                             Services services);
    ~OVLMediaControllerWrapper() override;
    // What is built after the registry because it reports to it: the families' finders, the
    // Cast controller and the renderers' maker. Once, before any service starts.
    void attachReceivers(OVLFamilyFinders finders, std::shared_ptr<ChromecastController> chromecastController,
                         decltype(Services::makeRenderer) makeRenderer);
    // The UPnP engine, made before the registry but able to go first: attached once both
    // exist, detached before the engine goes. Without one the registry asks no engine.
    void attachUPnPEngine(std::shared_ptr<UPnPEnginePort> engine);
    void detachUPnPEngine();

    std::optional<std::string> currentRendererFriendlyName() const override;

    // ---- the registry ----
    virtual std::shared_ptr<OVLRendererDeviceList> devicesList() const;
    // Told with the list whenever a receiver is added, removed or made current (after the
    // change, without the registry's lock held), also when the count stays the same.
    [[nodiscard]] virtual DevicesListSubscription observeDevicesList(
        std::function<void(const std::shared_ptr<OVLRendererDeviceList>&)> observer);
    // A copy of the records in list order, taken under the list lock.
    virtual std::vector<DevicePtr> rendererDevices() const;
    virtual int64_t deviceCount() const;
    DevicePtr currentDevice() const override;
    virtual std::shared_ptr<OVLMediaRenderer> currentMediaRenderer() const;
    // Told whenever a different renderer (or none) becomes current.
    [[nodiscard]] virtual CurrentRendererSubscription observeCurrentMediaRenderer(
        std::function<void(const std::shared_ptr<OVLMediaRenderer>&)> observer);

    // Registers a device or replaces the listed one of the same uuid.
    void addMediaRenderer(const DevicePtr& device) override;
    void removeDeviceWithUUID(const std::string& uuid) override;
    // A record without uuid is ignored.
    void removeDeviceWithUUID(const std::optional<std::string>& uuid) {
        if (uuid) removeDeviceWithUUID(*uuid);
    }
    // Asks the UPnP kit to forget the device, and the devices it stands for; their loss comes
    // back as removeDeviceWithUUID.
    void removeDeviceFromPlt(const DevicePtr& device) override;
    void lookUpRendererNow(const std::optional<std::string>& uuid, const std::optional<std::string>& location) override;
    // A renderer's protocol-info description from the UPnP media controller; only logged.
    virtual void sendDeviceDescription(const std::shared_ptr<OVLRendererDeviceDescription>& description);
    void sendDeviceProtocolInfo(const DevicePtr&) {}
    virtual bool setCurrentDeviceIndex(int64_t index);
    // False, after the "no longer available" alert, for a uuid the registry does not list.
    bool setCurrentDeviceWithUUID(const std::string& uuid, bool silentInit) override;
    virtual bool setCurrentDevice(const DevicePtr& device, bool silentInit);
    void unsetCurrentDevice(bool unused) override;
    bool isDeviceSelected() const;
    int64_t currentDeviceIndex() const;
    bool canPlay() const;
    int64_t indexOfDeviceWithUUID(const std::string& uuid) const;
    DevicePtr deviceAtIndex(int64_t index) const;
    DevicePtr rendererDeviceWithHost(const std::string& host) const override;
    std::optional<std::string> currentRendererHost() const override;
    int64_t getDeviceIndexWithFriendlyName(const std::string& name, const std::string& host) const;
    std::optional<std::string> lastSelectedDeviceUUID() const;
    void setLastSelectedDeviceUUID(const std::optional<std::string>& uuid);
    // Called by a renderer once it has finished.
    virtual void removeMediaRendererWithUUID(const std::string& uuid);
    std::vector<std::shared_ptr<OVLMediaRenderer>> mediaRenderersList() const;
    std::vector<std::shared_ptr<OVLMediaRenderer>> deadMediaRenderers() const;
    std::vector<DevicePtr> unsupportedDevices() const;
    bool initialDeviceSearching() const;
    // Offers the devices refused earlier as unsupported again (on the main loop; the caller
    // does not wait).
    void recheckUnsupportedDevices() override;
    virtual void removePlatinumRendererDevicesAndReload(bool reload);
    virtual void removePlatinumRendererDevicesAndReload(bool reload, bool synchronized);
    // A UPnP action of this renderer got no answer in time.
    virtual void handleActionResponseTimeout(const DevicePtr& device, const std::string& descriptionURL);
    void showDeviceNoLongerAvailableAlert(const DevicePtr& device);
    void didReceiveNotification(const platform::Notification& notification);

    // ---- the playback front ----
    virtual std::shared_ptr<OVLMediaPlayList> currentMediaPlaylist() const;
    // After an item: 1 repeat, 2 next, 3 random, anything else stop.
    virtual void setAutoplay(int autoplay);
    // Queues a playback task on the current renderer with the request's flags.
    virtual void _play(const std::shared_ptr<OVLMediaItem>& item, uint32_t flags,
                       const std::shared_ptr<OVLPlaybackOptions>& options);
    // Flags 4 when forced, else 1.
    virtual void play(const std::shared_ptr<OVLMediaItem>& item, bool force,
                      const std::shared_ptr<OVLPlaybackOptions>& options);
    // Flags 1 with metadata, 2 without.
    void playSendMetadata(const std::shared_ptr<OVLMediaItem>& item, bool sendMetadata,
                          const std::shared_ptr<OVLPlaybackOptions>& options);
    void play(const std::shared_ptr<OVLMediaItem>& item, const std::shared_ptr<OVLPlaybackOptions>& options);
    void stopWithText(bool withText);
    void stopWithLogo();
    bool isPlaylistRunningOnAnyMediaRenderer() const;
    bool showPlayOnDeviceButton() const;
    void setShowPlayOnDeviceButton(bool show);
    // Splash items on the server's bundle resources (nothing hands them out in this system).
    std::shared_ptr<OVLMediaItem> createLogoMediaItemForHTTPServerURL(const std::string& serverURL) const;
    std::shared_ptr<OVLMediaItem> createMovieLogoMediaItemForHTTPServerURL(const std::string& serverURL) const;
    virtual void stop();
    virtual void togglePause();
    virtual void seek(double seconds);
    virtual void resetRenderer();
    virtual void haltPlaybackInBackgroundMode();
    virtual void restoreHaltedPlayback();
    virtual void setLastRequestedURI(const std::string& uri);
    virtual void setLastRequestedMediaItem(const std::shared_ptr<OVLMediaItem>& item);

    // ---- what renderers ask of the registry ----
    // A UPnP action of the renderer on `deviceData` got no answer in time.
    virtual void handleActionResponseTimeout(const std::shared_ptr<UPnPDeviceData>& deviceData);
    // Media of a renderer dropped in the background, handed on to its successor.
    virtual std::string lastRequestedURI() const;
    virtual std::shared_ptr<OVLMediaItem> lastRequestedMediaItem() const;
    // Playlists kept while playback is halted, by the renderer's device uuid.
    virtual void storePlaybackInfoForMediaRenderer(const OVLMediaRenderer* renderer);
    virtual std::shared_ptr<OVLMediaPlayList> storedPlaylistForMediaRenderer(const OVLMediaRenderer* renderer) const;
    virtual void clearPlaybackInfoForRenderer(const OVLMediaRenderer* renderer);
    virtual void setCurrentMediaPlaylist(const std::shared_ptr<OVLMediaPlayList>& playlist);
    virtual int autoplay() const;
    // The splash image item; none in this system.
    virtual std::shared_ptr<OVLMediaItem> logoMediaItem() const { return nullptr; }
    // The splash video item; none in this system.
    virtual std::shared_ptr<OVLMediaItem> movieLogoMediaItem() const { return nullptr; }

private:
    template <class... Args>
    void broadcast(Args&&... args) {
        if (services_.gateway) services_.gateway->Post(std::forward<Args>(args)...);
    }
    // Work that calls out of the registry, collected under the lock and run after it.
    using Effects = std::vector<std::function<void()>>;
    // What selecting a device asks of the services, asked with the lock released.
    struct Selection {
        DevicePtr device;
        bool rendererRunning = false;  // no new renderer was made
        bool askedKit = false;         // a UPnP renderer: the kit's data was looked up
        bool unknownToKit = false;     // ... and the kit no longer knows it
        std::shared_ptr<OVLMediaRenderer> renderer;
        bool limitedSony = false;
    };
    // A device that keeps changing under a selection is given up after this many tries.
    static constexpr int kMaxSelectionAttempts = 8;

    OVLMediaControllerWrapper(std::shared_ptr<OVLMediaController> mediaController, Services services);
    void start();
    // `pickLocked` (called under the lock) names the index to select; none: nothing is
    // selected and the answer is false.
    bool selectDevice(const std::function<std::optional<int64_t>()>& pickLocked, bool silentInit, Effects& effects);
    Selection prepareSelection(const DevicePtr& device) const;
    bool hasRunningRendererLocked(const DevicePtr& device) const;
    bool selectIndex(int64_t index, bool silentInit, Effects& effects, const Selection& prepared);
    void unsetLocked(Effects& effects);
    void removeLocked(const std::string& uuid, Effects& effects);
    void unregisterFromFilteringLater(const DevicePtr& device, Effects& effects) const;
    void dropFromListLocked(int64_t index, const DevicePtr& device);
    void runEffects(Effects& effects);
    std::string localized(const std::string& key) const;
    bool feature(const std::function<bool()>& f) const { return f && f(); }
    std::shared_ptr<UPnPEnginePort> upnpEngine() const;

    std::shared_ptr<OVLMediaController> mediaController_;
    Services services_;
    // Read on the main loop and on the media controller's queue; the mutex guards only the pointer.
    mutable std::mutex upnpEngineMutex_;
    std::shared_ptr<UPnPEnginePort> upnpEngine_;
    std::shared_ptr<OVLRendererDeviceList> devicesList_;
    // Guarded by the device list's lock.
    std::vector<std::shared_ptr<OVLMediaRenderer>> mediaRenderersList_;
    std::vector<std::shared_ptr<OVLMediaRenderer>> deadMediaRenderers_;
    std::map<std::string, DevicePtr> renderersByHosts_;
    // A listed device is replaced only by a record at its own host: a road that finds it moved
    // removes it first.
    DeviceAddressRule foundAt_{this, "Registry"};
    std::optional<std::string> lastSelectedDeviceUUID_;
    // The Sony alert is shown once in the registry's life (the application's one run).
    std::atomic<bool> limitedSonyTVAlertShown_{false};
    int64_t currentDeviceIndex_ = -1;
    std::shared_ptr<OVLMediaRenderer> currentMediaRenderer_;
    bool initialDeviceSearching_ = true;
    std::vector<DevicePtr> unsupportedDevices_;
    std::shared_ptr<OVLMediaPlayList> currentMediaPlaylist_;
    int autoplay_ = 2;
    bool showPlayOnDeviceButton_ = false;
    std::string lastRequestedURI_;
    std::shared_ptr<OVLMediaItem> lastRequestedMediaItem_;
    std::map<std::string, std::shared_ptr<OVLMediaPlayList>> storedPlaylists_;

    platform::Observable<std::shared_ptr<OVLRendererDeviceList>> devicesListObservable_;
    platform::Observable<std::shared_ptr<OVLMediaRenderer>> currentRendererObservable_;
};

}  // namespace orv
