/*
 * Keeps one merged record per TV, built from three sources: DIAL discovery (addFireTVDialDevice),
 * the receiver app's renderer seen by UPnP (FindNativePlayerOnDevice) and the cloud relay
 * (addDeviceFromZUZ). Records live in fireTVDevices_. They are matched by friendly name when
 * merging, and by uuid, host or DLNA uuid for lookups. Registry changes go onto the device
 * environment's loop, with postAndWait wherever the caller must see them done before it goes on.
 * Messages from the receiver app are routed to a record by uuid or host, and are accepted only
 * from that record's receiver-app host.
 */
#include "OVLDLNA/Families/FireTV/FireTVFinderImpl.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "OVLDLNA/Server/WSServer.h"
#include "platform/RunLoop.h"

namespace orv {

// A missing loop is rejected up front, because mainLoop() dereferences it with no check and every
// registry change goes through it.
std::shared_ptr<FireTVFinderImpl> FireTVFinderImpl::create(Services services) {
    if (!services.device.loop) throw std::invalid_argument("FireTVFinderImpl needs Services::device.loop");
    // Built with new because the constructor is private. Ownership by a shared_ptr is required for
    // the weak_from_this() calls in addFireTVDialDevice and FireTVDeviceDetected.
    return std::shared_ptr<FireTVFinderImpl>(new FireTVFinderImpl(std::move(services)));
}

FireTVFinderImpl::FireTVFinderImpl(Services services) : services_(std::move(services)) {}

platform::RunLoop& FireTVFinderImpl::mainLoop() const {
    return *services_.device.loop;
}

// Each lookup returns the first record that matches, or null when none does.
std::shared_ptr<FireTVDevice> FireTVFinderImpl::deviceWithUUID(const std::string& uuid) const {
    return fireTVDevices_.first([&](const FireTVDevice& d) { return d.uuid() == uuid; });
}

std::shared_ptr<FireTVDevice> FireTVFinderImpl::deviceWithHost(const std::string& host) const {
    return fireTVDevices_.first([&](const FireTVDevice& d) { return d.host() == host; });
}

std::shared_ptr<FireTVDevice> FireTVFinderImpl::deviceWithFriendlyName(const std::string& name) const {
    return fireTVDevices_.first([&](const FireTVDevice& d) { return d.friendlyName() == name; });
}

// Compares the DIAL uuid, not the record's own uuid, so a DIAL entry can be recognised as
// belonging to a merged device.
bool FireTVFinderImpl::isFireTVDialDeviceUUID(const std::string& uuid) const {
    return fireTVDevices_.first([&](const FireTVDevice& d) { return d.dialUuid() == uuid; }) != nullptr;
}

std::vector<std::shared_ptr<FireTVDevice>> FireTVFinderImpl::fireTVDevices() const {
    return fireTVDevices_.snapshot();
}

// Blocks until the loop has run the removal, so the registry no longer lists the uuid when this
// returns. Without a registry nothing happens.
void FireTVFinderImpl::removeFromRegistry(const std::string& uuid) {
    mainLoop().postAndWait([this, uuid] {
        if (services_.device.registry) services_.device.registry->removeDeviceWithUUID(uuid);
    });
}

// A DIAL record whose friendly name is already known only refreshes that device. Otherwise a new
// device is made, with this finder as its delegate, and announced through FireTVDeviceDetected. A
// record without a friendly name is matched against the empty name.
void FireTVFinderImpl::addFireTVDialDevice(const DevicePtr& record) {
    if (!record) return;
    if (auto known = deviceWithFriendlyName(record->friendlyName().value_or(""))) {
        OVLLogMessage(this, "FireTV Dial Device detected update the device.");
        known->updateFireTVDialDevicePropertiesInDevice(*record);
        return;
    }
    OVLLogMessage(this, "FireTV Dial Device is the first to be discovered");
    auto device = FireTVDevice::initFireTVDialDevice(*record, weak_from_this(), services_.device);
    // Runs before FireTVDeviceDetected, so a device that inherits an open connection is already
    // active when it is listed and handed to the registry.
    takeOverIntroduction(*device);
    FireTVDeviceDetected(device, true);
}

void FireTVFinderImpl::takeOverIntroduction(FireTVDevice& device) {
    const std::string host = device.receiverAppHost();
    {
        // The host leaves introducedHosts_ whether or not the connection is still open, so each
        // remembered introduction serves at most one rebuilt record. The lock covers only the
        // list; the server is queried after it is released.
        std::lock_guard lock(introducedMutex_);
        auto it = std::find(introducedHosts_.begin(), introducedHosts_.end(), host);
        if (it == introducedHosts_.end()) return;
        introducedHosts_.erase(it);
    }
    auto server = services_.device.server ? services_.device.server() : nullptr;
    if (!server || !server->isConnectedTo(host)) return;
    OVLLogMessage(this, "The receiver app's connection from this Fire TV stayed open: it speaks for the new record");
    device.setIsActive(true);
    device.setIsActiveFireTVDevice(true);
}

// Returns the record unchanged unless it is a plain renderer that reports the receiver model name
// and has no relay alias. Under another DIAL app name, the record is only tagged with
// kReceiverAlias. Otherwise it is merged into the existing device with the same friendly name, or
// it becomes a new device. In both cases that device is returned in place of the record.
FireTVFinderImpl::DevicePtr FireTVFinderImpl::FindNativePlayerOnDevice(const DevicePtr& record) {
    // A record that is already a FireTVDevice came out of this finder, so it is passed through as
    // is.
    if (!record || std::dynamic_pointer_cast<FireTVDevice>(record)) return record;
    if (record->modelName() != std::string(kReceiverModelName)) return record;
    if (record->alias().value_or("").find("ZUZ") != std::string::npos) return record;
    if (services_.device.dialAppName != kReceiverDialName) {
        record->setAlias(std::string(kReceiverAlias));
        return record;
    }
    const auto name = record->friendlyName().value_or("");
    if (auto known = deviceWithFriendlyName(name)) {
        // The first-added uuid is taken out of the registry, and the merged device returned below
        // stands for the TV instead.
        if (auto dial = known->firstAddedDeviceUuid()) removeFromRegistry(*dial);
        // A renderer under a new uuid (the app restarted): the old entry would list the
        // device twice.
        if (auto old = known->dlnaUuid(); old && old != record->uuid()) removeFromRegistry(*old);
        known->updateFireTVDMRDevicePropertiesInDevice(*record);
        fireTVDevices_.addOrReplace(known);
        return known;
    }
    OVLLogMessage(this, "FireTV DMR Device is the first to be discovered");
    auto device = FireTVDevice::initWithFireTVDMRDevice(*record, services_.device);
    // The predicate picks the entry with the same friendly name for replacement, so a record made
    // earlier from DIAL or the relay does not stay beside this one.
    fireTVDevices_.addOrReplace(device, [&](const FireTVDevice& d) { return d.friendlyName() == name; });
    return device;
}

// A relay device is skipped only when a record with its uuid is already listed under the renderer
// or relay alias. In every other case a record built from the relay is added or replaces the old
// one. An absent uuid is looked up as the empty string.
void FireTVFinderImpl::addDeviceFromZUZ(const std::shared_ptr<ZUZDevice>& relayDevice) {
    if (!relayDevice) return;
    const auto uuid = relayDevice->uuid().value_or("");
    OVLLogMessage(this, fmt::format("addDeviceFromZUZ uuid {} host {}", uuid, relayDevice->host().value_or("")));
    if (auto known = deviceWithUUID(uuid)) {
        const auto alias = known->alias().value_or("");
        if (alias == FireTVDevice::kRendererAlias || alias == FireTVDevice::kRelayAlias) {
            OVLLogMessage(this, fmt::format("already found firetv device with alias {}", alias));
            return;
        }
    }
    OVLLogMessage(this, "ZUZ device found first");
    fireTVDevices_.addOrReplace(FireTVDevice::initWithZUZDevice(relayDevice, {}, services_.device));
}

std::optional<bool> FireTVFinderImpl::claimEnvelope(const std::string& peer, const ReceiverEnvelope& envelope) {
    // A nullopt result means no device claims the envelope, so the caller may try another route. A
    // bool means this finder took it, and true only when the message was delivered.
    auto device = envelope.uuid ? deviceWithUUID(*envelope.uuid) : nullptr;
    if (!device) {
        OVLLogMessage(this, "no FireTVDevice with UUID");
        return std::nullopt;
    }
    return deliver(peer, device, envelope.message);
}

std::optional<bool> FireTVFinderImpl::claimEnvelopeByHost(const std::string& peer, const ReceiverEnvelope& envelope) {
    // An envelope without a host is not this route's to claim.
    if (!envelope.host) return std::nullopt;
    OVLLogMessage(this, fmt::format("received message with host {}", *envelope.host));
    auto device = deviceWithHost(*envelope.host);
    if (!device) {
        OVLLogMessage(this, "no ftv dev");
        return std::nullopt;
    }
    return deliver(peer, device, envelope.message);
}

bool FireTVFinderImpl::deliver(const std::string& peer, const std::shared_ptr<FireTVDevice>& device,
                               const std::optional<platform::ValueDictionary>& message) {
    // The socket peer must be the device's receiver-app host. An envelope naming a device from any
    // other machine is refused, yet still counts as claimed.
    if (peer != device->receiverAppHost()) {
        OVLLogMessage(this, fmt::format("WSServer: Ignoring a Fire TV message from {}", peer));
        return false;
    }
    // A claimed envelope with no message returns false and leaves the device untouched.
    if (!message) return false;
    device->processMessage(*message);
    return true;
}

// Only the first record with this DLNA uuid leaves the list; the registry is not changed here.
void FireTVFinderImpl::removeDeviceWithDLNAUUID(const std::string& uuid) {
    if (auto device = fireTVDevices_.first([&](const FireTVDevice& d) { return d.dlnaUuid() == uuid; }))
        fireTVDevices_.remove(device);
}

void FireTVFinderImpl::playMedia(const std::string& url, const std::optional<std::string>& contentType,
                                 const DevicePtr& device) {
    // A null device, or one without a uuid, skips the lookup and ends at the log line below.
    const auto uuid = device ? device->uuid() : std::nullopt;
    OVLLogMessage(this, fmt::format("FireTVFinder playMedia on device with uuid {}", uuid.value_or("(null)")));
    auto target = uuid ? deviceWithUUID(*uuid) : nullptr;
    if (!target) {
        OVLLogMessage(this, "FTVWS : Cannot find specified FTVWS device");
        return;
    }
    target->playMedia(url, contentType);
}

void FireTVFinderImpl::FireTVDeviceDetected(const std::shared_ptr<FireTVDevice>& device, bool) {
    if (!device) return;
    const auto name = device->friendlyName();
    // A device whose friendly name is already listed is not added again, and then nothing reaches
    // the registry.
    if (!fireTVDevices_.addUnless(device, [&](const FireTVDevice& d) { return d.friendlyName() == name; })) return;
    // The registry add is posted rather than awaited, and it is dropped if the finder is gone by
    // the time it runs.
    mainLoop().post([weak = weak_from_this(), device] {
        auto self = weak.lock();
        if (self && self->services_.device.registry) self->services_.device.registry->addMediaRenderer(device);
    });
}

void FireTVFinderImpl::FireTVDeviceRemoved(const std::shared_ptr<FireTVDevice>& device) {
    if (!device) return;
    // The host is remembered so that a record rebuilt later can claim this introduction in
    // takeOverIntroduction. Each host is held once and at most kMaxIntroducedHosts are kept: with
    // 16 held, a 17th host evicts the oldest.
    if (device->appIntroducedOverOpenConnection()) {
        std::lock_guard lock(introducedMutex_);
        const std::string host = device->receiverAppHost();
        if (std::find(introducedHosts_.begin(), introducedHosts_.end(), host) == introducedHosts_.end()) {
            if (introducedHosts_.size() >= kMaxIntroducedHosts) introducedHosts_.erase(introducedHosts_.begin());
            introducedHosts_.push_back(host);
        }
    }
    fireTVDevices_.remove(device);
    // Waits until the registry has forgotten the device, so a rediscovery that follows cannot meet
    // the old entries.
    mainLoop().postAndWait([this, device] {
        auto* registry = services_.device.registry;
        if (!registry) return;
        if (auto uuid = device->uuid()) registry->removeDeviceWithUUID(*uuid);
        // The UPnP kit still knows the DIAL device and the app's renderer, and would never
        // describe them again: the Fire TV, back at any time, would not be found.
        registry->removeDeviceFromPlt(device);
    });
}

void FireTVFinderImpl::FireTVDeviceDidBecomeActive(const std::shared_ptr<FireTVDevice>& device) {
    // Only a device whose renderer is known, that is with a DLNA uuid set, is marked active.
    if (device && device->dlnaUuid()) device->setIsActiveFireTVDevice(true);
}

// Empties the list first, then removes each taken device's uuid from the registry, one blocking
// call at a time. Devices without a uuid simply leave the list.
void FireTVFinderImpl::resetDeviceList() {
    for (const auto& device : fireTVDevices_.takeAll())
        if (auto uuid = device->uuid()) removeFromRegistry(*uuid);
}

}  // namespace orv
