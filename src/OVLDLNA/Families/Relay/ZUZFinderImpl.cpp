/*
 * Runs the cloud-relay client. It opens a websocket link through a factory and reconnects with a
 * doubling delay. Each link gets a generation number, so callbacks from a replaced link do
 * nothing. Link callbacks hop onto the relay queue, where received JSON is turned into ZUZDevice
 * players keyed by connection id. Players are added to or removed from the registry on the main
 * loop, and outgoing messages go through one send path that drops them while the link is down or
 * too backed up. start must come first; sessions joined before the link opens are joined when it
 * opens.
 */
#include "OVLDLNA/Families/Relay/ZUZFinderImpl.h"

#include <fmt/format.h>

#include <algorithm>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/FireTV/FireTVFinder.h"
#include "OVLDLNA/Families/LG/LGTVWSFinder.h"
#include "OVLDLNA/Families/Relay/ZUZRelaySocket.h"
#include "platform/PeerInput.h"

namespace orv {

namespace {

// A player reporting exactly this model name is also handed to the FireTV family.
constexpr const char* kFireTVModelName = "Orvanelle FireTV DLNA DMR";

std::optional<std::string> stringAt(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Answers false when "roles" is missing or not an array; non-string entries are skipped.
bool hasRole(const nlohmann::json& peer, const char* role) {
    auto roles = peer.find("roles");
    if (roles == peer.end() || !roles->is_array()) return false;
    for (const auto& r : *roles)
        if (r.is_string() && r.get<std::string>() == role) return true;
    return false;
}

// What a received message is, without what it carries: received content stays out of logs.
std::string summary(const nlohmann::json& message) {
    std::string keys;
    for (const auto& [key, value] : message.items()) {
        if (!keys.empty()) keys += ", ";
        keys += platform::validUTF8(key);
    }
    auto type = stringAt(message, "contenttype");
    return fmt::format("{{{}}}{}", keys, type ? " " + platform::validUTF8(*type) : std::string());
}

// The nesting limit is checked before parsing, and parsing runs without exceptions; malformed text
// and non-objects both answer none.
std::optional<nlohmann::json> parseObject(const std::string& text) {
    if (!platform::jsonNestingWithin(text)) return std::nullopt;
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
}

}  // namespace

// The constructor is private so the client is always shared-owned; link callbacks and main-loop
// tasks hold weak_from_this.
std::shared_ptr<ZUZFinderImpl> ZUZFinderImpl::create(Config config, Services services) {
    return std::shared_ptr<ZUZFinderImpl>(new ZUZFinderImpl(std::move(config), std::move(services)));
}

ZUZFinderImpl::ZUZFinderImpl(Config config, Services services)
    : config_(std::move(config)),
      services_(std::move(services)),
      sessions_(config_.sessionStore),
      retryDelay_(config_.firstRetry) {}

// The link and retry timer are taken under the lock and closed or cancelled outside it, as in
// disconnectWS.
ZUZFinderImpl::~ZUZFinderImpl() {
    std::shared_ptr<ZUZRelayLink> link;
    platform::TimerHandle retry;
    {
        std::lock_guard lock(mutex_);
        link = std::exchange(link_, nullptr);
        retry = std::move(retry_);
    }
    retry.cancel();
    if (link) link->close();
}

// A second start while running does nothing. A start after disconnectWS reconnects with the first
// retry delay but does not touch remembered sessions again, because only the first start joins
// them (extension mode) or clears them.
void ZUZFinderImpl::start() {
    bool first;
    {
        std::lock_guard lock(mutex_);
        if (started_ && !stopped_) return;
        first = !started_;
        started_ = true;
        stopped_ = false;
        retryDelay_ = config_.firstRetry;
    }
    std::string whyNot;
    if (config_.endpoint.empty()) {
        OVLLogMessage(this, fmt::format("The cloud relay is off: no \"{}\" setting", kEndpointKey));
    } else if (!ZUZRelaySocket::parseEndpoint(config_.endpoint, &whyNot)) {
        OVLLogMessage(this, fmt::format("WARNING: The cloud relay is off: \"{}\" {}", kEndpointKey, whyNot));
    } else if (!services_.linkFactory || !services_.relayQueue) {
        OVLLogMessage(this, "WARNING: The cloud relay is off: no network");
    } else {
        // With no endpoint, a bad endpoint or no network, state_ is left as it was and no link is
        // made.
        state_.store(LinkState::Connecting);
        setupInitialConnection();
    }
    if (!first) return;
    if (config_.isExtension) connectToPreviousSessions();
    else sessions_.clearPreviousSessionIDs();
}

// Without a relay queue the work is dropped, so link callbacks then have no effect.
void ZUZFinderImpl::onRelayQueue(std::function<void()> work) {
    if (services_.relayQueue) services_.relayQueue->post(std::move(work));
}

void ZUZFinderImpl::console(const std::string& line) const {
    if (services_.console) services_.console(line);
}

// Raising the generation makes every callback from the old link stale. Cut tracking is cleared
// because no media cut carries over to a new link.
void ZUZFinderImpl::setupInitialConnection() {
    uint64_t generation;
    std::shared_ptr<ZUZRelayLink> old;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        generation = ++generation_;
        old = std::exchange(link_, nullptr);
        cutsBegun_.clear();
    }
    if (old) old->close();
    std::weak_ptr<ZUZFinderImpl> weak = weak_from_this();
    ZUZRelayLink::Listener listener;
    listener.didOpen = [weak, generation] {
        if (auto self = weak.lock()) self->onRelayQueue([weak, generation] {
                if (auto s = weak.lock()) s->linkDidOpen(generation);
            });
    };
    listener.didReceiveMessage = [weak, generation](std::string text) {
        if (auto self = weak.lock()) self->onRelayQueue([weak, generation, text = std::move(text)] {
                auto s = weak.lock();
                if (!s) return;
                bool current;
                {
                    std::lock_guard lock(s->mutex_);
                    current = generation == s->generation_;
                }
                // A stale message is skipped; receiveNext asks only the current generation's link
                // for the next frame, so a stale link is not read again.
                if (current) s->didReceiveMessage(text);
                s->receiveNext(generation);
            });
    };
    listener.didFail = [weak, generation](std::string error) {
        if (auto self = weak.lock()) self->onRelayQueue([weak, generation, error = std::move(error)] {
                if (auto s = weak.lock())
                    s->linkDidEnd(generation,
                                  fmt::format("ZUZ: The websocket handshake/connection failed with an error: {}", error));
            });
    };
    listener.didClose = [weak, generation](int code, std::string reason, bool clean) {
        if (auto self = weak.lock()) self->onRelayQueue([weak, generation, code, reason = std::move(reason), clean] {
                if (auto s = weak.lock())
                    s->linkDidEnd(generation, fmt::format("ZUZ: The websocket closed with code: {}, reason: {}, wasClean: {}",
                                                          code, platform::validUTF8(reason), clean ? "YES" : "NO"));
            });
    };
    auto link = services_.linkFactory(std::move(listener));
    // If the factory gives no link, nothing opens.
    if (!link) return;
    {
        std::lock_guard lock(mutex_);
        // A newer setup or a disconnectWS ran while the factory worked; this link is then released
        // unopened.
        if (generation != generation_) return;
        link_ = link;
    }
    link->open();
}

void ZUZFinderImpl::receiveNext(uint64_t generation) {
    std::shared_ptr<ZUZRelayLink> link;
    {
        std::lock_guard lock(mutex_);
        if (generation == generation_) link = link_;
    }
    if (link) link->receiveNext();
}

// openedAt_ records the open time for the stable-link test in retryDelayLocked. The joined list is
// copied so the connect messages go out after the lock is released, since sending takes the same
// lock.
void ZUZFinderImpl::linkDidOpen(uint64_t generation) {
    std::vector<std::string> joined;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || stopped_) return;
        everOpened_ = true;
        openedAt_ = services_.relayQueue->clock().now();
        joined = joined_;
    }
    state_.store(LinkState::Open);
    dropLogged_.store(false);
    console("ZUZ: The websocket handshake completed and is now open!");
    // Sessions asked for before this socket opened (or on a socket that was lost).
    for (const auto& session : joined)
        sendMesageDict({{"action", "connect"}, {"message", {{"session", session}, {"roles", {"observer", "sender"}}}}});
}

// With, say, firstRetry 1 s and maxRetry 8 s, successive failures wait 1, 2, 4, 8, 8 s. A link
// that stayed open for kStableLinkTime restarts the sequence at 1 s.
void ZUZFinderImpl::linkDidEnd(uint64_t generation, const std::string& line) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || stopped_) return;
        link_ = nullptr;
        delay = retryDelayLocked();
        openedAt_.reset();
        // The doubled delay is stored for the next failure; this one waits `delay`.
        retryDelay_ = std::min(delay * 2, config_.maxRetry);
    }
    console(line);
    OVLLogMessage(this, fmt::format("The cloud relay connection is down; trying again in {} ms", delay.count()));
    state_.store(LinkState::Down);
    // Nothing streams through a lost relay, and its connection ids mean nothing on the next
    // link: the players are forgotten and made again when the reconnect announces them. A
    // session playing on one of them ends now as a failed playback, not at the engine's
    // data time-out half a minute later, so that the user can start again once it is back.
    if (forgetPlayers()) sessionLost();
    std::weak_ptr<ZUZFinderImpl> weak = weak_from_this();
    auto timer = services_.relayQueue->scheduleAfter(delay, [weak] {
        if (auto self = weak.lock()) self->setupInitialConnection();
    });
    // disconnectWS may have run since the lock above was released; the timer is then cancelled and
    // not kept.
    bool stopped;
    {
        std::lock_guard lock(mutex_);
        stopped = stopped_;
        if (!stopped) retry_ = timer;
    }
    if (stopped) timer.cancel();
}

bool ZUZFinderImpl::isDisconnected() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

// Answers what the next failure would wait, taking the stable-link reset into account.
std::chrono::milliseconds ZUZFinderImpl::nextRetryDelay() const {
    std::lock_guard lock(mutex_);
    return retryDelayLocked();
}

std::chrono::milliseconds ZUZFinderImpl::retryDelayLocked() const {
    // Only a link that opened and stayed open for kStableLinkTime resets the backoff; one that
    // never opened keeps doubling.
    if (openedAt_ && services_.relayQueue->clock().now() - *openedAt_ >= kStableLinkTime) return config_.firstRetry;
    return retryDelay_;
}

// stopped_ blocks setupInitialConnection and every link callback until start runs again. The Off
// state makes send refuse everything. Players are forgotten without reporting a failed playback.
void ZUZFinderImpl::disconnectWS() {
    std::shared_ptr<ZUZRelayLink> link;
    platform::TimerHandle retry;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        link = std::exchange(link_, nullptr);
        retry = std::move(retry_);
        ++generation_;
    }
    retry.cancel();
    state_.store(LinkState::Off);
    if (link) link->close();
    forgetPlayers();
}

// Unlike disconnectWS, this reports a running session as failed and reconnects at once unless the
// relay is off.
void ZUZFinderImpl::stopAll() {
    std::shared_ptr<ZUZRelayLink> link;
    {
        std::lock_guard lock(mutex_);
        link = std::exchange(link_, nullptr);
        ++generation_;
    }
    if (link) link->close();
    if (forgetPlayers()) sessionLost();
    if (state_.load() != LinkState::Off) {
        state_.store(LinkState::Connecting);
        setupInitialConnection();
    }
}

// The map is swapped out under the lock so that each peerLost runs outside it; answers whether any
// forgotten player had a running session.
bool ZUZFinderImpl::forgetPlayers() {
    std::map<std::string, std::shared_ptr<ZUZDevice>> forgotten;
    {
        std::lock_guard lock(mutex_);
        forgotten.swap(devices_);
    }
    bool playing = false;
    for (const auto& [id, device] : forgotten) playing |= device->peerLost();
    return playing;
}

void ZUZFinderImpl::sessionLost() {
    OVLLogMessage(this, "The relay player's connection was lost while it played");
    if (services_.device.playbackFailed) services_.device.playbackFailed(ZUZDevice::kPlaybackFailedCode);
}

// Video fragments are tagged so send can apply cut tracking for their peer; a message without
// "peer" is tracked under "". Invalid UTF-8 is replaced while dumping, not thrown.
bool ZUZFinderImpl::sendMesageDict(const ZUZRelayMessage& message) {
    Piece piece = Piece::Control;
    std::string peer;
    if (message.is_object()) {
        const auto type = stringAt(message, "contenttype");
        if (type == "videofragment") piece = Piece::Media;
        if (type == "lastvideofragment") piece = Piece::LastMedia;
        peer = stringAt(message, "peer").value_or("");
    }
    return send(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), piece, peer);
}

bool ZUZFinderImpl::sendMessageString(std::string text) { return send(std::move(text), Piece::Control, {}); }

size_t ZUZFinderImpl::backlogBytes() const {
    std::shared_ptr<ZUZRelayLink> link;
    {
        std::lock_guard lock(mutex_);
        link = link_;
    }
    return link ? link->pendingBytes() : 0;
}

// A down link logs once per outage, because linkDidOpen resets dropLogged_.
bool ZUZFinderImpl::send(std::string text, Piece piece, const std::string& peer) {
    const auto state = state_.load();
    if (state == LinkState::Off) return false;
    if (state == LinkState::Down) {
        if (!dropLogged_.exchange(true))
            OVLLogMessage(this, "The cloud relay connection is down: messages are dropped until it is back");
        return false;
    }
    std::shared_ptr<ZUZRelayLink> link;
    bool cutBegun = false;
    {
        std::lock_guard lock(mutex_);
        link = link_;
        cutBegun = cutsBegun_.count(peer) > 0;
    }
    if (!link) return false;
    // Only a new media cut is refused: a piece of a cut begun goes, or the player's frame
    // breaks, and control never waits behind media.
    if (piece != Piece::Control && !cutBegun && link->pendingBytes() > kMaxPendingBytes) {
        if (!dropLogged_.exchange(true))
            OVLLogMessage(this, "WARNING: The cloud relay does not take our messages: dropping them");
        return false;
    }
    if (piece != Piece::Control) {
        std::lock_guard lock(mutex_);
        // The cut is recorded only if this is still the current link; a replaced link's cuts are
        // not kept.
        if (link == link_) {
            if (piece == Piece::Media) cutsBegun_.insert(peer);
            else cutsBegun_.erase(peer);
        }
    }
    link->send(std::move(text), piece == Piece::Control);
    return true;
}

// The session is listed before the state check, so if the link is not yet open, linkDidOpen sends
// the join. It is remembered only outside extension mode.
void ZUZFinderImpl::connectToDeviceWithSessionID(const std::string& sessionID) {
    OVLLogMessage(this, fmt::format("connectToDeviceWithSessionID {}", ZUZSessionStore::logName(sessionID)));
    {
        std::lock_guard lock(mutex_);
        joined_.push_back(sessionID);
    }
    // Before the socket opens the join goes out on opening; see linkDidOpen.
    if (state_.load() == LinkState::Open)
        sendMesageDict({{"action", "connect"}, {"message", {{"session", sessionID}, {"roles", {"observer", "sender"}}}}});
    if (!config_.isExtension) sessions_.rememberSessionID(sessionID);
}

void ZUZFinderImpl::connectToPreviousSessions() {
    for (const auto& session : sessions_.sessions()) connectToDeviceWithSessionID(session);
}

void ZUZFinderImpl::requestNearbySessionsIDs() { sendMesageDict({{"action", "scan"}}); }

// Text that is not a JSON object is logged only by size, so received content stays out of the log.
void ZUZFinderImpl::didReceiveMessage(const std::string& text) {
    auto message = parseObject(text);
    if (!message) {
        console(fmt::format("ZUZ: String Received: ({} bytes)", text.size()));
        return;
    }
    console(fmt::format("ZUZ: JSON Received: {}", summary(*message)));
    parseReceivedData(*message);
}

bool ZUZFinderImpl::hasJoined(const std::string& sessionID) const {
    std::lock_guard lock(mutex_);
    return std::find(joined_.begin(), joined_.end(), sessionID) != joined_.end();
}

// One message may carry several parts, and each is handled on its own in this order: properties, a
// peer list, a joined peer, a lost connection, then a playback state.
void ZUZFinderImpl::parseReceivedData(const nlohmann::json& message) {
    if (!message.is_object()) return;
    const auto contentType = stringAt(message, "contenttype");
    const auto peer = stringAt(message, "peer");
    // Devices exist only for sessions we joined: what a relay says of any other session, or
    // of peers we hold no device for, makes nothing.

    if (contentType == "INFORESPONSE") {
        auto device = peer ? deviceForRemoteID(*peer) : nullptr;
        const auto content = stringAt(message, "content");
        if (!device) {
            OVLLogMessage(this, fmt::format("We did not find a device associated with: ({} bytes)",
                                            content ? content->size() : 0));
        } else if (auto properties = content ? parseObject(*content) : std::nullopt) {
            device->setProperties(*properties);
            device->setAlias(device->alias());
            // A player that reports itself on the local network is not added to the registry here.
            if (stringAt(*properties, "localnetwork") != "yes") addMediaRenderer(device);
            if (stringAt(*properties, "manufacturer") == "LG" && services_.lg) services_.lg->addDeviceFromZUZ(device);
            if (stringAt(*properties, "modelName") == kFireTVModelName && services_.fireTV)
                services_.fireTV->addDeviceFromZUZ(device);
        }
    }

    auto session = stringAt(message, "SESSION_ID");
    // A SESSION_ID we never joined is dropped, so the PEERS and PEER parts below make nothing for
    // it.
    if (session && !hasJoined(*session)) session.reset();
    if (auto peers = message.find("PEERS"); peers != message.end() && session && peers->is_array()) {
        for (const auto& p : *peers) {
            if (!p.is_object() || !hasRole(p, "player")) continue;
            if (auto connection = stringAt(p, "connection")) createDevice(*connection, *session);
        }
    }

    if (auto joined = message.find("PEER"); joined != message.end() && session && joined->is_object()) {
        const auto connection = stringAt(*joined, "connection");
        if (connection && hasRole(*joined, "player")) createDevice(*connection, *session);
        if (connection && hasRole(*joined, "playerproxy")) {
            // The proxy goes to the first device listed for that session.
            if (auto device = deviceWithSessionID(*session)) device->sendVideoToProxy(*connection);
            else
                OVLLogMessage(this, fmt::format("Unable to find a player to proxy for session: {}",
                                                ZUZSessionStore::logName(*session)));
        }
    }

    // A lost connection may be a player, a proxy or both; a lost proxy sends that player's pump
    // back to the player.
    if (auto lost = stringAt(message, "LOST_CONNECTION")) {
        if (auto device = deviceForRemoteID(*lost)) lostDevice(device);
        if (auto device = deviceWithProxyID(*lost)) device->sendVideoToProxy(std::nullopt);
    }

    if (contentType == "PLAYBACKSTATE" && peer) {
        auto content = message.find("content");
        if (auto device = deviceForRemoteID(*peer); device && content != message.end())
            device->parsePlaybackState(*content);
    }
}

// The cap does not block a remote id that is already known, so a re-announced player can still
// replace its record. The warning is logged once.
void ZUZFinderImpl::createDevice(const std::string& remoteID, const std::string& sessionID) {
    {
        std::lock_guard lock(mutex_);
        if (devices_.size() >= kMaxDevices && !devices_.count(remoteID)) {
            if (!capLogged_.exchange(true))
                OVLLogMessage(this, fmt::format("WARNING: The cloud relay reports more than {} players; the others are ignored",
                                                kMaxDevices));
            return;
        }
    }
    // Each announcement builds a new device, even for a known id; foundNewDevice replaces the old
    // one.
    foundNewDevice(ZUZDevice::initWithRemoteID(remoteID, sessionID, weak_from_this(), services_.device));
}

void ZUZFinderImpl::foundNewDevice(const std::shared_ptr<ZUZDevice>& device) {
    std::shared_ptr<ZUZDevice> replaced;
    {
        std::lock_guard lock(mutex_);
        auto& slot = devices_[device->remoteID()];
        replaced = std::exchange(slot, device);
    }
    // The replaced device's connection is treated as lost; if it had a running session, that is
    // reported as a failed playback.
    if (replaced && replaced != device && replaced->peerLost()) sessionLost();
}

// Only the very object in the map is erased, so a newer device under the same id survives a late
// loss report. Its session is not reported as failed here.
void ZUZFinderImpl::lostDevice(const std::shared_ptr<ZUZDevice>& device) {
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(device->remoteID());
        if (it != devices_.end() && it->second == device) devices_.erase(it);
    }
    device->peerLost();
    removeMediaRenderer(device);
}

// Registry changes are posted to the main loop; if the client is gone by then, nothing is added.
void ZUZFinderImpl::addMediaRenderer(const std::shared_ptr<ZUZDevice>& device) {
    OVLLogMessage(this, fmt::format(" add the media renderer {} to mediacontroller from oonfinder",
                                    device->friendlyName().value_or("(null)")));
    if (!services_.mainLoop || !services_.registry) return;
    services_.mainLoop->post([weak = weak_from_this(), device] {
        if (auto self = weak.lock()) self->services_.registry->addMediaRenderer(device);
    });
}

// The uuid is read now; a device that never reported one has no record to remove. Both the plain
// record and the "_zuz" one are removed.
void ZUZFinderImpl::removeMediaRenderer(const std::shared_ptr<ZUZDevice>& device) {
    const auto uuid = device->uuid();
    if (!uuid || !services_.mainLoop || !services_.registry) return;
    services_.mainLoop->post([weak = weak_from_this(), uuid = *uuid] {
        auto self = weak.lock();
        if (!self) return;
        self->services_.registry->removeDeviceWithUUID(uuid);
        self->services_.registry->removeDeviceWithUUID(uuid + "_zuz");
    });
}

void ZUZFinderImpl::reloadDevices() {
    for (const auto& device : devices())
        if (device->uuid() && !device->localnetwork()) addMediaRenderer(device);
}

// Answers a snapshot, so callers iterate without the lock while device methods take their own.
std::vector<std::shared_ptr<ZUZDevice>> ZUZFinderImpl::devices() const {
    std::vector<std::shared_ptr<ZUZDevice>> copy;
    std::lock_guard lock(mutex_);
    for (const auto& [id, device] : devices_) copy.push_back(device);
    return copy;
}

// Matches the prefixed uuid set from INFORESPONSE by scanning the snapshot; an absent uuid matches
// nothing.
std::shared_ptr<ZUZDevice> ZUZFinderImpl::deviceWithUUID(const std::optional<std::string>& uuid) const {
    if (!uuid) return nullptr;
    for (const auto& device : devices())
        if (device->uuid() == uuid) return device;
    return nullptr;
}

std::shared_ptr<ZUZDevice> ZUZFinderImpl::deviceWithProxyID(const std::string& proxyID) const {
    for (const auto& device : devices())
        if (device->proxyID() == proxyID) return device;
    return nullptr;
}

std::shared_ptr<ZUZDevice> ZUZFinderImpl::deviceWithSessionID(const std::string& sessionID) const {
    for (const auto& device : devices())
        if (device->sessionID() == sessionID) return device;
    return nullptr;
}

std::shared_ptr<ZUZDevice> ZUZFinderImpl::deviceForRemoteID(const std::string& remoteID) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(remoteID);
    return it == devices_.end() ? nullptr : it->second;
}

void ZUZFinderImpl::playMedia(const std::string& url, const std::optional<std::string>& contentType,
                              const std::shared_ptr<OVLRendererDevice>& device) {
    auto relay = deviceWithUUID(device ? device->uuid() : std::nullopt);
    if (!relay) {
        OVLLogMessage(this, "WSF : Cannot find specified WS device");
        // An unknown or forgotten player is reported as a failed playback at once.
        if (services_.device.playbackFailed) services_.device.playbackFailed(ZUZDevice::kPlaybackFailedCode);
        return;
    }
    relay->playMedia(url, contentType);
}

void ZUZFinderImpl::stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    // The record a renderer holds may be from a link since lost: the player is where the
    // rejoin announced it. A record we never listed is stopped as it is.
    auto relay = deviceWithUUID(device ? device->uuid() : std::nullopt);
    // A record not found by uuid, such as one forgotten with a lost link, is stopped as it is; on
    // a lost device stopMedia only clears its playing flag.
    if (!relay) relay = std::dynamic_pointer_cast<ZUZDevice>(device);
    if (!relay) {
        OVLLogMessage(this, "WSF : Cannot find specified WS device to STOP");
        return;
    }
    relay->stopMedia();
}

void ZUZFinderImpl::pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    if (auto relay = deviceWithUUID(device ? device->uuid() : std::nullopt)) relay->pauseMedia();
    else OVLLogMessage(this, "WSF : Cannot find specified WS device to PAUSE");
}

void ZUZFinderImpl::resumeMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    if (auto relay = deviceWithUUID(device ? device->uuid() : std::nullopt)) relay->resumeMedia();
    else OVLLogMessage(this, "WSF : Cannot find specified WS device to RESUME");
}

void ZUZFinderImpl::seekMedia(uint64_t position, const std::shared_ptr<OVLRendererDevice>& device) {
    if (auto relay = deviceWithUUID(device ? device->uuid() : std::nullopt)) relay->seekMedia(position);
    else OVLLogMessage(this, "WSF : Cannot find specified WS device to SEEK");
}

// Unlike the other commands, a miss here is not logged.
void ZUZFinderImpl::getPositionFromDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    if (auto relay = deviceWithUUID(device ? device->uuid() : std::nullopt)) relay->getPosition();
}

}  // namespace orv
