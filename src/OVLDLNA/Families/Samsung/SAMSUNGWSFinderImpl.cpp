/*
 * Turns discovered Samsung renderers into receiver-app devices and keeps them for the SDK. start
 * fetches, once, a support list of product-capability fragments; FindNativePlayerOnDevice wraps a
 * Tizen renderer in a SAMSUNGWSDevice only when its capability matches an entry, and builds a twin
 * for each cloud-relay player. Wrappers live in WSDevices_, where a newer object with the same
 * UUID replaces the older one and stands last. Removing a wrapper cancels its pending work and,
 * when a registry is set, deletes it there on the main loop. Playback and install calls find the
 * wrapper by UUID or host and pass the call on.
 */
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinderImpl.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "platform/PeerInput.h"

namespace orv {

namespace {

// Byte-wise ASCII upper-casing; the cast to unsigned char keeps std::toupper defined for bytes
// above 127.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// The constructor is private, so it is reached through new here; shared ownership is needed
// because weak_from_this is used throughout. A null main loop is refused up front because loop()
// dereferences it unchecked.
std::shared_ptr<SAMSUNGWSFinderImpl> SAMSUNGWSFinderImpl::create(Config config) {
    if (!config.device.mainLoop) throw std::invalid_argument("SAMSUNGWSFinderImpl needs Config::device.mainLoop");
    return std::shared_ptr<SAMSUNGWSFinderImpl>(new SAMSUNGWSFinderImpl(std::move(config)));
}

void SAMSUNGWSFinderImpl::start() {
    // Only the first call starts the download; every later call finds started_ already true and
    // does nothing.
    if (!started_.exchange(true)) downloadSamsungNativeAppSupportFile();
}

SAMSUNGWSFinderImpl::SAMSUNGWSFinderImpl(Config config) : config_(std::move(config)) {}

platform::RunLoop& SAMSUNGWSFinderImpl::loop() const {
    return *config_.device.mainLoop;
}

// ---- support list ----

void SAMSUNGWSFinderImpl::downloadSamsungNativeAppSupportFile() {
    // With no address or no HTTP client the list is never stored, so
    // checkIfAppCanBeInstalledOnDevice keeps answering false for lack of a list.
    if (config_.supportListURL.empty() || !config_.device.http) {
        OVLLogMessage(this, "Samsung receiver-app support list: no address set, every Samsung TV plays over DLNA");
        return;
    }
    std::string url = config_.supportListURL;
    if (url.back() != '/') url += '/';
    url += kSupportListName;
    OVLLogMessage(this, fmt::format("samsungSupportedYearListURL: {}", url));
    platform::HttpRequest get;
    get.url = url;
    // Caps the answer at 1 MiB (1 << 20 bytes).
    get.maxResponseBytes = 1u << 20;
    // The finder is held weakly, so an answer arriving after it is gone is dropped; the result is
    // moved onto the main loop, and the pointer is locked again there because the finder can go
    // between the two steps.
    config_.device.http->send(std::move(get), [weak = weak_from_this()](platform::HttpResponse response) {
        auto self = weak.lock();
        if (!self) return;
        self->loop().post([weak, response = std::move(response)] {
            if (auto finder = weak.lock()) finder->storeSupportList(response);
        });
    });
}

void SAMSUNGWSFinderImpl::storeSupportList(const platform::HttpResponse& response) {
    // A transport failure (no answer) and an HTTP error status are logged apart; in both cases any
    // list already stored stays.
    if (!response.transportOk()) {
        OVLLogMessage(this, fmt::format("Failed to download Samsung Native app support list with error: {}", response.error));
        return;
    }
    if (!response.isSuccess()) {
        OVLLogMessage(this, fmt::format("Failed to download Samsung Native app support list with status: {}", response.status));
        return;
    }
    OVLLogMessage(this, fmt::format("downloadSamsungNativeAppSupportFile : downloaded {} bytes", response.body.size()));
    const std::string text = response.bodyText();
    // The nesting depth is checked before parsing, and the parse is run with exceptions off, so
    // bad input yields a discarded value instead of throwing.
    if (!platform::jsonNestingWithin(text)) {
        OVLLogMessage(this, "Error parsing JSON: nested too deep");
        return;
    }
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        OVLLogMessage(this, "Error parsing JSON: not JSON");
        return;
    }
    // A top-level value that is not an array is ignored without a log; non-string entries are
    // skipped and each kept entry is passed through validUTF8.
    if (!json.is_array()) return;
    std::vector<std::string> list;
    for (const auto& entry : json) {
        if (!entry.is_string()) continue;
        list.push_back(platform::validUTF8(entry.get<std::string>()));
        OVLLogMessage(this, fmt::format("downloadSamsungNativeAppSupportFile : supportedYear [{}]", list.back()));
    }
    // The whole list is replaced under mutex_; an empty array stores an empty list, which matches
    // no device.
    std::lock_guard lock(mutex_);
    supportList_ = std::move(list);
}

std::optional<std::vector<std::string>> SAMSUNGWSFinderImpl::samsungNativeAppSupportList() const {
    std::lock_guard lock(mutex_);
    // Returns a copy so callers search it without holding mutex_.
    return supportList_;
}

// A device qualifies when any entry is a substring of its upper-cased product capability:
// "abc_19x" becomes "ABC_19X" and matches entry "19X". Entries are used as stored, and an empty
// entry matches every device, even one with no capability.
bool SAMSUNGWSFinderImpl::checkIfAppCanBeInstalledOnDevice(const OVLRendererDevice& device) const {
    const auto list = samsungNativeAppSupportList();
    if (!list) return false;
    const std::string capability = upper(device.productCap().value_or(""));
    return std::any_of(list->begin(), list->end(),
                       [&](const std::string& entry) { return capability.find(entry) != std::string::npos; });
}

// ---- wrapping ----

std::shared_ptr<OVLRendererDevice> SAMSUNGWSFinderImpl::FindNativePlayerOnDevice(
    const std::shared_ptr<OVLRendererDevice>& device) {
    // A null record is handed back unchanged.
    if (!device) return device;
    // For a relay player a twin is made and filed, yet the relay record itself is what the caller
    // gets back.
    if (device->mrType() == OVLRendererKind::CloudRelay) {
        createWSDevicefromZUZ(device);
        return device;
    }
    // An object that already is a wrapper, or has no product capability, passes through, so
    // nothing is wrapped twice.
    if (std::dynamic_pointer_cast<SAMSUNGWSDevice>(device) || !device->productCap()) return device;
    // The capability must contain "TIZEN" in any case and match the support list.
    if (upper(*device->productCap()).find("TIZEN") == std::string::npos || !checkIfAppCanBeInstalledOnDevice(*device))
        return device;
    auto wrapped = SAMSUNGWSDevice::initWithDevice(*device, weak_from_this(), config_.device);
    WSDeviceDetected(wrapped, false);
    // On this path the install check runs only when getExtension is set and returns true; relay
    // twins always run it.
    if (config_.getExtension && config_.getExtension()) wrapped->checkReceiverAppInstalledOrNot();
    return wrapped;
}

void SAMSUNGWSFinderImpl::createWSDevicefromZUZ(const std::shared_ptr<OVLRendererDevice>& relayDevice) {
    // Twins of different relay players must differ in identity; a player with no identity gets
    // just "_zuz".
    auto twin = SAMSUNGWSDevice::initWithDevice(*relayDevice, weak_from_this(), config_.device);
    // The twin is known by the player's identity: relay players share the masked host.
    const std::string identity = ZUZDevice::playerIdentity(*relayDevice).value_or("") + "_zuz";
    twin->setOwnUUID(identity);
    twin->setDLNAuuid(identity);
    WSDeviceDetected(twin, false);
    twin->checkReceiverAppInstalledOrNot();
}

// The second argument is not used. Replaced objects get cancelPendingWork so their timers and
// polling stop.
void SAMSUNGWSFinderImpl::WSDeviceDetected(const std::shared_ptr<SAMSUNGWSDevice>& device, bool) {
    if (!device) return;
    OVLLogMessage(this, fmt::format("WSDeviceDetected wsDevice : {}", device->friendlyName().value_or("")));
    const auto uuid = device->uuid();
    // The newest object for a UUID replaces any older one and stands last.
    const auto replaced = WSDevices_.addOrReplace(device, [&](const SAMSUNGWSDevice& d) { return d.uuid() == uuid; });
    for (const auto& old : replaced) old->cancelPendingWork();
}

void SAMSUNGWSFinderImpl::WSDeviceDidBecomeActive(const std::shared_ptr<SAMSUNGWSDevice>& device) {
    // The flag is set before the registry call is posted, so a repeated call returns here instead
    // of adding the device twice.
    if (!device || device->isActiveWSDevice()) return;
    OVLLogMessage(this, fmt::format("WSDeviceDidBecomeActive wsDevice : {}", device->friendlyName().value_or("")));
    device->setIsActiveWSDevice(true);
    // The registry add runs later on the main loop and is skipped if the finder has gone by then.
    loop().post([weak = weak_from_this(), device] {
        auto self = weak.lock();
        if (self && self->config_.device.registry) self->config_.device.registry->addMediaRenderer(device);
    });
}

void SAMSUNGWSFinderImpl::WSDeviceRemoved(const std::shared_ptr<OVLRendererDevice>& device) {
    // A record that is not a SAMSUNGWSDevice casts to null, which removeDevice ignores.
    removeDevice(std::dynamic_pointer_cast<SAMSUNGWSDevice>(device));
}

void SAMSUNGWSFinderImpl::WSDeviceRemoved(const std::shared_ptr<SAMSUNGWSDevice>& device) { removeDevice(device); }

void SAMSUNGWSFinderImpl::removeDevice(const std::shared_ptr<SAMSUNGWSDevice>& device) {
    if (!device) return;
    OVLLogMessage(this, fmt::format("WSDeviceRemoved wsDevice : {}", device->friendlyName().value_or("")));
    WSDevices_.remove(device);
    device->cancelPendingWork();
    const std::string uuid = device->uuid().value_or("");
    // postAndWait blocks until the removal has run on the main loop, which is what keeps the
    // by-reference capture of uuid valid.
    if (auto* registry = config_.device.registry) loop().postAndWait([&] { registry->removeDeviceWithUUID(uuid); });
}

void SAMSUNGWSFinderImpl::resetDeviceList() {
    // The list is emptied first; then each dropped device is cancelled and only non-empty UUIDs
    // are sent to the registry, one blocking call each.
    const auto dropped = WSDevices_.takeAll();
    std::vector<std::string> uuids;
    for (const auto& device : dropped) {
        device->cancelPendingWork();
        if (auto uuid = device->uuid(); uuid && !uuid->empty()) uuids.push_back(*uuid);
    }
    if (auto* registry = config_.device.registry) {
        for (const auto& uuid : uuids) loop().postAndWait([&] { registry->removeDeviceWithUUID(uuid); });
    }
}

void SAMSUNGWSFinderImpl::onStop() {
    // Only active devices are removed from the registry; inactive ones are just taken out of the
    // list, without cancelPendingWork.
    for (const auto& device : activeDevices()) removeDevice(device);
    WSDevices_.takeAll();
}

// ---- look-ups ----

std::shared_ptr<OVLRendererDevice> SAMSUNGWSFinderImpl::deviceWithDLNAUUID(const std::string& uuid) {
    // Searches from the front, so among devices sharing a DLNA UUID the oldest wins.
    return WSDevices_.first([&](const SAMSUNGWSDevice& d) { return d.DLNAuuid() == uuid; });
}

std::shared_ptr<SAMSUNGWSDevice> SAMSUNGWSFinderImpl::deviceWithUUID(const std::string& uuid) const {
    // Searches from the back, so the newest object for a UUID is found.
    return WSDevices_.last([&](const SAMSUNGWSDevice& d) { return d.uuid() == uuid; });
}

std::shared_ptr<SAMSUNGWSDevice> SAMSUNGWSFinderImpl::deviceWithHost(const std::string& host) const {
    return WSDevices_.last([&](const SAMSUNGWSDevice& d) { return d.host() == host; });
}

std::vector<std::shared_ptr<SAMSUNGWSDevice>> SAMSUNGWSFinderImpl::activeDevices() const {
    return WSDevices_.select([](const SAMSUNGWSDevice& d) { return d.isActiveWSDevice(); });
}

std::vector<std::shared_ptr<SAMSUNGWSDevice>> SAMSUNGWSFinderImpl::WSDevices() const {
    return WSDevices_.snapshot();
}

std::shared_ptr<SAMSUNGWSDevice> SAMSUNGWSFinderImpl::byUUID(const std::shared_ptr<OVLRendererDevice>& device) const {
    // A null device gives null; a device with no UUID is looked up under the empty string.
    return device ? deviceWithUUID(device->uuid().value_or("")) : nullptr;
}

// ---- playback ----

void SAMSUNGWSFinderImpl::playMedia(const std::string& url, const std::optional<std::string>& contentType,
                                    const std::shared_ptr<OVLRendererDevice>& device) {
    if (auto found = byUUID(device)) found->playMedia(url, contentType);
    else OVLLogMessage(this, "WSF : Cannot find specified WS device");
}

void SAMSUNGWSFinderImpl::pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    if (auto found = byUUID(device)) found->pauseMedia();
    else OVLLogMessage(this, "WSF : Cannot find specified WS device to PAUSE");
}

void SAMSUNGWSFinderImpl::resumeMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    if (auto found = byUUID(device)) found->resumeMedia();
    else OVLLogMessage(this, "WSF : Cannot find specified WS device to RESUME");
}

void SAMSUNGWSFinderImpl::seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>& device) {
    if (auto found = byUUID(device)) found->seekMedia(seconds);
    else OVLLogMessage(this, "WSF : Cannot find specified WS device to SEEK");
}

void SAMSUNGWSFinderImpl::getPositionFromDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    // Unlike the other calls, a missing device here is not logged.
    if (auto found = byUUID(device)) found->getPosition();
}

void SAMSUNGWSFinderImpl::stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    // Stop does not look up by UUID: it acts only when the object passed in is itself a wrapper.
    auto samsung = std::dynamic_pointer_cast<SAMSUNGWSDevice>(device);
    if (samsung) samsung->stopMedia();
    else OVLLogMessage(this, "WSF : Cannot find specified WS device to STOP");
}

// ---- installation ----

void SAMSUNGWSFinderImpl::installSamsungAppOnDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    const std::string host = device ? device->host().value_or("") : std::string();
    OVLLogMessage(this, fmt::format("installSamsungAppOnDevice : device host : {}", host));
    // The device is matched by host, so a null device or one without a host is looked up under the
    // empty string.
    if (auto found = deviceWithHost(host)) found->checkDeviceStateAfterInstallCommand();
    else OVLLogMessage(this, "installSamsungAppOnDevice : Cannot find specified Samsung WS device to install player app");
}

void SAMSUNGWSFinderImpl::checkSamsungReceiverAppInstallStatus(const std::string& host,
                                                               std::function<void(bool)> completion) {
    OVLLogMessage(this, fmt::format("checkSamsungReceiverAppInstallStatus : device host : {}", host));
    auto found = deviceWithHost(host);
    if (!found) {
        OVLLogMessage(this, "checkSamsungReceiverAppInstallStatus : Cannot find specified Samsung WS device to install "
                            "player app");
        return;
    }
    // The callback is stored before the check starts so the check's result can reach it; for an
    // unknown host it is never called.
    found->setReceiverAppInstallStatusCB(std::move(completion));
    found->checkReceiverAppInstalledOrNot();
}

bool SAMSUNGWSFinderImpl::isSamsungNativeAppInstalledOnTV(const std::string& host) const {
    OVLLogMessage(this, fmt::format("isSamsungNativeAppInstalledOnTV : device host : {}", host));
    // An unknown host answers false.
    if (auto found = deviceWithHost(host)) return found->isSamsungNativeAppInstalledOnTV();
    OVLLogMessage(this, "isSamsungNativeAppInstalledOnTV : Cannot find specified Samsung WS device to install player app");
    return false;
}

}  // namespace orv
