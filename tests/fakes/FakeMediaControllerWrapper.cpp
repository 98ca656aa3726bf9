/*
 * Implements the test registry on an ordered vector of uuid/device pairs, plus an index into it
 * for the current device, with -1 meaning none. Each method that changes the list or the current
 * index does so under mutex_ and then republishes the device list after releasing it. That way,
 * observers that call back into the const getters do not block on the same non-recursive mutex.
 * Playback and maintenance commands only append a formatted line to the CallLog. The setters for
 * autoplay, last URI and last media item also store their value for the getters.
 */
#include "fakes/FakeMediaControllerWrapper.h"

#include <fmt/format.h>

#include "OVLModel/OVLRendererDevice.h"

namespace orv::fakes {

OVLMediaControllerWrapper::DevicesListSubscription FakeMediaControllerWrapper::observeDevicesList(
    std::function<void(const std::shared_ptr<OVLRendererDeviceList>&)> observer) {
    return devicesList_.subscribe(std::move(observer));
}

OVLMediaControllerWrapper::CurrentRendererSubscription FakeMediaControllerWrapper::observeCurrentMediaRenderer(
    std::function<void(const std::shared_ptr<OVLMediaRenderer>&)> observer) {
    return currentRenderer_.subscribe(std::move(observer));
}

std::vector<std::shared_ptr<OVLRendererDevice>> FakeMediaControllerWrapper::rendererDevices() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<OVLRendererDevice>> out;
    // Devices come out in insertion order; null devices added by a test appear as null entries.
    for (const auto& [uuid, device] : devices_) out.push_back(device);
    return out;
}

int64_t FakeMediaControllerWrapper::deviceCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int64_t>(devices_.size());
}

std::shared_ptr<OVLRendererDevice> FakeMediaControllerWrapper::currentDevice() const {
    std::lock_guard lock(mutex_);
    // An index of -1, or one outside the vector, yields null.
    if (currentIndex_ < 0 || currentIndex_ >= static_cast<int64_t>(devices_.size())) return nullptr;
    return devices_[static_cast<size_t>(currentIndex_)].second;
}

std::shared_ptr<OVLMediaPlayList> FakeMediaControllerWrapper::currentMediaPlaylist() const {
    std::lock_guard lock(mutex_);
    return currentPlaylist_;
}

bool FakeMediaControllerWrapper::setCurrentDeviceWithUUID(const std::string& uuid, bool silentInit) {
    // Recorded before the lookup, so refused calls show up too. fmt prints the flag as true or
    // false, e.g. "setCurrentDeviceWithUUID abc true".
    record(fmt::format("setCurrentDeviceWithUUID {} {}", uuid, silentInit));
    {
        std::lock_guard lock(mutex_);
        int64_t found = -1;
        for (size_t i = 0; i < devices_.size(); ++i) {
            // When a uuid was added twice, the first pair with a matching uuid wins.
            if (devices_[i].first == uuid) {
                found = static_cast<int64_t>(i);
                break;
            }
        }
        // An unknown uuid leaves the current device unchanged, counts one alert and announces
        // nothing.
        if (found < 0) {
            ++noLongerAvailableAlerts_;
            return false;
        }
        currentIndex_ = found;
    }
    // The list is announced even when the uuid was already current.
    announceDevicesList();
    return true;
}

void FakeMediaControllerWrapper::setAutoplay(int autoplay) {
    {
        std::lock_guard lock(mutex_);
        autoplay_ = autoplay;
    }
    record(fmt::format("setAutoplay {}", autoplay));
}

void FakeMediaControllerWrapper::play(const std::shared_ptr<OVLMediaItem>& item, bool force,
                                      const std::shared_ptr<OVLPlaybackOptions>& options) {
    // Only whether the item and options are set is recorded, not their content.
    record(fmt::format("play {} force={} options={}", item ? "item" : "null", force, options ? "set" : "none"));
}

void FakeMediaControllerWrapper::stop() { record("stop"); }
void FakeMediaControllerWrapper::togglePause() { record("togglePause"); }
void FakeMediaControllerWrapper::seek(double seconds) { record(fmt::format("seek {}", seconds)); }
void FakeMediaControllerWrapper::resetRenderer() { record("resetRenderer"); }

void FakeMediaControllerWrapper::removePlatinumRendererDevicesAndReload(bool reload) {
    record(fmt::format("removePlatinumRendererDevicesAndReload {}", reload));
}

void FakeMediaControllerWrapper::removePlatinumRendererDevicesAndReload(bool reload, bool synchronized) {
    record(fmt::format("removePlatinumRendererDevicesAndReload {} synchronized={}", reload, synchronized));
}

void FakeMediaControllerWrapper::haltPlaybackInBackgroundMode() { record("haltPlaybackInBackgroundMode"); }
void FakeMediaControllerWrapper::restoreHaltedPlayback() { record("restoreHaltedPlayback"); }

void FakeMediaControllerWrapper::setLastRequestedURI(const std::string& uri) {
    {
        std::lock_guard lock(mutex_);
        lastRequestedURI_ = uri;
    }
    record("setLastRequestedURI " + uri);
}

void FakeMediaControllerWrapper::setLastRequestedMediaItem(const std::shared_ptr<OVLMediaItem>& item) {
    {
        std::lock_guard lock(mutex_);
        lastRequestedMediaItem_ = item;
    }
    record(fmt::format("setLastRequestedMediaItem {}", item ? "item" : "null"));
}

void FakeMediaControllerWrapper::recheckUnsupportedDevices() { record("recheckUnsupportedDevices"); }

void FakeMediaControllerWrapper::addDevice(const std::string& uuid, std::shared_ptr<OVLRendererDevice> device) {
    {
        std::lock_guard lock(mutex_);
        devices_.emplace_back(uuid, std::move(device));
    }
    announceDevicesList();
}

void FakeMediaControllerWrapper::removeDevice(const std::string& uuid) {
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < devices_.size(); ++i) {
            if (devices_[i].first != uuid) continue;
            // Only the first matching pair is removed.
            devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(i));
            const auto removed = static_cast<int64_t>(i);
            // Keeps currentIndex_ on the same device. With [a, b, c] and c current at 2, removing
            // b moves the index to 1; removing the current device clears it to -1.
            if (currentIndex_ == removed) currentIndex_ = -1;
            else if (currentIndex_ > removed) --currentIndex_;
            break;
        }
    }
    // The list is announced even when no uuid matched.
    announceDevicesList();
}

void FakeMediaControllerWrapper::setCurrentMediaPlaylist(const std::shared_ptr<OVLMediaPlayList>& playlist) {
    std::lock_guard lock(mutex_);
    currentPlaylist_ = playlist;
}

std::string FakeMediaControllerWrapper::lastRequestedURI() const {
    std::lock_guard lock(mutex_);
    return lastRequestedURI_;
}

std::shared_ptr<OVLMediaItem> FakeMediaControllerWrapper::lastRequestedMediaItem() const {
    std::lock_guard lock(mutex_);
    return lastRequestedMediaItem_;
}

std::string FakeMediaControllerWrapper::currentUUID() const {
    std::lock_guard lock(mutex_);
    if (currentIndex_ < 0 || currentIndex_ >= static_cast<int64_t>(devices_.size())) return {};
    return devices_[static_cast<size_t>(currentIndex_)].first;
}

int FakeMediaControllerWrapper::autoplay() const {
    std::lock_guard lock(mutex_);
    return autoplay_;
}

int FakeMediaControllerWrapper::noLongerAvailableAlerts() const {
    std::lock_guard lock(mutex_);
    return noLongerAvailableAlerts_;
}

std::vector<std::string> FakeMediaControllerWrapper::calls() const { return log_.calls(); }

void FakeMediaControllerWrapper::record(std::string call) { log_.add(std::move(call)); }

void FakeMediaControllerWrapper::addMediaRenderer(const std::shared_ptr<OVLRendererDevice>& device) {
    // A null device, or one without a uuid, is recorded and added under the empty uuid.
    const std::string uuid = device && device->uuid() ? *device->uuid() : std::string();
    record("addMediaRenderer " + uuid);
    addDevice(uuid, device);
}

void FakeMediaControllerWrapper::removeDeviceWithUUID(const std::string& uuid) {
    record("removeDeviceWithUUID " + uuid);
    // Records the call, then removes and announces exactly as the test control removeDevice does.
    removeDevice(uuid);
}

}  // namespace orv::fakes
