/*
 * Keeps the LG webOS TV records found on the LAN or through the relay, and merges each with the
 * DLNA renderer the shared registry may hold for the same host. The SSDP provider reports services
 * into didFindWebOSService and didLoseWebOSService. Those calls add, move or withdraw records in
 * devices_, which is capped by config_.maxDevices. When a paired TV is announced from another
 * address, MoveCheck opens a socket with the pinned key before its record is moved. Playback calls
 * find the TV record by host and run on config_.loop. The native-app version list is downloaded at
 * create and gates isVersionAvailableForNativeApp; callbacks use weak_from_this, so the finder
 * must be owned by the shared_ptr that create makes.
 */
#include "OVLDLNA/Families/LG/LGTVWSFinderImpl.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "OVLCommon/OVLLogger.h"
#include "platform/HttpClient.h"
#include "platform/PeerInput.h"
#include "platform/SecretStore.h"
#include "platform/URLResolution.h"
#include "OVLDLNA/Families/Relay/ZUZDevice.h"

namespace orv {

// One look at a paired TV's new address: the link opens only when the TV there shows the
// key pinned at pairing, which it checks before anything is sent.
class LGTVWSFinderImpl::MoveCheck : public LGSRWebSocketDelegate {
public:
    explicit MoveCheck(std::function<void(bool)> done) : done_(std::move(done)) {}
    // A null socket fails at once; otherwise the outcome comes only through the delegate callbacks
    // below.
    void start(const std::shared_ptr<LGSRWebSocket>& socket) {
        socket_ = socket;
        if (socket_) socket_->open();
        else finish(false);
    }
    // Incoming messages are ignored: whether the link opens is the whole test.
    void webSocketDidReceiveMessage(LGSRWebSocket&, const std::string&) override {}
    void webSocketDidOpen(LGSRWebSocket&) override { finish(true); }
    // Any failure or close reports false, but only the first outcome counts, since finish empties
    // done_.
    void webSocketDidFailWithError(LGSRWebSocket&, const LGSRWebSocketError&) override { finish(false); }
    void webSocketDidCloseWithCode(LGSRWebSocket&, int, const std::string&, bool) override { finish(false); }

private:
    // Both members are emptied before use, so a close callback re-entering from socket->close()
    // finds no socket to close and no callback to run.
    void finish(bool passed) {
        if (auto socket = std::exchange(socket_, nullptr)) socket->close();
        if (auto done = std::exchange(done_, nullptr)) done(passed);
    }
    std::function<void(bool)> done_;
    std::shared_ptr<LGSRWebSocket> socket_;
};

// The download starts only after the shared_ptr exists, because its callback captures
// weak_from_this, which is empty inside the constructor.
std::shared_ptr<LGTVWSFinderImpl> LGTVWSFinderImpl::create(Config config) {
    auto finder = std::shared_ptr<LGTVWSFinderImpl>(new LGTVWSFinderImpl(std::move(config)));
    finder->downloadLGNativeAppSupportFile();
    return finder;
}

LGTVWSFinderImpl::LGTVWSFinderImpl(Config config) : config_(std::move(config)) {}

LGTVWSFinderImpl::~LGTVWSFinderImpl() {
    // The provider was handed this finder as its delegate in startWebOSSearch, so its search is
    // stopped first.
    if (provider_) provider_->stopDiscovery();
}

void LGTVWSFinderImpl::startWebOSSearch() {
    // Without a loop the search never starts. The provider is built once, on the loop, with the
    // loop copied into its discovery settings; later calls only start it again.
    if (!config_.loop) return;
    config_.loop->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->provider_) {
            auto discovery = self->config_.discovery;
            discovery.loop = self->config_.loop;
            self->provider_ = SSDPDiscoveryProvider::create(discovery, self);
        }
        self->provider_->startDiscovery();
    });
}

// A service without a UUID is ignored. A known UUID at the same host changes nothing. A known UUID
// at a new host is checked asynchronously if paired, or replaced at once if not. An unknown UUID
// is adopted.
void LGTVWSFinderImpl::didFindWebOSService(const ServiceDescription& service) {
    if (!service.UUID) return;
    if (auto known = deviceWithUUID(*service.UUID)) {
        if (known->host() == service.address) return;
        // Anyone may announce a paired TV's name: it has moved only once the new address
        // shows the key pinned at pairing.
        if (auto pin = known->pinnedKey()) {
            // Without an address there is nothing to check, so the paired record stays as it is.
            if (!service.address) return;
            checkMove(*service.UUID, *service.address, *pin,
                      [weak = weak_from_this(), weakKnown = std::weak_ptr(known), service](bool passed) {
                          auto self = weak.lock();
                          auto known = weakKnown.lock();
                          // By the time the check answers, the record may have been withdrawn or
                          // replaced; unless the same record still holds that UUID, the result is
                          // dropped.
                          if (!self || !passed || !known || self->deviceWithUUID(*service.UUID) != known) return;
                          // Comparing with known makes sure only the record just taken out is
                          // withdrawn.
                          if (self->takeDevice(*service.UUID) == known) self->withdraw(known);
                          self->adoptService(service);
                      });
            return;
        }
        // Reported here only once its old address stopped answering for it: a new link to where it is now.
        if (takeDevice(*service.UUID) == known) withdraw(known);
    }
    adoptService(service);
}

// Before the search moves a TV's record: a paired TV must show its pinned key at the new
// address; an unpaired one has nothing to show, its old address no longer describing it is all.
void LGTVWSFinderImpl::checkNewAddress(const std::string& uuid, const std::string& address,
                                       std::function<void(bool)> done) {
    checkPinnedKey(uuid, address, std::move(done), false);
}

// A paired TV is held where it was first heard, perhaps from a stranger: once another address
// showed its key, the held address must show it too or the record goes.
bool LGTVWSFinderImpl::holdsCheckFor(const std::string& uuid) { return pinnedKeyOf(uuid).has_value(); }

// Same check as checkNewAddress; held only chooses which messages are logged.
void LGTVWSFinderImpl::checkHeldAddress(const std::string& uuid, const std::string& address,
                                        std::function<void(bool)> done) {
    checkPinnedKey(uuid, address, std::move(done), true);
}

void LGTVWSFinderImpl::checkPinnedKey(const std::string& uuid, const std::string& address,
                                      std::function<void(bool)> done, bool held) {
    // A UUID with no pinned key passes synchronously, without any socket.
    const auto pin = pinnedKeyOf(uuid);
    if (!pin) {
        done(true);
        return;
    }
    checkMove(uuid, address, *pin, std::move(done), held);
}

std::optional<std::string> LGTVWSFinderImpl::pinnedKeyOf(const std::string& uuid) const {
    // The live record is asked first, then the secret store under the name pinKeyName builds; no
    // store or an empty uuid gives no key.
    if (const auto known = deviceWithUUID(uuid)) return known->pinnedKey();
    // A paired TV a reload dropped is still paired.
    if (!config_.device.secrets || uuid.empty()) return std::nullopt;
    return config_.device.secrets->stringForKey(LGTVWSDevice::pinKeyName(uuid));
}

void LGTVWSFinderImpl::checkMove(const std::string& uuid, const std::string& address, const std::string& pin,
                                 std::function<void(bool)> done, bool held) {
    // A missing socket factory or a check already running for this UUID fails at once, with done
    // run synchronously, so two announcements never check the same TV together.
    if (!config_.device.makeSocket || moveChecks_.count(uuid)) {
        done(false);
        return;
    }
    OVLLogMessage(this, held ? "Another address showed a paired TV's key; checking it where the TV was found"
                             : "A paired TV announced from another address; checking its key there");
    // moveChecks_ owns the check until finished erases it, and the weak capture drops the result
    // if the finder is gone.
    auto check = std::make_shared<MoveCheck>([weak = weak_from_this(), uuid, held, done = std::move(done)](bool passed) {
        auto self = weak.lock();
        if (!self) return;
        auto finished = [self, uuid, held, passed, done] {
            self->moveChecks_.erase(uuid);
            if (!passed)
                OVLLogMessage(self.get(), held ? "The address a paired TV was found at did not show its key; it moves"
                                               : "The announced address did not show the paired TV's key; ignored");
            done(passed);
        };
        // Never inside the socket's own call.
        if (self->config_.loop) self->config_.loop->post(std::move(finished));
        else finished();
    });
    // Stored before start, since a null socket finishes synchronously and, without a loop,
    // finished erases this entry at once; storing afterwards would leave an entry that blocks the
    // UUID for good.
    moveChecks_[uuid] = check;
    check->start(config_.device.makeSocket(address, config_.device.tvPort, pin, check));
}

void LGTVWSFinderImpl::adoptService(const ServiceDescription& service) {
    // A relay twin of the TV gives way to it; a TV found on the LAN stays.
    auto relayTwin = devices_.firstTakenIf([&](const LGTVWSDevice& d) { return d.host() == service.address; },
                                           [](const LGTVWSDevice& d) { return d.zuzDevice(); });
    // A LAN record already at this host was left in place, so the new service is dropped.
    if (relayTwin && !relayTwin->zuzDevice()) {
        OVLLogMessage(this, "Already have a matching device");
        return;
    }
    if (relayTwin) {
        OVLLogMessage(this, "has a matching ZUZ device");
        withdraw(relayTwin);
    }
    auto device = LGTVWSDevice::initWithService(service, deviceServices());
    if (!device) return;
    // The always-false predicate skips any duplicate test; if addUnless refuses, the device is
    // discarded before start is called.
    if (!devices_.addUnless(device, [](const LGTVWSDevice&) { return false; }, config_.maxDevices)) return;
    OVLLogMessage(this, "LG TV found: " + service.friendlyName.value_or("(null)"));
    device->start();
    auto* registry = config_.device.registry;
    auto renderer = registry && service.address ? registry->rendererDeviceWithHost(*service.address) : nullptr;
    // No renderer at the host, or only an LGTVWSDevice there, means no DLNA twin to merge with, so
    // the renderer is sought instead.
    if (!renderer || std::dynamic_pointer_cast<LGTVWSDevice>(renderer)) {
        OVLLogMessage(this, "We found the service before we found the DLNA Device");
        // Mirroring may need the TV's renderer at once: it is not left to the kit's next search.
        lookUpRenderer(service);
        return;
    }
    OVLLogMessage(this, "DLNA was discovered first");
    // The renderer is taken out of the registry before the TV record is added, so one record
    // stands for the TV; rememberRenderer keeps its uuid and location for a later lookUpRenderer.
    rememberRenderer(*device, *renderer);
    device->setDLNAuuid(renderer->uuid());
    device->setIsCurrentDevice(renderer->isCurrentDevice());
    device->setModelDescription(renderer->modelDescription());
    if (auto uuid = renderer->uuid()) registry->removeDeviceWithUUID(*uuid);
    registry->addMediaRenderer(device);
}

void LGTVWSFinderImpl::rememberRenderer(const LGTVWSDevice& tv, const OVLRendererDevice& renderer) {
    if (!renderer.uuid()) return;
    // Once the map holds config_.maxDevices entries and this TV is new, whichever entry begin()
    // gives is dropped to make room.
    if (renderers_.size() >= config_.maxDevices && !renderers_.count(tv.serviceUuid())) renderers_.erase(renderers_.begin());
    renderers_[tv.serviceUuid()] = {renderer.uuid(), renderer.location()};
}

void LGTVWSFinderImpl::lookUpRenderer(const ServiceDescription& service) {
    auto* registry = config_.device.registry;
    // The remembered uuid and location are used only when that location points at the address now
    // announced; otherwise a general search runs with no hints.
    if (!registry || !service.UUID || !service.address) return;
    const auto known = renderers_.find(*service.UUID);
    // Its description is fetched again only where the TV answers now.
    if (known != renderers_.end() && known->second.location &&
        platform::isURLOnAddress(*known->second.location, *service.address)) {
        OVLLogMessage(this, "Asking the TV's renderer for its description again");
        registry->lookUpRendererNow(known->second.uuid, known->second.location);
        return;
    }
    OVLLogMessage(this, "Searching for the TV's renderer");
    registry->lookUpRendererNow(std::nullopt, std::nullopt);
}

LGTVWSDevice::Services LGTVWSFinderImpl::deviceServices() {
    // The TV gets a copy of config_.device plus the loop and callbacks; each callback holds the
    // finder weakly.
    LGTVWSDevice::Services services = config_.device;
    services.mainLoop = config_.loop;
    services.deviceDidBecomeActive = [weak = weak_from_this()](const std::shared_ptr<LGTVWSDevice>& device) {
        if (auto self = weak.lock()) self->LGTVWSDeviceDidBecomeActive(device);
    };
    services.rendererWanted = [weak = weak_from_this()](const std::shared_ptr<LGTVWSDevice>& device) {
        auto self = weak.lock();
        // A renderer is sought only for a TV with a host and no DLNA uuid yet.
        if (!self || !device || device->DLNAuuid() || !device->host()) return;
        ServiceDescription service(*device->host(), device->serviceUuid());
        self->lookUpRenderer(service);
    };
    // A version check supplied in the config is kept; the default one answers true once the finder
    // is gone.
    if (!services.isVersionAvailableForNativeApp)
        services.isVersionAvailableForNativeApp = [weak = weak_from_this()](double version) {
            auto self = weak.lock();
            return !self || self->isVersionAvailableForNativeApp(version);
        };
    return services;
}

void LGTVWSFinderImpl::onDevice(const std::shared_ptr<OVLRendererDevice>& record, const char* missing,
                                std::function<void(LGTVWSDevice&)> task) {
    // Records are matched by host, so a DLNA record for the same TV also reaches its LGTVWSDevice;
    // with no match, missing is logged and the task is dropped.
    const auto host = record ? record->host() : std::nullopt;
    auto device = host ? std::dynamic_pointer_cast<LGTVWSDevice>(deviceWithHost(*host)) : nullptr;
    if (!device) {
        OVLLogMessage(this, missing);
        return;
    }
    onLoop(device, std::move(task));
}

void LGTVWSFinderImpl::onLoop(const std::shared_ptr<LGTVWSDevice>& device, std::function<void(LGTVWSDevice&)> task) {
    // The task runs inline when there is no loop or the caller is on it; otherwise it is posted
    // with the shared_ptr, which keeps the device alive until it runs.
    if (!config_.loop || config_.loop->isCurrent()) {
        task(*device);
        return;
    }
    config_.loop->post([device, task = std::move(task)] { task(*device); });
}

void LGTVWSFinderImpl::playMedia(const std::string& url, const std::optional<std::string>& contentType,
                                 const std::shared_ptr<OVLRendererDevice>& device) {
    onDevice(device, "LGTVWSF : Cannot find specified LGTVWS device",
             [url, contentType](LGTVWSDevice& tv) { tv.playMedia(url, contentType); });
}

void LGTVWSFinderImpl::pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    onDevice(device, "LGTVWSF : Cannot find specified LGTVWS device to PAUSE", [](LGTVWSDevice& tv) { tv.pauseMedia(); });
}

void LGTVWSFinderImpl::resumeMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    onDevice(device, "LGTVWSF : Cannot find specified LGTVWS device to RESUME",
             [](LGTVWSDevice& tv) { tv.resumeMedia(); });
}

void LGTVWSFinderImpl::seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>& device) {
    onDevice(device, "LGTVWSF : Cannot find specified LGTVWS device to SEEK",
             [seconds](LGTVWSDevice& tv) { tv.seekMedia(seconds); });
}

void LGTVWSFinderImpl::getPositionFromDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    onDevice(device, "LGTVWSF : Cannot find specified LGTVWS device to getPosition",
             [](LGTVWSDevice& tv) { tv.getPosition(); });
}

void LGTVWSFinderImpl::stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    // The record handed in is the TV's own; another record (a DLNA twin) is looked up by host.
    if (auto tv = std::dynamic_pointer_cast<LGTVWSDevice>(device)) {
        onLoop(tv, [](LGTVWSDevice& d) { d.stopMedia(); });
        return;
    }
    onDevice(device, "LGTVWSF : Cannot find specified LGTVWS device to STOP", [](LGTVWSDevice& tv) { tv.stopMedia(); });
}

bool LGTVWSFinderImpl::isAppInstalledInDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    const auto host = device ? device->host() : std::nullopt;
    // Any record with the TV's host works; no match answers false.
    auto tv = host ? std::dynamic_pointer_cast<LGTVWSDevice>(deviceWithHost(*host)) : nullptr;
    if (!tv) {
        OVLLogMessage(this, "LGTVWSF : Cannot find specified LGTVWS device to check installation status");
        return false;
    }
    // On the loop the TV answers directly.
    if (!config_.loop || config_.loop->isCurrent()) return tv->isAppInstalledInDevice(nullptr);
    // Off the loop the TV is asked there; the answer is what is known now.
    const bool known = tv->installationState() == LGTVInstallationState::Installed;
    config_.loop->post([tv] { tv->isAppInstalledInDevice(nullptr); });
    return known;
}

void LGTVWSFinderImpl::addDeviceFromZUZ(const std::shared_ptr<ZUZDevice>& relayDevice) {
    if (!relayDevice) return;
    // If the relay player yields no address, sameHost matches any record without a host.
    const auto host = LGTVWSDevice::relayDeviceAddress(*relayDevice);
    OVLLogMessage(this, "addDeviceFromZUZ address " + host.value_or("(null)"));
    auto sameHost = [&](const LGTVWSDevice& device) { return device.host() == host; };
    // A record already at this host, from the LAN or the relay, keeps the relay player out.
    if (devices_.first(sameHost)) return;
    OVLLogMessage(this, "ZUZ device found first");
    auto device = LGTVWSDevice::initWithZUZDevice(relayDevice, deviceServices());
    if (!device) return;
    // Checked again: the search may have found the same TV meanwhile.
    devices_.addUnless(device, sameHost, config_.maxDevices);
}

void LGTVWSFinderImpl::didLoseWebOSService(const ServiceDescription& service) {
    // A lost service is taken out and withdrawn at once, with no address check.
    if (!service.UUID) return;
    if (auto device = takeDevice(*service.UUID)) withdraw(device);
}

void LGTVWSFinderImpl::LGTVWSDeviceDidBecomeActive(const std::shared_ptr<LGTVWSDevice>& device) {
    // An already active device returns here, so repeated messages never register it again.
    if (!device || device->isActive()) return;
    OVLLogMessage(this, "LGTVWSDeviceDidBecomeActive address " + device->host().value_or("(null)"));
    // The uuid is read before activation and passed to registerAgain, now or once playback stops.
    const auto previousUUID = device->uuid();
    device->setIsActiveLGTVWSDevice(true);
    // The TV is being driven as a DLNA renderer: it joins when that playback stops.
    if (renderingDevice_ && renderingDevice_->host() == device->host()) {
        // There is a single pending slot; a later device for the same rendering TV replaces an
        // earlier one.
        pendingDevice_ = device;
        pendingPreviousUUID_ = previousUUID;
        return;
    }
    device->registerAgain(previousUUID);
}

void LGTVWSFinderImpl::initStarted(const std::shared_ptr<OVLRendererDevice>& device) {
    OVLLogMessage(this, "initStarted");
    // A record that is not an LGTVWSDevice leaves renderingDevice_ unchanged.
    if (auto lg = std::dynamic_pointer_cast<LGTVWSDevice>(device)) renderingDevice_ = lg;
}

void LGTVWSFinderImpl::playStopped(const std::shared_ptr<OVLRendererDevice>&) {
    OVLLogMessage(this, "playStopped LGTVWSFinder");
    renderingDevice_.reset();
    // The pending device, if any, is registered with the uuid it had before activation, and the
    // slot is emptied.
    if (auto pending = std::exchange(pendingDevice_, nullptr)) pending->registerAgain(pendingPreviousUUID_);
}

bool LGTVWSFinderImpl::isVersionAvailableForNativeApp(double version) const {
    std::lock_guard lock(listMutex_);
    // With no list yet, or after a failed download, every version is allowed.
    if (!supportList_) return true;
    const double slack = static_cast<double>(0.001f);
    for (double entry : *supportList_)
        if (entry < version + slack && version < entry + 0.499) return true;
    return false;
}

void LGTVWSFinderImpl::setSupportListText(const std::string& text) {
    // Text that fails platform::jsonNestingWithin is treated the same as text that is not JSON.
    const auto json = platform::jsonNestingWithin(text) ? nlohmann::json::parse(text, nullptr, false)
                                                        : nlohmann::json(nlohmann::json::value_t::discarded);
    if (json.is_discarded()) {
        OVLLogMessage(this, "Error parsing JSON: not a JSON document");
        return;
    }
    // Valid JSON that is not an array is ignored silently, and the previous list stays.
    if (!json.is_array()) return;
    std::vector<double> versions;
    for (const auto& entry : json) {
        double v = 0;
        if (entry.is_number()) v = entry.get<double>();
        else if (entry.is_string()) v = std::strtod(entry.get<std::string>().c_str(), nullptr);
        OVLLogMessage(this, fmt::format("downloadLGNativeAppSupportFile : supportedVersion [{}]", entry.dump()));
        versions.push_back(v);
    }
    // The lock is held only to swap in the finished list, so readers see either the old list or
    // the new one.
    std::lock_guard lock(listMutex_);
    supportList_ = std::move(versions);
}

void LGTVWSFinderImpl::downloadLGNativeAppSupportFile() {
    auto http = config_.discovery.http;
    // url.back() below is reached only for a non-empty URL. A failed or missing download leaves
    // the list unset, which allows every version.
    if (config_.supportListURL.empty() || !http) return;
    platform::HttpRequest request;
    request.url = config_.supportListURL;
    if (request.url.back() != '/') request.url += '/';
    request.url += kSupportListName;
    // Responses are capped at 64 KiB.
    request.maxResponseBytes = 64 * 1024;
    http->send(std::move(request), [weak = weak_from_this()](platform::HttpResponse response) {
        auto self = weak.lock();
        if (!self) return;
        if (!response.isSuccess()) {
            OVLLogMessage(self.get(), "Failed to download LG Native app support list with error: " +
                                          (response.error.empty() ? std::to_string(response.status) : response.error));
            return;
        }
        OVLLogMessage(self.get(), fmt::format("downloadLGNativeAppSupportFile : downloaded {} bytes", response.body.size()));
        self->setSupportListText(response.bodyText());
    });
}

std::optional<bool> LGTVWSFinderImpl::claimEnvelope(const std::string& peer, const ReceiverEnvelope& envelope) {
    // The message is handed on without ending the routing: an app may also name its host.
    if (envelope.uuid && envelope.message) routeMessage(*envelope.uuid, peer, *envelope.message);
    // The answer is always nullopt, whether or not a device took the message.
    return std::nullopt;
}

bool LGTVWSFinderImpl::routeMessage(const std::string& uuid, const std::string& peer,
                                    const platform::ValueDictionary& message) {
    auto device = std::dynamic_pointer_cast<LGTVWSDevice>(deviceWithHost(uuid));
    // Only the TV itself speaks for its device.
    if (!device || peer != device->receiverAppHost()) return false;
    if (!device->isActive()) {
        OVLLogMessage(this, "Got message from device " + uuid);
        LGTVWSDeviceDidBecomeActive(device);
    } else if (auto* registry = config_.device.registry; registry && !registry->currentDevice()) {
        if (auto id = device->uuid()) registry->setCurrentDeviceWithUUID(*id, false);
        OVLLogMessage(this, "current media renderer is nil but found the intended target");
    }
    device->processMessage(message);
    return true;
}

std::shared_ptr<OVLRendererDevice> LGTVWSFinderImpl::deviceWithHost(const std::string& host) {
    return devices_.first([&](const LGTVWSDevice& device) { return device.host() == host; });
}

std::shared_ptr<OVLRendererDevice> LGTVWSFinderImpl::FindNativePlayerOnDevice(
    const std::shared_ptr<OVLRendererDevice>& device) {
    // A null record, a record that is already an LGTVWSDevice, or one without a host comes back
    // unchanged.
    if (!device || std::dynamic_pointer_cast<LGTVWSDevice>(device) || !device->host()) return device;
    auto found = std::dynamic_pointer_cast<LGTVWSDevice>(deviceWithHost(*device->host()));
    // A relay record never stands in for a receiver found on the LAN.
    if (!found || found->zuzDevice()) return device;
    // The renderer's uuid and location are remembered so a later lookUpRenderer can ask it
    // directly.
    rememberRenderer(*found, *device);
    found->setDLNAuuid(device->uuid());
    found->setIsCurrentDevice(device->isCurrentDevice());
    found->setModelDescription(device->modelDescription());
    return found;
}

void LGTVWSFinderImpl::resetDeviceList() {
    for (const auto& device : devices_.takeAll()) withdraw(device);
    // Without a provider the list is only emptied; searching again waits for startWebOSSearch.
    if (provider_) {
        provider_->stopDiscovery();
        provider_->startDiscovery();
    }
}

std::vector<std::shared_ptr<LGTVWSDevice>> LGTVWSFinderImpl::devices() const {
    return devices_.snapshot();
}

std::shared_ptr<LGTVWSDevice> LGTVWSFinderImpl::deviceWithUUID(const std::string& uuid) const {
    return devices_.first([&](const LGTVWSDevice& device) { return device.serviceUuid() == uuid; });
}

std::shared_ptr<LGTVWSDevice> LGTVWSFinderImpl::takeDevice(const std::string& uuid) {
    return devices_.firstTakenIf([&](const LGTVWSDevice& device) { return device.serviceUuid() == uuid; },
                                 [](const LGTVWSDevice&) { return true; });
}

void LGTVWSFinderImpl::withdraw(const std::shared_ptr<LGTVWSDevice>& device) {
    // The socket is closed even when there is no registry to update.
    device->closeSocket();
    auto* registry = config_.device.registry;
    if (!registry) return;
    if (const auto uuid = device->uuid()) registry->removeDeviceWithUUID(*uuid);
    // The UPnP kit still knows the renderer this device stood for, and would never describe it
    // again: the TV, back at any time, would have no record to play on.
    if (device->DLNAuuid()) registry->removeDeviceFromPlt(device);
}

}  // namespace orv
