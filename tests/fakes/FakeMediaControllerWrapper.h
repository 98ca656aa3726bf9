/*
 * Declares the registry fake. The interface overrides answer from state a test sets through the
 * test controls, and the plain fields share one mutex so getters and setters may run on different
 * threads. The device list seen by observers and the current media renderer are held in two
 * Observables rather than under the mutex, and observers subscribe to them directly. A CallLog
 * collects the recorded calls for calls().
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

// A registry of receivers the test adds by uuid. Like the real registry it announces the
// device list when a receiver is added, removed or made current, refuses unknown uuids
// (counting the "no longer available" alert) and records the playback commands.
class FakeMediaControllerWrapper final : public OVLMediaControllerWrapper {
public:
    // Returns only what setDevicesList stored. Adding or removing devices republishes this same
    // list object but never changes its contents.
    std::shared_ptr<OVLRendererDeviceList> devicesList() const override { return devicesList_.get(); }
    [[nodiscard]] DevicesListSubscription observeDevicesList(
        std::function<void(const std::shared_ptr<OVLRendererDeviceList>&)> observer) override;
    std::vector<std::shared_ptr<OVLRendererDevice>> rendererDevices() const override;
    int64_t deviceCount() const override;
    std::shared_ptr<OVLRendererDevice> currentDevice() const override;
    // Set only by setCurrentMediaRenderer; choosing a device by uuid does not change it.
    std::shared_ptr<OVLMediaRenderer> currentMediaRenderer() const override { return currentRenderer_.get(); }
    [[nodiscard]] CurrentRendererSubscription observeCurrentMediaRenderer(
        std::function<void(const std::shared_ptr<OVLMediaRenderer>&)> observer) override;
    std::shared_ptr<OVLMediaPlayList> currentMediaPlaylist() const override;

    bool setCurrentDeviceWithUUID(const std::string& uuid, bool silentInit) override;
    void setAutoplay(int autoplay) override;
    void play(const std::shared_ptr<OVLMediaItem>& item, bool force,
              const std::shared_ptr<OVLPlaybackOptions>& options) override;
    void stop() override;
    void togglePause() override;
    void seek(double seconds) override;
    void resetRenderer() override;
    void removePlatinumRendererDevicesAndReload(bool reload) override;
    void removePlatinumRendererDevicesAndReload(bool reload, bool synchronized) override;
    void haltPlaybackInBackgroundMode() override;
    void restoreHaltedPlayback() override;
    void setLastRequestedURI(const std::string& uri) override;
    void setLastRequestedMediaItem(const std::shared_ptr<OVLMediaItem>& item) override;
    void recheckUnsupportedDevices() override;
    // Recorded as "addMediaRenderer <uuid>"; the device is added to the list.
    void addMediaRenderer(const std::shared_ptr<OVLRendererDevice>& device) override;
    // Recorded as "removeDeviceWithUUID <uuid>".
    void removeDeviceWithUUID(const std::string& uuid) override;

    // Test controls.
    void setDevicesList(std::shared_ptr<OVLRendererDeviceList> list) { devicesList_.set(std::move(list)); }
    // The device defaults to null, so a uuid alone can be registered.
    void addDevice(const std::string& uuid, std::shared_ptr<OVLRendererDevice> device = nullptr);
    void removeDevice(const std::string& uuid);
    // Uses set, whereas the device list is republished with setAlways.
    void setCurrentMediaRenderer(std::shared_ptr<OVLMediaRenderer> renderer) { currentRenderer_.set(std::move(renderer)); }
    void setCurrentMediaPlaylist(const std::shared_ptr<OVLMediaPlayList>& playlist) override;
    std::string currentUUID() const;
    int autoplay() const override;

    // What renderers ask of the registry.
    void removeMediaRendererWithUUID(const std::string& uuid) override { record("removeMediaRendererWithUUID " + uuid); }
    void handleActionResponseTimeout(const std::shared_ptr<UPnPDeviceData>& deviceData) override {
        // Null device data is recorded with a trailing "null", so tests can tell the two cases
        // apart.
        record(deviceData ? "handleActionResponseTimeout" : "handleActionResponseTimeout null");
    }
    std::string lastRequestedURI() const override;
    std::shared_ptr<OVLMediaItem> lastRequestedMediaItem() const override;
    // The renderer argument is ignored; every renderer gets the same stored playlist.
    std::shared_ptr<OVLMediaPlayList> storedPlaylistForMediaRenderer(const OVLMediaRenderer*) const override {
        std::lock_guard lock(mutex_);
        return storedPlaylist_;
    }
    void clearPlaybackInfoForRenderer(const OVLMediaRenderer*) override { record("clearPlaybackInfoForRenderer"); }
    void setStoredPlaylist(std::shared_ptr<OVLMediaPlayList> playlist) {
        std::lock_guard lock(mutex_);
        storedPlaylist_ = std::move(playlist);
    }
    int noLongerAvailableAlerts() const;
    std::vector<std::string> calls() const;

private:
    void record(std::string call);
    // Publishes the current list again with setAlways, so subscribers are called even though the
    // list pointer has not changed.
    void announceDevicesList() { devicesList_.setAlways(devicesList_.get()); }

    // Mutable so the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<OVLRendererDevice>>> devices_;
    // -1 means no current device; removeDevice keeps the index pointing at the same pair.
    int64_t currentIndex_ = -1;
    int autoplay_ = 2;
    // Counts refused setCurrentDeviceWithUUID calls.
    int noLongerAvailableAlerts_ = 0;
    std::shared_ptr<OVLMediaPlayList> currentPlaylist_;
    std::string lastRequestedURI_;
    std::shared_ptr<OVLMediaItem> lastRequestedMediaItem_;
    std::shared_ptr<OVLMediaPlayList> storedPlaylist_;
    CallLog log_;
    platform::Observable<std::shared_ptr<OVLRendererDeviceList>> devicesList_;
    platform::Observable<std::shared_ptr<OVLMediaRenderer>> currentRenderer_;
};

}  // namespace orv::fakes
