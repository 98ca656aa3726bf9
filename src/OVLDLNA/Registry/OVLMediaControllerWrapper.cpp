/*
 * Keeps the registry of renderer devices that discovery hands in: the device list, the index of
 * the current device, the renderers made for devices, and the playback state a caller reads back.
 * All of this state is guarded by the device list object itself, which every method locks as its
 * mutex; the UPnP engine has its own mutex, so it can be read while the list is locked. Changes
 * are made under that lock, and their outside work (renderer calls, engine calls, observer
 * updates, alerts, settings writes) is gathered as Effects and run by runEffects once the lock is
 * released. A device enters through addMediaRenderer and leaves through removeDeviceWithUUID;
 * selectDevice, prepareSelection and selectIndex make a device current. The playback calls at the
 * end hand their work to the current renderer.
 */
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLocale.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLModel/OVLRendererDeviceList.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceDescription.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLModel/OVLMediaFiltering.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLMediaPlayList.h"
#include "OVLModel/OVLPlayerCapabilitiesCache.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "platform/Synchronized.h"
#include "platform/UserDefaults.h"

namespace orv {

namespace {

// Turns an absent field into an empty string, so a missing name, host or uuid compares equal to ""
// and to any other missing value.
std::string text(const std::optional<std::string>& value) { return value.value_or(""); }

// The device's mrType as a plain int; the registry compares it with bare numbers to decide engine
// bookkeeping, filtering and renderer creation.
int kindOf(const OVLRendererDevice& device) { return static_cast<int>(device.mrType()); }

}  // namespace

// ---- creation ----

OVLMediaControllerWrapper::OVLMediaControllerWrapper() : OVLMediaControllerWrapper(nullptr, Services{}) {}

// The observable is seeded with the same list pointer that every later setAlways publishes, so
// subscribers always receive this one list object.
OVLMediaControllerWrapper::OVLMediaControllerWrapper(std::shared_ptr<OVLMediaController> mediaController,
                                                     Services services)
    : mediaController_(std::move(mediaController)),
      services_(std::move(services)),
      devicesList_(std::make_shared<OVLRendererDeviceList>()),
      devicesListObservable_(devicesList_) {}

// Builds the registry through a shared_ptr because start uses shared_from_this, which needs an
// owner to exist first.
std::shared_ptr<OVLMediaControllerWrapper> OVLMediaControllerWrapper::create(
    std::shared_ptr<OVLMediaController> mediaController, Services services) {
    // These three checks are called without null tests: isMediaRendererSupported and
    // isMediaRendererSupportLimited in addMediaRenderer, and hasLimitedSonyTVWorkaround in
    // prepareSelection.
    if (!services.isMediaRendererSupported || !services.isMediaRendererSupportLimited ||
        !services.hasLimitedSonyTVWorkaround)
        throw std::invalid_argument("OVLMediaControllerWrapper: capability checks missing");
    std::shared_ptr<OVLMediaControllerWrapper> registry(
        new OVLMediaControllerWrapper(std::move(mediaController), std::move(services)));
    // Runs only after the shared_ptr owns the object, since registering as an observer passes
    // shared_from_this().
    registry->start();
    return registry;
}

// Replaces the family finders, the cast controller and the renderer factory. Adding, removing,
// reloading and prepareSelection read these later, so devices handled before this call are handled
// without them.
void OVLMediaControllerWrapper::attachReceivers(OVLFamilyFinders finders,
                                                std::shared_ptr<ChromecastController> chromecastController,
                                                decltype(Services::makeRenderer) makeRenderer) {
    services_.finders = std::move(finders);
    services_.chromecastController = std::move(chromecastController);
    services_.makeRenderer = std::move(makeRenderer);
}

// The engine has its own mutex, separate from the list lock, so addMediaRenderer can fetch it
// while holding the list lock.
void OVLMediaControllerWrapper::attachUPnPEngine(std::shared_ptr<UPnPEnginePort> engine) {
    std::lock_guard lock(upnpEngineMutex_);
    upnpEngine_ = std::move(engine);
}

// After detaching, every method that needs the engine returns early or skips its engine step.
void OVLMediaControllerWrapper::detachUPnPEngine() { attachUPnPEngine(nullptr); }

// Returns a copy of the pointer taken under the engine mutex, so the caller keeps the engine alive
// even if it is detached meanwhile.
std::shared_ptr<UPnPEnginePort> OVLMediaControllerWrapper::upnpEngine() const {
    std::lock_guard lock(upnpEngineMutex_);
    return upnpEngine_;
}

// Restores the persisted uuid that addMediaRenderer uses to reselect the last chosen receiver, and
// subscribes to Wi-Fi address changes, which arrive in didReceiveNotification.
void OVLMediaControllerWrapper::start() {
    if (services_.settings) lastSelectedDeviceUUID_ = services_.settings->stringForKey(kLastSelectedDeviceUUIDKey);
    if (services_.gateway) services_.gateway->RegisterObserver(shared_from_this(), OVLNetworkingWiFiIPAddressChangedNotification);
}

OVLMediaControllerWrapper::~OVLMediaControllerWrapper() {
    // Unregisters with the raw pointer, since shared_from_this is no longer usable inside a
    // destructor.
    if (services_.gateway) services_.gateway->UnregisterObserver(this);
}

std::optional<std::string> OVLMediaControllerWrapper::currentRendererFriendlyName() const {
    // Yields nullopt both when no device is current and when the current device has no renderer.
    const auto renderer = currentMediaRenderer();
    if (!renderer) return std::nullopt;
    return renderer->friendlyName();
}

// Runs the deferred work in the order it was gathered, then empties the list so the same work
// cannot run twice. Callers call it only after releasing the list lock.
void OVLMediaControllerWrapper::runEffects(Effects& effects) {
    for (auto& effect : effects) effect();
    effects.clear();
}

// The service hook takes precedence; otherwise the locale table is used, and an empty lookup falls
// back to the key itself, so a missing translation shows the key text.
std::string OVLMediaControllerWrapper::localized(const std::string& key) const {
    if (services_.localizedString) return services_.localizedString(key);
    std::string text = OVLLocale::GetString(key);
    return text.empty() ? key : text;
}

// ---- queries ----

std::shared_ptr<OVLRendererDeviceList> OVLMediaControllerWrapper::devicesList() const { return devicesList_; }

OVLMediaControllerWrapper::DevicesListSubscription OVLMediaControllerWrapper::observeDevicesList(
    std::function<void(const std::shared_ptr<OVLRendererDeviceList>&)> observer) {
    // The observer receives the list after each setAlways, which add, remove and select call even
    // when the contents did not change.
    return devicesListObservable_.subscribe(std::move(observer));
}

OVLMediaControllerWrapper::CurrentRendererSubscription OVLMediaControllerWrapper::observeCurrentMediaRenderer(
    std::function<void(const std::shared_ptr<OVLMediaRenderer>&)> observer) {
    // Fed from deferred effects, so observers learn of a new or cleared renderer only after the
    // list lock is released.
    return currentRendererObservable_.subscribe(std::move(observer));
}

// Copies the entries under the lock, so the caller can iterate the snapshot while devices come and
// go.
std::vector<OVLMediaControllerWrapper::DevicePtr> OVLMediaControllerWrapper::rendererDevices() const {
    std::lock_guard lock(*devicesList_);
    std::vector<DevicePtr> out;
    devicesList_->enumerateUsingBlock([&](const DevicePtr& d, uint64_t, bool&) { out.push_back(d); });
    return out;
}

int64_t OVLMediaControllerWrapper::deviceCount() const {
    std::lock_guard lock(*devicesList_);
    return int64_t(devicesList_->count());
}

OVLMediaControllerWrapper::DevicePtr OVLMediaControllerWrapper::currentDevice() const {
    std::lock_guard lock(*devicesList_);
    return devicesList_->deviceAtIndex(currentDeviceIndex_);
}

// A current renderer is reported only while a device is current. A name mismatch between renderer
// and device is only logged; the renderer is still returned.
std::shared_ptr<OVLMediaRenderer> OVLMediaControllerWrapper::currentMediaRenderer() const {
    std::lock_guard lock(*devicesList_);
    auto device = devicesList_->deviceAtIndex(currentDeviceIndex_);
    if (!device) return nullptr;
    if (currentMediaRenderer_ && currentMediaRenderer_->friendlyName() != text(device->friendlyName())) {
        OVLLogMessage(this, fmt::format("Current renderer {} does not match current device {}",
                                        currentMediaRenderer_->friendlyName(), text(device->friendlyName())));
    }
    return currentMediaRenderer_;
}

// Both this and canPlay reduce to the current index; canPlay accepts any index of zero or more.
bool OVLMediaControllerWrapper::isDeviceSelected() const { return currentDeviceIndex() != -1; }

int64_t OVLMediaControllerWrapper::currentDeviceIndex() const {
    std::lock_guard lock(*devicesList_);
    return currentDeviceIndex_;
}

bool OVLMediaControllerWrapper::canPlay() const { return currentDeviceIndex() >= 0; }

int64_t OVLMediaControllerWrapper::indexOfDeviceWithUUID(const std::string& uuid) const {
    std::lock_guard lock(*devicesList_);
    return devicesList_->indexOfDeviceWithUUID(uuid);
}

OVLMediaControllerWrapper::DevicePtr OVLMediaControllerWrapper::deviceAtIndex(int64_t index) const {
    std::lock_guard lock(*devicesList_);
    return devicesList_->deviceAtIndex(index);
}

std::optional<std::string> OVLMediaControllerWrapper::currentRendererHost() const {
    auto renderer = currentMediaRenderer();
    auto device = renderer ? renderer->rendererDevice() : nullptr;
    return device ? device->host() : std::nullopt;
}

// The map holds, for each host, the record added last with that host, so an older record on the
// same host is not found here.
OVLMediaControllerWrapper::DevicePtr OVLMediaControllerWrapper::rendererDeviceWithHost(const std::string& host) const {
    std::lock_guard lock(*devicesList_);
    auto it = renderersByHosts_.find(host);
    return it == renderersByHosts_.end() ? nullptr : it->second;
}

// Returns the index of the first device whose friendly name and host both match, and -1 when none
// does; an empty name and host also match devices that lack them.
int64_t OVLMediaControllerWrapper::getDeviceIndexWithFriendlyName(const std::string& name,
                                                                  const std::string& host) const {
    std::lock_guard lock(*devicesList_);
    int64_t found = -1;
    devicesList_->enumerateUsingBlock([&](const DevicePtr& d, uint64_t i, bool& stop) {
        if (text(d->friendlyName()) == name && text(d->host()) == host) {
            found = int64_t(i);
            stop = true;
        }
    });
    return found;
}

std::optional<std::string> OVLMediaControllerWrapper::lastSelectedDeviceUUID() const {
    std::lock_guard lock(*devicesList_);
    return lastSelectedDeviceUUID_;
}

// Compare and set happen under the lock, and the settings write happens outside it; an unchanged
// value returns before touching settings. A nullopt removes the key, so no receiver is reselected
// after a restart.
void OVLMediaControllerWrapper::setLastSelectedDeviceUUID(const std::optional<std::string>& uuid) {
    {
        std::lock_guard lock(*devicesList_);
        if (lastSelectedDeviceUUID_ == uuid) return;
        lastSelectedDeviceUUID_ = uuid;
    }
    if (!services_.settings) return;
    if (uuid) services_.settings->setString(kLastSelectedDeviceUUIDKey, *uuid);
    else services_.settings->removeObjectForKey(kLastSelectedDeviceUUIDKey);
}

// Returns a copy so callers can call renderers without holding the list lock.
std::vector<std::shared_ptr<OVLMediaRenderer>> OVLMediaControllerWrapper::mediaRenderersList() const {
    std::lock_guard lock(*devicesList_);
    return mediaRenderersList_;
}

// Holds at most two renderers; removeMediaRendererWithUUID drops the oldest beyond that.
std::vector<std::shared_ptr<OVLMediaRenderer>> OVLMediaControllerWrapper::deadMediaRenderers() const {
    std::lock_guard lock(*devicesList_);
    return deadMediaRenderers_;
}

std::vector<OVLMediaControllerWrapper::DevicePtr> OVLMediaControllerWrapper::unsupportedDevices() const {
    std::lock_guard lock(*devicesList_);
    return unsupportedDevices_;
}

// Set true when a reload starts and false once any device is added after it.
bool OVLMediaControllerWrapper::initialDeviceSearching() const {
    std::lock_guard lock(*devicesList_);
    return initialDeviceSearching_;
}

// ---- adding ----

void OVLMediaControllerWrapper::addMediaRenderer(const DevicePtr& added) {
    // Works on a local copy because a family may hand back a different record in place of the
    // discovered one.
    DevicePtr device = added;
    if (!device) {
        OVLLogMessage(this, "trying to add a 'nil' media renderer. I will ignore");
        return;
    }
    Effects effects;
    // An exception abandons the add; effects gathered up to that point are discarded without
    // running.
    try {
        // With the show-all switch enabled, family adoption and the support check are skipped and
        // every record is listed.
        if (!OVLCommon::EnvironmentVariableEnabled(kShowAllDevicesSwitch)) {
            for (const auto& family : services_.finders.switchedOn()) {
                // Families are tried in order, each seeing the record the previous one returned; a
                // null return ends the add without listing anything.
                device = family->adoptDiscoveredRecord(device);
                if (!device) return;  // the family took the device over
            }
            // Relay adoption runs only with the zuz feature on, and only for records no family
            // took over.
            if (feature(services_.zuzSupport))
                for (const auto& family : services_.finders.switchedOn()) family->adoptRelayPlayer(device);
            OVLLogMessage(this, fmt::format("Trying to add device {} with alias {}", device->description(),
                                            text(device->alias())));
            // An unsupported record is kept once, compared by pointer, so
            // recheckUnsupportedDevices can offer it again later; it is never listed here.
            if (!services_.isMediaRendererSupported(*device)) {
                OVLLogRemoteEvent(this,
                                  fmt::format("Ignoring unsupported Media Renderer (friendly name = {}, model name = {}, "
                                              "model number = {}, manufacturer = {}, model URL = {})",
                                              text(device->friendlyName()), text(device->modelName()),
                                              text(device->modelNumber()), text(device->manufacturer()),
                                              text(device->modelURL())),
                                  false, "UNSUPPORTED_DEVICE");
                std::lock_guard lock(*devicesList_);
                if (std::find(unsupportedDevices_.begin(), unsupportedDevices_.end(), device) ==
                    unsupportedDevices_.end())
                    unsupportedDevices_.push_back(device);
                return;
            }
        }

        // The uuid is the device's identity in the list: a record with the same uuid replaces the
        // listed one.
        const std::string uuid = text(device->uuid());
        // Set before the device is listed, so that nobody sees it without them.
        if (const auto& cache = services_.playerCapabilities) {
            device->setSupportedCodecs(cache->codecsForPlayerDevice(*device));
            device->setSupportedContainers(
                cache->containersForPlayerDevice(*device).value_or(std::vector<std::string>{}));
            device->setSupportedProtocols(
                cache->protocolsForPlayerDevice(*device).value_or(std::vector<std::string>{}));
        }
        const int kind = kindOf(*device);
        bool restores = false;
        bool choose = false;
        {
            std::unique_lock lock(*devicesList_);
            // Only a listed record with a known host is judged: foundAt_ decides whether the same
            // uuid may now come from the new host. On rejection the lock is released before
            // logging, and the new record is dropped.
            if (const auto listed = devicesList_->deviceAtIndex(devicesList_->indexOfDeviceWithUUID(uuid))) {
                const std::string listedAt = text(listed->host());
                if (!listedAt.empty()) {
                    const auto verdict = foundAt_.judge(uuid, listedAt, text(device->host()), "a record");
                    if (!verdict) {
                        lock.unlock();
                        verdict.log();
                        return;
                    }
                }
            }
            // The current device is followed by identity, so that its index keeps designating it
            // when entries move or it is replaced.
            const DevicePtr current = devicesList_->deviceAtIndex(currentDeviceIndex_);
            const bool replacesCurrent = current && text(current->uuid()) == uuid;

            // Remove then add: the old record goes, and the new one lands wherever addDevice puts
            // it, which may shift other entries.
            devicesList_->removeDeviceWithUUID(uuid);
            const int64_t newIndex = devicesList_->addDevice(device);
            // If addDevice appends, then with [A, B, C], C current at index 2, and B re-added, the
            // list becomes [A, C, B]; the search below finds C at 1.
            if (replacesCurrent) {
                // The new record stands where the current one stood: it is the current one.
                currentDeviceIndex_ = newIndex;
            } else if (current) {
                // Reset first, so if the current device is somehow gone after the move the
                // registry ends up with no current device rather than a wrong index.
                currentDeviceIndex_ = -1;
                devicesList_->enumerateUsingBlock([&](const DevicePtr& d, uint64_t i, bool& stop) {
                    if (d == current) {
                        currentDeviceIndex_ = int64_t(i);
                        stop = true;
                    }
                });
            }
            // A record that is now listed no longer counts as unsupported.
            std::erase(unsupportedDevices_, device);
            renderersByHosts_[text(device->host())] = device;
            // Records of kinds 2, 4, 5 and 6 are not remembered by the engine; for the others the
            // engine call is deferred so it runs without the list lock.
            auto engine = kind != 2 && kind != 4 && kind != 5 && kind != 6 ? upnpEngine() : nullptr;
            if (engine) {
                effects.push_back([engine, device, uuid] {
                    engine->rememberUPnPDevice(uuid, text(device->location()), text(device->modelName()),
                                               text(device->friendlyName()));
                });
            }
            initialDeviceSearching_ = false;

            // With no current device, this record becomes a candidate: restores is true when it is
            // the receiver selected last before the restart.
            if (currentDeviceIndex_ == -1) {
                restores = lastSelectedDeviceUUID_ && *lastSelectedDeviceUUID_ == uuid;
                choose = true;
            }
        }
        // A record that is not the last selected one is chosen automatically only when
        // isMediaRendererSupportLimited says so; this call is made without the lock.
        if (choose && !restores) choose = services_.isMediaRendererSupportLimited();
        if (choose) {
            // Unless another device was made current meanwhile.
            const bool selected = selectDevice(
                [&]() -> std::optional<int64_t> {
                    // The picker runs under the lock inside selectDevice, so it sees any selection
                    // made since the decision above and then gives up.
                    if (currentDeviceIndex_ != -1) return std::nullopt;
                    return devicesList_->indexOfDeviceWithUUID(uuid);
                },
                false, effects);
            // When the last selected receiver is restored, the current playlist is handed to its
            // new renderer after the lock is released.
            if (restores && selected) {
                std::lock_guard lock(*devicesList_);
                if (currentMediaRenderer_) {
                    effects.push_back([renderer = currentMediaRenderer_, playlist = currentMediaPlaylist_] {
                        renderer->setPlaylist(playlist);
                    });
                }
            }
        }
        // Only kind 1 records are registered with media filtering.
        if (kind == 1 && services_.mediaFiltering) {
            effects.push_back([filtering = services_.mediaFiltering, device] { filtering->registerPlayerDevice(device); });
        }
        // Broadcast and publication come after all list changes, and the gathered effects run
        // last, without the lock.
        broadcast(OVL_RENDERER_DEVICES_CHANGED);
        devicesListObservable_.setAlways(devicesList_);
        runEffects(effects);
    } catch (...) {
        // What was done before the failure stays done.
    }
}

// ---- removing ----

void OVLMediaControllerWrapper::removeDeviceWithUUID(const std::string& uuid) {
    // The list count before and after tells whether anything was removed, since removeLocked may
    // remove companion records too or nothing at all.
    Effects effects;
    bool removed = false;
    {
        std::lock_guard lock(*devicesList_);
        const auto before = devicesList_->count();
        removeLocked(uuid, effects);
        removed = devicesList_->count() != before;
    }
    // Observers are not updated when the uuid was unknown, but the effects still run.
    if (removed) devicesListObservable_.setAlways(devicesList_);
    runEffects(effects);
}

// Caller holds the lock and must fix currentDeviceIndex_ itself. Forgetting the foundAt_ entry
// lets a later record with this uuid be listed from any host without being judged.
void OVLMediaControllerWrapper::dropFromListLocked(int64_t index, const DevicePtr& device) {
    devicesList_->removeDeviceAtIndex(index);
    foundAt_.forget(text(device->uuid()));
    // Another device may have been filed under the same host since; it keeps its entry.
    auto host = renderersByHosts_.find(text(device->host()));
    if (host != renderersByHosts_.end() && host->second == device) renderersByHosts_.erase(host);
}

// The filtering call is deferred so it runs after the lock is released.
void OVLMediaControllerWrapper::unregisterFromFilteringLater(const DevicePtr& device, Effects& effects) const {
    if (auto filtering = services_.mediaFiltering)
        effects.push_back([filtering, device] { filtering->unregisterPlayerDevice(device); });
}

// Caller holds the list lock; an unknown uuid changes nothing. Every renderer with this uuid,
// finishing or not, gets a deferred finish.
void OVLMediaControllerWrapper::removeLocked(const std::string& uuid, Effects& effects) {
    const int64_t index = devicesList_->indexOfDeviceWithUUID(uuid);
    if (index < 0) return;
    const DevicePtr device = devicesList_->deviceAtIndex(index);
    for (const auto& renderer : mediaRenderersList_) {
        if (renderer->uuid() == uuid) effects.push_back([renderer] { renderer->finish(); });
    }
    unregisterFromFilteringLater(device, effects);
    // The current device is captured before the drop, because the drop shifts the entries after
    // the removed one.
    const DevicePtr current = devicesList_->deviceAtIndex(currentDeviceIndex_);
    dropFromListLocked(index, device);
    // Removing the current device leaves no device current; removing one before it shifts its
    // index down by one, e.g. current 3 with index 1 removed gives 2.
    if (index == currentDeviceIndex_) {
        OVLLogMessage(this, fmt::format("Media Renderer (current) device removed: {}", device->description()));
        unsetLocked(effects);
    } else {
        OVLLogMessage(this, fmt::format("Media Renderer device removed: {}", device->description()));
        if (current && index < currentDeviceIndex_) {
            --currentDeviceIndex_;
            OVLLogMessage(this, fmt::format("current device index decremanted to {} current device is {}",
                                            currentDeviceIndex_, text(current->friendlyName())));
        }
    }
    broadcast(OVL_RENDERER_DEVICES_CHANGED);

    // Alias and host are read from the removed record, which is still held here although no longer
    // listed.
    const std::string alias = text(device->alias());
    const std::string host = text(device->host());
    DevicePtr companion;
    // The companion is the first remaining record on the same host.
    devicesList_->enumerateUsingBlock([&](const DevicePtr& d, uint64_t, bool& stop) {
        if (text(d->host()) == host) {
            companion = d;
            stop = true;
        }
    });
    if (companion) {
        const auto& kind = OVLReceiverKinds::kind(alias);
        // For an alias whose kind shares its host with a cast receiver, the companion is removed
        // as well and the cast controller reloads. Each recursive call removes one listed record
        // first, so the recursion ends.
        if (kind.sharesHostWithCastReceiver) {
            removeLocked(text(companion->uuid()), effects);
            effects.push_back([cast = services_.chromecastController] {
                if (cast) cast->reloadChromecastDevice();
            });
        } else if (!kind.keepsOtherDevicesOnItsHost && text(companion->uuid()) == uuid) {
            removeLocked(uuid, effects);
        }
    }
    // The switched-on families are captured now and told of the removal after the lock is
    // released.
    effects.push_back([uuid, families = services_.finders.switchedOn()] {
        for (const auto& family : families) family->discoveredRecordRemoved(uuid);
    });
}

// A null device or a missing engine makes this a no-op; every uuid the record reports to UPnP is
// forgotten.
void OVLMediaControllerWrapper::removeDeviceFromPlt(const DevicePtr& device) {
    if (!device) return;
    auto engine = upnpEngine();
    if (!engine) return;
    // A TV family's record may stand for the TV's own renderer, or its DIAL device, under other uuids.
    for (const auto& uuid : device->uuidsKnownToUPnP()) engine->forgetDeviceWithUUID(uuid);
}

void OVLMediaControllerWrapper::lookUpRendererNow(const std::optional<std::string>& uuid,
                                                  const std::optional<std::string>& location) {
    auto engine = upnpEngine();
    if (!engine) return;
    // Both a uuid and a location are needed to inspect one device; with either missing, a full
    // search runs instead.
    if (uuid && location) engine->inspectDevice(*uuid, *location);
    else engine->searchForRenderers();
}

void OVLMediaControllerWrapper::sendDeviceDescription(const std::shared_ptr<OVLRendererDeviceDescription>& description) {
    OVLLogMessage(this, fmt::format("sendDeviceDescription: {}", description ? description->friendlyName() : std::string()));
}

// Only a renderer that is already finishing moves: with [X, Y] dead and Z moved, the list becomes
// [X, Y, Z], then X is dropped to give [Y, Z].
void OVLMediaControllerWrapper::removeMediaRendererWithUUID(const std::string& uuid) {
    std::lock_guard lock(*devicesList_);
    auto it = std::find_if(mediaRenderersList_.begin(), mediaRenderersList_.end(),
                           [&](const auto& r) { return r->uuid() == uuid && r->finishing(); });
    if (it == mediaRenderersList_.end()) {
        OVLLogMessage(this, fmt::format("Media Renderer NOT moved (not found): {}", uuid));
        return;
    }
    OVLLogMessage(this, fmt::format("Media Renderer moved to dead renderers: {}", (*it)->friendlyName()));
    deadMediaRenderers_.push_back(*it);
    if (deadMediaRenderers_.size() > 2) deadMediaRenderers_.erase(deadMediaRenderers_.begin());
    mediaRenderersList_.erase(it);
}

// ---- selecting ----

bool OVLMediaControllerWrapper::setCurrentDeviceIndex(int64_t index) {
    Effects effects;
    // The picker returns the index unchanged, so -1 unsets the current device and any other
    // out-of-range index returns true with nothing changed.
    const bool answer = selectDevice([index]() -> std::optional<int64_t> { return index; }, false, effects);
    // Published even when the selection failed or changed nothing.
    devicesListObservable_.setAlways(devicesList_);
    runEffects(effects);
    return answer;
}

bool OVLMediaControllerWrapper::setCurrentDeviceWithUUID(const std::string& uuid, bool silentInit) {
    Effects effects;
    // An unknown uuid defers a generic no-longer-available alert and returns false; the weak
    // pointer skips the alert if the registry is gone.
    const bool answer = selectDevice(
        [&]() -> std::optional<int64_t> {
            const int64_t index = devicesList_->indexOfDeviceWithUUID(uuid);
            if (index >= 0) return index;
            effects.push_back([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->showDeviceNoLongerAvailableAlert(nullptr);
            });
            return std::nullopt;
        },
        silentInit, effects);
    devicesListObservable_.setAlways(devicesList_);
    runEffects(effects);
    return answer;
}

bool OVLMediaControllerWrapper::setCurrentDevice(const DevicePtr& device, bool silentInit) {
    // A null device becomes an empty uuid, which is handled like any other uuid that is not
    // listed.
    return setCurrentDeviceWithUUID(device ? text(device->uuid()) : std::string(), silentInit);
}

// The services make the renderer and answer for the UPnP kit and the capability database
// with the lock released; the choice is then made again, and a device that changed
// meanwhile is prepared afresh.
bool OVLMediaControllerWrapper::selectDevice(const std::function<std::optional<int64_t>()>& pickLocked,
                                             bool silentInit, Effects& effects) {
    Selection prepared;
    // Each round picks under the lock. It stops when the pick is empty, not listed or already
    // current, or when it matches what the last round prepared with the same running state;
    // otherwise it prepares outside the lock and picks again.
    for (int attempt = 0;; ++attempt) {
        DevicePtr device;
        {
            std::lock_guard lock(*devicesList_);
            // The picker is called with the lock held, so it must not lock the list itself.
            const std::optional<int64_t> index = pickLocked();
            if (!index) return false;
            // A selection is accepted only for the device that was prepared, and only if no
            // renderer was started or finished for it meanwhile.
            const bool listed = *index >= 0 && *index < int64_t(devicesList_->count());
            device = listed ? devicesList_->deviceAtIndex(*index) : nullptr;
            if (!device || *index == currentDeviceIndex_ ||
                (device == prepared.device && hasRunningRendererLocked(device) == prepared.rendererRunning))
                return selectIndex(*index, silentInit, effects, prepared);
            // Counted after the accept test, so up to kMaxSelectionAttempts plus one picks are
            // made before giving up.
            if (attempt == kMaxSelectionAttempts) {
                OVLLogMessage(this, "The receivers changed while one was being selected; nothing selected");
                return false;
            }
        }
        prepared = prepareSelection(device);
    }
}

// Caller holds the lock; a renderer that is finishing does not count as running.
bool OVLMediaControllerWrapper::hasRunningRendererLocked(const DevicePtr& device) const {
    const std::string uuid = text(device->uuid());
    return std::any_of(mediaRenderersList_.begin(), mediaRenderersList_.end(),
                       [&](const auto& r) { return r->uuid() == uuid && !r->finishing(); });
}

// Runs without the list lock except for the running check, so the renderer factory and the engine
// lookup never block the registry.
OVLMediaControllerWrapper::Selection OVLMediaControllerWrapper::prepareSelection(const DevicePtr& device) const {
    Selection s;
    s.device = device;
    const std::string uuid = text(device->uuid());
    {
        std::lock_guard lock(*devicesList_);
        s.rendererRunning = hasRunningRendererLocked(device);
    }
    // A running renderer will be reused by selectIndex, so nothing is made.
    if (!s.rendererRunning) {
        const int kind = kindOf(*device);
        // Kinds 2, 4, 5 and 7, and aliases marked as renderers without UPnP data, skip the engine
        // lookup.
        const bool ownRenderer = kind == 2 || kind == 4 || kind == 7 || kind == 5 ||
                                 OVLReceiverKinds::kind(device->alias()).rendererWithoutUPnPData;
        std::shared_ptr<UPnPDeviceData> deviceData;
        if (!ownRenderer) {
            auto engine = upnpEngine();
            deviceData = engine ? engine->findDeviceData(uuid) : nullptr;
            s.askedKit = true;
            // With no engine attached, the lookup yields nothing, so the device counts as unknown
            // to the kit.
            s.unknownToKit = !deviceData;
        }
        // Without a factory no renderer is made, and the device may still become current with a
        // null renderer.
        if (!s.unknownToKit && services_.makeRenderer) s.renderer = services_.makeRenderer(device, deviceData);
    }
    s.limitedSony = services_.hasLimitedSonyTVWorkaround(*device);
    return s;
}

// Caller holds the list lock; prepared carries the work prepareSelection did outside it.
bool OVLMediaControllerWrapper::selectIndex(int64_t index, bool silentInit, Effects& effects,
                                            const Selection& prepared) {
    if (index == currentDeviceIndex_) return true;
    // An out-of-range index other than -1 returns true and changes nothing.
    if (index < 0 || index >= int64_t(devicesList_->count())) {
        if (index == -1) unsetLocked(effects);
        return true;
    }
    const DevicePtr device = devicesList_->deviceAtIndex(index);
    const std::string uuid = text(device->uuid());
    OVLLogMessage(this, "Selecting Media Renderer");
    // Cleared at every selection, so the device's services data counts as received only after this
    // selection.
    device->setHasReceivedServicesData(false);
    if (currentMediaRenderer_) {
        OVLLogMessage(this, fmt::format("Media Renderer deselected: {}", currentMediaRenderer_->friendlyName()));
    }

    std::shared_ptr<OVLMediaRenderer> renderer;
    // The last non-finishing renderer for this uuid is reused in preference to the prepared one.
    for (const auto& r : mediaRenderersList_) {
        if (r->uuid() == uuid && !r->finishing()) renderer = r;
    }
    if (!renderer) {
        if (prepared.askedKit) {
            OVLLogMessage(this, fmt::format("did not find {} of alias {} {}", device->description(),
                                            text(device->alias()), kindOf(*device)));
        }
        // A device the kit does not know is dropped from the list instead of selected, the current
        // index is shifted if needed, and an alert naming it is deferred.
        if (prepared.unknownToKit) {
            unregisterFromFilteringLater(device, effects);
            const DevicePtr current = devicesList_->deviceAtIndex(currentDeviceIndex_);
            dropFromListLocked(index, device);
            if (current && index < currentDeviceIndex_) --currentDeviceIndex_;
            effects.push_back([weak = weak_from_this(), device] {
                if (auto self = weak.lock()) self->showDeviceNoLongerAvailableAlert(device);
            });
            return false;
        }
        // The prepared renderer joins the renderer list only when one was made.
        renderer = prepared.renderer;
        if (renderer) mediaRenderersList_.push_back(renderer);
    }
    currentMediaRenderer_ = renderer;
    currentDeviceIndex_ = index;
    // The renderer is initialized and then published to observers, both after the lock is
    // released.
    effects.push_back([this, renderer, silentInit] {
        if (renderer) renderer->initRenderer(silentInit);
        currentRendererObservable_.set(renderer);
    });
    OVLLogMessage(this, fmt::format("Media Renderer selected: {} with index {}", text(device->friendlyName()), index));
    broadcast(OVL_DEVICE_CHANGED);
    OVLLogMessage(this, fmt::format("Media Renderer device selected: {}", device->description()));
    // Remembered at every selection, so that the receiver chosen last is chosen again when
    // it is found after a restart.
    effects.push_back([weak = weak_from_this(), uuid] {
        if (auto self = weak.lock()) self->setLastSelectedDeviceUUID(uuid);
    });

    // The atomic exchange lets this alert be shown at most once per registry, whichever selection
    // triggers it first.
    if (prepared.limitedSony && !limitedSonyTVAlertShown_.exchange(true)) {
        effects.push_back([title = localized("Sony TV"),
                           message = localized("You have selected a Sony TV as your TV Playout Device. Please be aware "
                                               "that because of restriction in the Sony TV software, this TV is not "
                                               "capable of playing any video other than MPEG2 files. Images and Audio "
                                               "will work fine.")] { OVLCommon::showAlertWithType(1, title, message); });
    }
    return true;
}

// Caller holds the lock. The old renderer is finished later unless it is already finishing, and
// observers are told of the null renderer then.
void OVLMediaControllerWrapper::unsetLocked(Effects& effects) {
    if (auto renderer = std::exchange(currentMediaRenderer_, nullptr)) {
        OVLLogMessage(this, fmt::format("Media Renderer deselected: {}", renderer->friendlyName()));
        effects.push_back([renderer] {
            if (!renderer->finishing()) renderer->finish();
        });
    }
    currentDeviceIndex_ = -1;
    effects.push_back([this] { currentRendererObservable_.set(nullptr); });
    broadcast(OVL_DEVICE_CHANGED);
    OVLLogMessage(this, fmt::format("Current Media Renderer device unset._currentDeviceIndex is {}", currentDeviceIndex_));
}

void OVLMediaControllerWrapper::unsetCurrentDevice(bool) {
    Effects effects;
    {
        std::lock_guard lock(*devicesList_);
        unsetLocked(effects);
    }
    devicesListObservable_.setAlways(devicesList_);
    runEffects(effects);
    setLastSelectedDeviceUUID(std::nullopt);
}

void OVLMediaControllerWrapper::showDeviceNoLongerAvailableAlert(const DevicePtr& device) {
    std::string title;
    // Only the first "%@" in the localized title is replaced with the device's name; a null device
    // gets the generic message.
    if (device) {
        title = localized("%@ is no longer available");
        if (auto at = title.find("%@"); at != std::string::npos) title.replace(at, 2, text(device->friendlyName()));
    } else {
        title = localized("Selected Media Renderer is no longer available.");
    }
    OVLCommon::showAlertWithType(1, title, std::string());
}

// ---- unsupported devices and reloads ----

void OVLMediaControllerWrapper::recheckUnsupportedDevices() {
    // The weak pointer skips the work if the registry is gone by the time the main loop runs it.
    // Devices that are still unsupported are re-recorded once each by addMediaRenderer.
    auto recheck = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& device : self->unsupportedDevices()) self->addMediaRenderer(device);
    };
    if (platform::RunLoop* main = services_.mainLoop) main->post(recheck);
    else recheck();
}

void OVLMediaControllerWrapper::didReceiveNotification(const platform::Notification& notification) {
    // Other notifications are ignored; a Wi-Fi address change tells each family, then reloads with
    // a new search.
    if (notification.name != OVLNetworkingWiFiIPAddressChangedNotification) return;
    for (const auto& family : services_.finders.switchedOn()) family->localAddressChanged();
    removePlatinumRendererDevicesAndReload(true);
}

void OVLMediaControllerWrapper::removePlatinumRendererDevicesAndReload(bool reload) {
    // Families reload their own devices and, with the feature on, the cast controller reloads
    // before UPnP devices are forgotten.
    for (const auto& family : services_.finders.switchedOn()) family->reloadFamilyDevices();
    if (feature(services_.chromecastSupport)) {
        if (auto cast = services_.chromecastController) cast->reloadChromecastDevice();
    }
    removePlatinumRendererDevicesAndReload(reload, false);
}

void OVLMediaControllerWrapper::removePlatinumRendererDevicesAndReload(bool reload, bool synchronized) {
    std::shared_ptr<OVLMediaRenderer> renderer;
    {
        std::lock_guard lock(*devicesList_);
        // Marked as searching again until the next device is added.
        initialDeviceSearching_ = true;
        renderer = currentMediaRenderer_;
    }
    // The current renderer is finished outside the lock, and it stays current until its device is
    // removed.
    if (renderer) renderer->finish();
    // Each forgotten device comes back through the kit as removeDeviceWithUUID.
    auto engine = upnpEngine();
    if (!engine) return;
    // Runs on the engine's media controller queue; the forgets come back as removals, so the list
    // empties through the normal removal path.
    auto work = [engine, reload] {
        engine->forgetAllRenderers();
        if (reload) engine->searchForRenderers();
    };
    // In synchronized mode the caller blocks until the queue has run the work; the stack locals
    // captured by reference live until the wait returns.
    if (synchronized) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        engine->runOnMediaControllerQueue([&] {
            work();
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    } else {
        engine->runOnMediaControllerQueue(work);
    }
}

void OVLMediaControllerWrapper::handleActionResponseTimeout(const DevicePtr& device, const std::string& descriptionURL) {
    OVLLogMessage(this, "handleActionResponseTimeout");
    auto alert = [] {
        OVLCommon::showAlertWithType(1, "Error occurred",
                                     "We didn't get a response from your play-out device. Please check your network "
                                     "connection and try again.");
    };
    // The alert goes to the main loop when there is one and is shown inline otherwise.
    if (platform::RunLoop* main = services_.mainLoop) main->post(alert);
    else alert();
    // Without a uuid only the alert is shown; otherwise the engine forgets the device and inspects
    // it again at the given description URL.
    if (!device || !device->uuid()) return;
    if (auto engine = upnpEngine()) {
        engine->forgetDeviceWithUUID(*device->uuid());
        engine->inspectDevice(*device->uuid(), descriptionURL);
    }
}

// The UPnP data is matched to a listed record by uuid; an unlisted or null one gives a null
// device, so only the alert is shown.
void OVLMediaControllerWrapper::handleActionResponseTimeout(const std::shared_ptr<UPnPDeviceData>& deviceData) {
    DevicePtr device;
    if (deviceData) {
        const int64_t index = indexOfDeviceWithUUID(deviceData->uuid);
        if (index >= 0) device = deviceAtIndex(index);
    }
    handleActionResponseTimeout(device, deviceData ? deviceData->descriptionURL : std::string());
}

// ---- the playback front (filled in with the registry's playback entry points) ----

std::shared_ptr<OVLMediaPlayList> OVLMediaControllerWrapper::currentMediaPlaylist() const {
    std::lock_guard lock(*devicesList_);
    return currentMediaPlaylist_;
}

void OVLMediaControllerWrapper::setAutoplay(int autoplay) {
    std::lock_guard lock(*devicesList_);
    autoplay_ = autoplay;
}

// Nothing happens when no device is current; a current device without a renderer is only logged.
// The flags are passed to the renderer unchanged.
void OVLMediaControllerWrapper::_play(const std::shared_ptr<OVLMediaItem>& item, uint32_t flags,
                                      const std::shared_ptr<OVLPlaybackOptions>& options) {
    std::shared_ptr<OVLMediaRenderer> renderer;
    {
        std::lock_guard lock(*devicesList_);
        if (currentDeviceIndex_ < 0) return;
        renderer = currentMediaRenderer_;
    }
    if (!renderer) {
        OVLLogMessage(this, "Media renderer not found");
        return;
    }
    renderer->addPlaybackTask(item, flags, options);
}

void OVLMediaControllerWrapper::play(const std::shared_ptr<OVLMediaItem>& item, bool force,
                                     const std::shared_ptr<OVLPlaybackOptions>& options) {
    _play(item, force ? 4u : 1u, options);
}

void OVLMediaControllerWrapper::playSendMetadata(const std::shared_ptr<OVLMediaItem>& item, bool sendMetadata,
                                                 const std::shared_ptr<OVLPlaybackOptions>& options) {
    _play(item, sendMetadata ? 1u : 2u, options);
}

void OVLMediaControllerWrapper::play(const std::shared_ptr<OVLMediaItem>& item,
                                     const std::shared_ptr<OVLPlaybackOptions>& options) {
    // Same as playSendMetadata with true, so it hands on flag 1, the same flag play(item, false)
    // hands on.
    playSendMetadata(item, true, options);
}

// Uses the same guards as _play before queueing a stop task on the current renderer.
void OVLMediaControllerWrapper::stopWithText(bool) {
    std::shared_ptr<OVLMediaRenderer> renderer;
    {
        std::lock_guard lock(*devicesList_);
        if (currentDeviceIndex_ < 0) return;
        renderer = currentMediaRenderer_;
    }
    if (!renderer) {
        OVLLogMessage(this, "Media renderer not found");
        return;
    }
    renderer->addStopTask();
}

void OVLMediaControllerWrapper::stopWithLogo() {
    if (auto renderer = currentMediaRenderer()) renderer->stopWithLogo();
}

// Works on a snapshot, so renderers are asked without the list lock; a renderer counts when the
// item it shows is like its playlist's current item.
bool OVLMediaControllerWrapper::isPlaylistRunningOnAnyMediaRenderer() const {
    for (const auto& renderer : mediaRenderersList()) {
        auto playlist = renderer ? renderer->playlist() : nullptr;
        if (!playlist) continue;
        auto showing = renderer->currentMediaItem();
        auto wanted = playlist->currentMediaItem();
        if (showing && wanted && showing->isLikeMediaItem(*wanted)) return true;
    }
    return false;
}

bool OVLMediaControllerWrapper::showPlayOnDeviceButton() const {
    std::lock_guard lock(*devicesList_);
    return showPlayOnDeviceButton_;
}

void OVLMediaControllerWrapper::setShowPlayOnDeviceButton(bool show) {
    std::lock_guard lock(*devicesList_);
    showPlayOnDeviceButton_ = show;
}

namespace {
std::shared_ptr<OVLMediaItem> splashItem(const std::string& serverURL, const std::string& resource,
                                         const std::string& title, OVLMediaType type) {
    std::string uri = serverURL;
    if (!uri.empty() && uri.back() != '/') uri += '/';
    uri += resource;
    auto item = OVLMediaItem::initWithUri(uri, title);
    item->setMediaType(type);
    item->setIsSplash(true);
    item->setIsLocalNetworkFile(true);
    // The splash item gets a main-resource duration of 60 whether it is the photo or the video.
    item->mainResource()->setDuration(60);
    return item;
}
}  // namespace

std::shared_ptr<OVLMediaItem> OVLMediaControllerWrapper::createLogoMediaItemForHTTPServerURL(
    const std::string& serverURL) const {
    return splashItem(serverURL, "bundle/Orvanelle.jpg", localized("Logo title"), OVLMediaType::Photo);
}

std::shared_ptr<OVLMediaItem> OVLMediaControllerWrapper::createMovieLogoMediaItemForHTTPServerURL(
    const std::string& serverURL) const {
    return splashItem(serverURL, "bundle/Orvanelle.mp4", localized("Logo title"), OVLMediaType::Video);
}

void OVLMediaControllerWrapper::stop() {
    if (auto renderer = currentMediaRenderer()) renderer->stopRenderer();
}

void OVLMediaControllerWrapper::togglePause() {
    if (auto renderer = currentMediaRenderer()) renderer->addPauseTask();
}

void OVLMediaControllerWrapper::seek(double seconds) {
    // A seek is dropped when no device is current, and it is logged before being queued.
    if (!canPlay()) return;
    OVLLogMessage(this, fmt::format("Seek playback time: {:f}", seconds));
    if (auto renderer = currentMediaRenderer()) renderer->addSeekTask(seconds);
}

void OVLMediaControllerWrapper::resetRenderer() {
    if (auto renderer = currentMediaRenderer()) renderer->resetRenderer();
}

// Each renderer's playlist is stored by uuid before it halts, but restoreHaltedPlayback resumes
// only the current renderer's.
void OVLMediaControllerWrapper::haltPlaybackInBackgroundMode() {
    OVLLogMessage(this, "Halting playback in background mode");
    for (const auto& renderer : mediaRenderersList()) {
        storePlaybackInfoForMediaRenderer(renderer.get());
        renderer->haltPlayback();
    }
}

// With no current renderer or no stored playlist nothing happens; otherwise the playlist is
// broadcast and its stored entry cleared, so it is restored once.
void OVLMediaControllerWrapper::restoreHaltedPlayback() {
    auto renderer = currentMediaRenderer();
    if (!renderer) return;
    auto playlist = storedPlaylistForMediaRenderer(renderer.get());
    if (!playlist) return;
    broadcast(OVL_SET_RENDERER_PLAYLIST, playlist, true);
    clearPlaybackInfoForRenderer(renderer.get());
}

namespace {
std::string rendererUUID(const OVLMediaRenderer* renderer) {
    return renderer ? renderer->uuid() : std::string();
}
}  // namespace

// Storing a null playlist erases any earlier entry for that uuid, so a later restore finds
// nothing.
void OVLMediaControllerWrapper::storePlaybackInfoForMediaRenderer(const OVLMediaRenderer* renderer) {
    if (!renderer) return;
    auto playlist = renderer->playlist();
    {
        std::lock_guard lock(*devicesList_);
        if (playlist) storedPlaylists_[rendererUUID(renderer)] = playlist;
        else storedPlaylists_.erase(rendererUUID(renderer));
    }
    OVLLogMessage(this, fmt::format("Stored playlist {} for OVLMediaRenderer {} ({})", static_cast<const void*>(playlist.get()),
                                    renderer->friendlyName(), rendererUUID(renderer)));
}

// Returns null for a null renderer or a uuid with nothing stored.
std::shared_ptr<OVLMediaPlayList> OVLMediaControllerWrapper::storedPlaylistForMediaRenderer(
    const OVLMediaRenderer* renderer) const {
    if (!renderer) return nullptr;
    const std::string uuid = rendererUUID(renderer);
    std::lock_guard lock(*devicesList_);
    auto it = storedPlaylists_.find(uuid);
    return it == storedPlaylists_.end() ? nullptr : it->second;
}

// Erases under the lock and logs outside it; an unknown uuid erases nothing.
void OVLMediaControllerWrapper::clearPlaybackInfoForRenderer(const OVLMediaRenderer* renderer) {
    if (!renderer) return;
    const std::string uuid = rendererUUID(renderer);
    {
        std::lock_guard lock(*devicesList_);
        storedPlaylists_.erase(uuid);
    }
    OVLLogMessage(this, fmt::format("Removed playlist for OVLMediaRenderer {} ({})", renderer->friendlyName(), uuid));
}

void OVLMediaControllerWrapper::setCurrentMediaPlaylist(const std::shared_ptr<OVLMediaPlayList>& playlist) {
    std::lock_guard lock(*devicesList_);
    currentMediaPlaylist_ = playlist;
}

int OVLMediaControllerWrapper::autoplay() const {
    std::lock_guard lock(*devicesList_);
    return autoplay_;
}

std::string OVLMediaControllerWrapper::lastRequestedURI() const {
    std::lock_guard lock(*devicesList_);
    return lastRequestedURI_;
}

std::shared_ptr<OVLMediaItem> OVLMediaControllerWrapper::lastRequestedMediaItem() const {
    std::lock_guard lock(*devicesList_);
    return lastRequestedMediaItem_;
}

void OVLMediaControllerWrapper::setLastRequestedURI(const std::string& uri) {
    std::lock_guard lock(*devicesList_);
    lastRequestedURI_ = uri;
}

void OVLMediaControllerWrapper::setLastRequestedMediaItem(const std::shared_ptr<OVLMediaItem>& item) {
    std::lock_guard lock(*devicesList_);
    lastRequestedMediaItem_ = item;
}

}  // namespace orv
