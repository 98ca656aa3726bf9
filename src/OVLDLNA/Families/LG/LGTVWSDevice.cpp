/*
 * Models one TV reached either over its websocket control channel on the LAN or through the cloud
 * relay, and decides whether it plays through the receiver app or through the TV's DLNA renderer.
 * The socket lifecycle (openSocket, the socket delegate callbacks, noteSocketGone) feeds
 * registration (connectAppWithKey, registrationRefused, finishRegistration), and registration
 * gates the app requests: listing apps, opening the store, and launching and closing the receiver
 * app. Replies come back in webSocketDidReceiveMessage and are dispatched by the request id each
 * sender used. Pairing keys and pinned keys are kept per service uuid in the secret store. Retries
 * and timeouts run on the services' main loop and hold the device only weakly.
 */
#include "OVLDLNA/Families/LG/LGTVWSDevice.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <fmt/format.h>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Cast/OCJsonReading.h"
#include "OVLDLNA/Families/LG/ServiceDescription.h"
#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "platform/SecretStore.h"

namespace orv {

using namespace std::chrono_literals;

namespace {

constexpr auto kAppListTimeout = 3s;
// nextBackoff moves through 1s, 2s, 4s, 8s, 16s, 30s, 30s and so on.
constexpr std::chrono::milliseconds kFirstBackoff = 1s;
constexpr std::chrono::milliseconds kLastBackoff = 30s;
constexpr auto kServerStartPoll = 500ms;

// The case-insensitive search applies tolower byte by byte, so only ASCII letters fold.
bool containsText(const std::string& text, const std::string& part, bool caseSensitive) {
    if (caseSensitive) return text.find(part) != std::string::npos;
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

// TVs hand out short alphanumeric keys; anything else is not stored.
constexpr size_t kMaxClientKeyLength = 256;

// Checks the key from the TV's reply before it is stored. For example, "a1B2" passes, while an
// empty key, one of 257 characters or one containing '-' is dropped.
bool isSaneClientKey(const std::string& key) {
    return !key.empty() && key.size() <= kMaxClientKeyLength &&
           std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Ids may arrive as strings or integers: "2" and 2 both give "2". Anything else gives an empty id
// that no handler matches.
std::string idText(const nlohmann::json& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_integer()) return std::to_string(id.get<int64_t>());
    return {};
}

}  // namespace

LGTVWSDevice::LGTVWSDevice(Services services) : services_(std::move(services)) {}

// Cancels the pending app-list timers and closes the socket, so the socket reports nothing more to
// this device.
LGTVWSDevice::~LGTVWSDevice() {
    for (auto& waiter : gotAppListCBs_) waiter.timer.cancel();
    if (socket_) socket_->close();
}

std::shared_ptr<LGTVWSDevice> LGTVWSDevice::initWithDictionary(const platform::ValueDictionary& dictionary,
                                                               Services services) {
    const platform::Value* serviceId = dictionary.find("serviceId");
    // Only a dictionary with the expected serviceId yields a device. Values that are missing or
    // not strings leave their field unset.
    if (!serviceId || serviceId->stringValue() != "webOS TV") return nullptr;
    std::shared_ptr<LGTVWSDevice> device(new LGTVWSDevice(std::move(services)));
    auto text = [&](const char* key) -> std::optional<std::string> {
        const platform::Value* v = dictionary.find(key);
        if (!v || !v->string()) return std::nullopt;
        return *v->string();
    };
    device->setManufacturer(text("manufacturer"));
    device->setModelNumber(text("modelNumber"));
    device->setFriendlyName(text("friendlyName"));
    // ownUUID_ keeps the service's uuid, because uuid() may return the DLNA uuid instead,
    // depending on the path.
    device->ownUUID_ = text("UUID").value_or("");
    device->setUuid(device->ownUUID_);
    device->setHost(text("address"));
    device->setModelName(text("modelName"));
    device->isZUZ_ = text("ZUZ") == "true";
    // start() never opens a socket for a relay-made device, so its launch, install, registration
    // and permission states are set here.
    if (device->isZUZ_) {
        device->launchState_ = LGTVLaunchState::Launched;
        device->installationState_ = LGTVInstallationState::Installed;
        device->conectionState_ = LGTVConnectionState::Registered;
        device->setConnectionPermissionState(OVLConnectionPermissionState::Granted);
        device->connected_ = true;
    } else {
        device->setConnectionPermissionState(OVLConnectionPermissionState::NotYetGranted);
    }
    return device;
}

// Turns the service description into the dictionary form so that initWithDictionary applies one
// set of rules. Fields left empty stay absent.
std::shared_ptr<LGTVWSDevice> LGTVWSDevice::initWithService(const ServiceDescription& service, Services services) {
    platform::ValueDictionary dictionary;
    auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value) dictionary.set(key, *value);
    };
    put("serviceId", service.serviceId);
    put("address", service.address);
    put("friendlyName", service.friendlyName);
    put("modelName", service.modelName);
    put("modelNumber", service.modelNumber);
    put("manufacturer", service.manufacturer);
    put("UUID", service.UUID);
    dictionary.set("modelDescription", fmt::format("LG WebOS {}", service.modelDescription.value_or("(null)")));
    dictionary.set("ZUZ", "false");
    return initWithDictionary(dictionary, std::move(services));
}

std::optional<std::string> LGTVWSDevice::relayDeviceAddress(const ZUZDevice& relayDevice) {
    // Only an address on our own network: the peer's word alone must not name a LAN TV.
    if (auto local = relayDevice.reportedLocalHost()) return local;
    return relayDevice.host();
}

std::shared_ptr<LGTVWSDevice> LGTVWSDevice::initWithZUZDevice(const std::shared_ptr<ZUZDevice>& relayDevice,
                                                              Services services) {
    if (!relayDevice) return nullptr;
    OVLLogMessage(nullptr, "initWithZUZDevice " + relayDevice->friendlyName().value_or("(null)"));
    platform::ValueDictionary dictionary;
    auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value) dictionary.set(key, *value);
    };
    dictionary.set("serviceId", "webOS TV");
    put("address", relayDeviceAddress(*relayDevice));
    // "local" is appended to the name: a relay named X yields "Xlocal", and one without a name
    // yields "(null)local".
    dictionary.set("friendlyName", relayDevice->friendlyName().value_or("(null)") + "local");
    put("modelName", relayDevice->modelName());
    put("modelNumber", relayDevice->modelNumber());
    put("modelDescription", relayDevice->modelDescription());
    put("manufacturer", relayDevice->manufacturer());
    put("UUID", relayDevice->uuid());
    dictionary.set("ZUZ", "true");
    auto device = initWithDictionary(dictionary, std::move(services));
    // Sent once the device exists, so a retry can hold it weakly.
    if (device) device->sendZUZDeviceConnectRequest(relayDevice);
    return device;
}

// Polls every 500ms until the app server has started, holding the relay weakly so that a relay
// which goes away ends the poll. It then sends the server's address and port to the peer as the
// content of a CONNECTSOCKET message, through the relay's delegate.
void LGTVWSDevice::sendZUZDeviceConnectRequest(std::weak_ptr<ZUZDevice> relayDevice) {
    auto relay = relayDevice.lock();
    if (!relay) return;
    const auto server = appServer();
    if (!server || !server->started()) {
        OVLLogMessage(this, "WSserver not started Retry after half second to see whether wsserver has started");
        after(kServerStartPoll, [relayDevice](LGTVWSDevice& device) { device.sendZUZDeviceConnectRequest(relayDevice); });
        return;
    }
    // The port goes as a string, and the whole content object is sent as JSON text.
    const nlohmann::json content{
        {"ip", server->ipadress()},
        {"port", std::to_string(server->port())},
        {"extension", false}};
    auto delegate = relay->delegate().lock();
    if (!delegate) return;
    OVLLogMessage(this, "sending LG ZUZ connect req");
    delegate->sendMesageDict({{"action", "send"},
                              {"peer", relay->remoteID()},
                              {"content", content.dump()},
                              {"contenttype", "CONNECTSOCKET"},
                              {"sequencenumber", 0}});
}

// On success, resets the backoff and registers at once if a pairing key is stored. On failure,
// retries with growing delays unless the TV presented a key other than the pinned one; that case
// waits for pairAgain(). A retry is skipped if a socket opened, or is opening, by another route in
// the meantime.
void LGTVWSDevice::start() {
    if (isZUZ_) return;
    openSocket([weak = weak_from_this()](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        if (ok) {
            self->reconnectDelay_ = 0ms;
            self->socketOpened_ = true;
            if (auto key = self->storedKey()) self->connectAppWithKey(key, nullptr);
            return;
        }
        if (self->certificateMismatch_) return;  // the user decides: pairAgain()
        OVLLogMessage(self.get(), "Connect!!: socket opening failed trying again.");
        self->after(self->nextBackoff(self->reconnectDelay_), [](LGTVWSDevice& device) {
            if (!device.socketOpened_ && !device.socketOpening_) device.start();
        });
    });
}

// ---- identity and path ----

bool LGTVWSDevice::shouldForceDLNAwithURL(const std::optional<std::string>& url) {
    // A URL starting with file: or containing noHWEncoder=true must go through the DLNA renderer.
    // Other URLs follow isActive().
    if (!url) return false;
    return url->rfind("file:", 0) == 0 || url->find("noHWEncoder=true") != std::string::npos;
}

bool LGTVWSDevice::isActive() const { return locked(isActiveLGTVWSDevice_); }

// mrType, alias and uuid all derive from the same two inputs, pURL_ and isActive(), so they always
// agree on the path.
OVLRendererKind LGTVWSDevice::mrType() const {
    return !shouldForceDLNAwithURL(locked(pURL_)) && isActive() ? OVLRendererKind::ReceiverApp
                                                                : OVLRendererKind::UPnPRenderer;
}

std::optional<std::string> LGTVWSDevice::alias() const {
    // A relay-made device keeps the native alias even while inactive, unless the URL forces DLNA.
    if (shouldForceDLNAwithURL(locked(pURL_)) || (!isActive() && !isZUZ_)) return std::string("LGDLNATV");
    return std::string("LGTVNative");
}

std::optional<std::string> LGTVWSDevice::uuid() const {
    // On the app path the device is known by its service uuid, and on the DLNA path by the
    // renderer's uuid, which may still be unset.
    if (!shouldForceDLNAwithURL(locked(pURL_)) && isActive()) return ownUUID_;
    return DLNAuuid();
}

std::string LGTVWSDevice::serviceUuid() const { return ownUUID_; }
std::optional<std::string> LGTVWSDevice::DLNAuuid() const { return locked(DLNAuuid_); }
// Storing a uuid wakes those waiting in isReadyToPlayURL, while clearing it wakes nobody. The
// waiters are released on the main loop when there is one, where their timers also run.
void LGTVWSDevice::setDLNAuuid(std::optional<std::string> uuid) {
    const bool known = uuid.has_value();
    store(DLNAuuid_, std::move(uuid));
    if (!known) return;
    if (!services_.mainLoop) return rendererBecameKnown();
    services_.mainLoop->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->rendererBecameKnown();
    });
}

void LGTVWSDevice::rendererBecameKnown() {
    // Each waiter's shared slot is emptied as it answers, so its timer, if it fires later, finds
    // nothing and does not answer a second time.
    for (auto& waiter : std::exchange(rendererWaiters_, {})) {
        waiter.timer.cancel();
        if (auto answer = std::exchange(*waiter.completion, nullptr)) answer(true);
    }
}

bool LGTVWSDevice::matchesUUID(const std::optional<std::string>& uuid) const {
    if (uuid && (uuid == DLNAuuid() || *uuid == ownUUID_)) return true;
    return OVLRendererDevice::matchesUUID(uuid);
}

bool LGTVWSDevice::needsRendererFor(const std::optional<std::string>& url) const {
    // True only when the URL needs the DLNA path, the device would otherwise use the app, and the
    // renderer's uuid is still unknown. Switching in that state would leave uuid() empty.
    return shouldForceDLNAwithURL(url) && isActive() && !DLNAuuid();
}

// Returns false, keeping the old URL and path, when the switch needs a renderer that is not known
// yet; the user then gets an alert. Otherwise the URL is stored. On a change of path, the device
// is first unselected if it is current, and then registered again under its new uuid.
std::optional<bool> LGTVWSDevice::setPlaybackURL(const std::optional<std::string>& url) {
    const bool toDLNA = shouldForceDLNAwithURL(url);
    const bool kindChanged = shouldForceDLNAwithURL(locked(pURL_)) != toDLNA;
    // The DLNA road plays on the TV's renderer; a TV back from time away may be listed before
    // it is described, and its record would be filed without any uuid.
    if (kindChanged && needsRendererFor(url)) {
        OVLLogMessage(this, "The TV's media renderer is not known yet; its path stays");
        auto alert = [name = friendlyName().value_or("The TV")] {
            OVLCommon::showAlertWithType(1, fmt::format("{} is not ready yet", name),
                                         "It has just come back on the network and its media player has not answered "
                                         "yet. Wait a few seconds, then start again.",
                                         nullptr, "OK", {});
        };
        if (services_.mainLoop) services_.mainLoop->post(std::move(alert));
        else alert();
        return false;
    }
    if (kindChanged && isCurrentRenderer()) services_.registry->unsetCurrentDevice(true);
    // Read before the URL changes, because uuid() depends on pURL_. registerAgain uses it to drop
    // the old entry.
    const auto previousUUID = uuid();
    store(pURL_, url);
    if (kindChanged) {
        OVLLogMessage(this, "playback URL changed the device's path; registering again");
        registerAgain(previousUUID);
    }
    return true;
}

// A null completion only asks, and true is returned at once. Otherwise the answer comes through
// the completion. It comes at once when no renderer is needed, when there is no loop, or when the
// uuid is already known. Otherwise it comes when setDLNAuuid stores a uuid or after kRendererWait,
// whichever is first.
bool LGTVWSDevice::isReadyToPlayURL(const std::optional<std::string>& url, BoolCompletion completion) {
    if (!completion) return true;
    if (!needsRendererFor(url)) {
        completion(true);
        return true;
    }
    OVLLogMessage(this, "Waiting for the TV's media renderer");
    // The services are asked for the renderer before any waiting. If that fills DLNAuuid at once,
    // the answer below is given without a timer.
    if (services_.rendererWanted) services_.rendererWanted(shared_from_this());
    auto* loop = services_.mainLoop;
    if (!loop || DLNAuuid()) {
        completion(DLNAuuid().has_value());
        return true;
    }
    // The timer and rendererBecameKnown share the slot. Whichever takes the completion first
    // answers, and the other finds null.
    auto slot = std::make_shared<BoolCompletion>(std::move(completion));
    auto timer = loop->scheduleAfter(kRendererWait, [slot, weak = weak_from_this()] {
        auto answer = std::exchange(*slot, nullptr);
        if (!answer) return;
        if (auto self = weak.lock()) OVLLogMessage(self.get(), "The TV's media renderer did not answer in time");
        answer(false);
    });
    // Waiters already answered by their timer are pruned here, so the list does not grow over
    // repeated waits.
    std::erase_if(rendererWaiters_, [](const RendererWaiter& w) { return !*w.completion; });
    rendererWaiters_.push_back({std::move(slot), std::move(timer)});
    return true;
}

bool LGTVWSDevice::isCurrentRenderer() const {
    // Compared by host: this TV is the registry's current renderer when the hosts match.
    return services_.registry && services_.registry->currentRendererHost() == host();
}

// Runs on the main loop and waits for it, so the registry lists the device under its new uuid
// before setPlaybackURL returns.
void LGTVWSDevice::registerAgain(const std::optional<std::string>& previousUUID) {
    auto* registry = services_.registry;
    if (!registry) return;
    auto self = shared_from_this();
    auto add = [self, registry, previousUUID] {
        // A record without a uuid could never be chosen or played: the listed one stays.
        if (!self->uuid()) {
            OVLLogMessage(self.get(), "The TV has no uuid on its path yet; not registered again");
            return;
        }
        // The old entry is removed only when the uuid actually changed; addMediaRenderer then
        // lists the device under the current one.
        if (previousUUID && previousUUID != self->uuid()) registry->removeDeviceWithUUID(*previousUUID);
        registry->addMediaRenderer(self);
    };
    if (services_.mainLoop) services_.mainLoop->postAndWait(add);
    else add();
}

void LGTVWSDevice::setIsActiveLGTVWSDevice(bool active) {
    // Changing the path while this TV is the current renderer unselects it first, since its uuid
    // and kind change with isActive().
    if (active != isActive() && isCurrentRenderer()) services_.registry->unsetCurrentDevice(true);
    store(isActiveLGTVWSDevice_, active);
}

// ---- renderer-device answers ----

bool LGTVWSDevice::supportsNativePlayer() const { return locked(supportNativePlayer_) && !isActive(); }
void LGTVWSDevice::setSupportsNativePlayer(bool support) { store(supportNativePlayer_, support); }

// Answers at once: ads are supported only on the receiver app path.
bool LGTVWSDevice::doesNativePlayerSupportAds(BoolCompletion completion) {
    if (completion) completion(isActive());
    return true;
}

bool LGTVWSDevice::isCurrentDevice() const { return locked(isCurrentDevice_); }
void LGTVWSDevice::setIsCurrentDevice(bool current) { store(isCurrentDevice_, current); }

// Needs a known OS release above 3.49. For example, 4.0 passes and 3.49 fails, and 0 means the
// hello gave no usable version.
bool LGTVWSDevice::doesSupportCMAF() const { return deviceOSReleaseVersion_ != 0 && deviceOSReleaseVersion_ > 3.49; }

platform::ValueDictionary LGTVWSDevice::descriptionDict() const {
    platform::ValueDictionary d;
    d.set("url", host().value_or("nil"));
    d.set("isActiveLGTVWSDevice", isActive() ? "yes" : "no");
    d.set("super", OVLRendererDevice::descriptionDict());
    return d;
}

bool LGTVWSDevice::setTVConnectionState(bool state) {
    conectionState_ = state ? LGTVConnectionState::Registered : LGTVConnectionState::NotRegistered;
    connected_ = state;
    return true;
}

bool LGTVWSDevice::setTVInstallationState(bool state) {
    installationState_ = state ? LGTVInstallationState::Installed : LGTVInstallationState::NotInstalled;
    // Installation and the app path go together: an installed app makes the device active.
    setIsActiveLGTVWSDevice(state);
    return true;
}

bool LGTVWSDevice::setTVLaunchState(bool state) {
    launchState_ = state ? LGTVLaunchState::Launched : LGTVLaunchState::NotLaunched;
    return true;
}

bool LGTVWSDevice::setMediaPlayUrl(const std::optional<std::string>& url) {
    pStringUrl_ = url;
    return true;
}

// The server is fetched through the services on each call, so callers get whichever server
// currently runs, or null.
std::shared_ptr<ReceiverAppServerPort> LGTVWSDevice::appServer() const {
    return services_.appServer ? services_.appServer() : nullptr;
}

std::optional<std::string> LGTVWSDevice::getPlaybackWebServerInstanceIpAddress() const {
    const auto server = appServer();
    if (!server) return std::nullopt;
    return server->ipadress();
}

std::optional<std::string> LGTVWSDevice::getPlaybackWebServerInstancePort() const {
    const auto server = appServer();
    if (!server) return std::nullopt;
    return fmt::format("{}", server->port());
}

// ---- helpers ----

void LGTVWSDevice::after(std::chrono::milliseconds delay, std::function<void(LGTVWSDevice&)> task) {
    // Without a main loop the task is dropped, so every retry and poll built on after() stops
    // there. The task runs only if the device still exists when the delay ends.
    if (!services_.mainLoop) return;
    services_.mainLoop->scheduleAfter(delay, [weak = weak_from_this(), task = std::move(task)] {
        if (auto self = weak.lock()) task(*self);
    });
}

// Doubles the counter in place and returns it, starting at 1s and capped at 30s. Callers reset
// their counter to 0 on success to start over.
std::chrono::milliseconds LGTVWSDevice::nextBackoff(std::chrono::milliseconds& current) {
    current = current == 0ms ? kFirstBackoff : std::min(current * 2, kLastBackoff);
    return current;
}

std::optional<std::string> LGTVWSDevice::storedKey() const {
    // Both secrets are stored under names built from the service uuid, so a device without one has
    // neither.
    if (!services_.secrets || ownUUID_.empty()) return std::nullopt;
    return services_.secrets->stringForKey(pairingKeyName(ownUUID_));
}

std::optional<std::string> LGTVWSDevice::pinnedKey() const {
    if (!services_.secrets || ownUUID_.empty()) return std::nullopt;
    return services_.secrets->stringForKey(pinKeyName(ownUUID_));
}

// Returns false only when there is no socket. A socket that is not open drops the text in
// LGSRWebSocket::send, and this still returns true.
bool LGTVWSDevice::sendJSON(const std::string& text) {
    if (!socket_) return false;
    socket_->send(text);
    return true;
}

nlohmann::json LGTVWSDevice::manifest(const std::string& applicationName) {
    return {{"manifestVersion", 1},
            {"appId", "tv.orvano.orvanelle.desk"},
            {"vendorId", ""},
            {"localizedAppNames", {{"", applicationName}}},
            {"permissions", permissions()}};
}

std::vector<std::string> LGTVWSDevice::permissions() {
    return {"LAUNCH",
            "LAUNCH_WEBAPP",
            "APP_TO_APP",
            "CONTROL_AUDIO",
            "CONTROL_INPUT_MEDIA_PLAYBACK",
            "CONTROL_POWER",
            "READ_INSTALLED_APPS",
            "CONTROL_DISPLAY",
            "CONTROL_INPUT_JOYSTICK",
            "CONTROL_INPUT_MEDIA_RECORDING",
            "CONTROL_INPUT_TV",
            "READ_INPUT_DEVICE_LIST",
            "READ_NETWORK_STATE",
            "READ_TV_CHANNEL_LIST",
            "WRITE_NOTIFICATION_TOAST",
            "CONTROL_INPUT_TEXT",
            "CONTROL_MOUSE_AND_KEYBOARD",
            "READ_CURRENT_CHANNEL",
            "READ_RUNNING_APPS"};
}

// ---- socket ----

void LGTVWSDevice::openSocket(BoolCompletion completion) {
    OVLLogMessage(this, fmt::format("LGTVWSDevice openSocket with address {}", host().value_or("(null)")));
    // Replaces any previous socket; reports from the old one are then ignored, because callbacks
    // act only for socket_. The new socket is built with the pinned key, if there is one.
    socketOpening_ = true;
    // A null completion keeps the one already waiting.
    if (completion) socketOpenCB_ = std::move(completion);
    if (socket_) socket_->close();
    socket_.reset();
    const std::optional<std::string> pin = pinnedKey();
    if (services_.makeSocket) socket_ = services_.makeSocket(host().value_or(""), services_.tvPort, pin, weak_from_this());
    // Without makeSocket, or when it yields nothing, the waiting completion hears false at once.
    if (!socket_) {
        socketOpening_ = false;
        if (auto cb = std::exchange(socketOpenCB_, nullptr)) cb(false);
        return;
    }
    socket_->open();
}

void LGTVWSDevice::closeSocket() {
    // Only an opened socket is torn down here.
    if (!socketOpened_) return;
    socketOpened_ = false;
    if (socket_) socket_->close();
    socket_.reset();
    connected_ = false;
    connecting_ = false;
}

void LGTVWSDevice::noteSocketGone() {
    // A link that is gone is not a registration: the next need opens and registers anew.
    socketOpened_ = false;
    socketOpening_ = false;
    connected_ = false;
    connecting_ = false;
    socket_.reset();
}

void LGTVWSDevice::webSocketDidOpen(LGSRWebSocket& socket) {
    // A report from a socket other than socket_ belongs to one replaced by openSocket and is
    // ignored. The same check opens each callback below.
    if (&socket != socket_.get()) return;
    socketOpened_ = true;
    // The completion is taken out before it runs, so a completion that opens a socket again can
    // install its own.
    if (auto cb = std::exchange(socketOpenCB_, nullptr)) {
        socketOpening_ = false;
        cb(true);
    }
}

void LGTVWSDevice::webSocketDidCloseWithCode(LGSRWebSocket& socket, int code, const std::string& reason, bool) {
    if (&socket != socket_.get()) return;
    OVLLogMessage(this, fmt::format("TV socket closed with code {} reason {}", code, reason));
    noteSocketGone();
}

void LGTVWSDevice::webSocketDidFailWithError(LGSRWebSocket& socket, const LGSRWebSocketError& error) {
    if (&socket != socket_.get()) return;
    OVLLogMessage(this, fmt::format("TV socket failed: {} {}", error.code, error.text));
    // A key mismatch from acceptPeer stops every automatic reconnect until pairAgain() clears the
    // flag.
    if (error.code == 23556 && error.domain == kLGSRStreamErrorDomain) certificateMismatch_ = true;
    const bool wasOpening = socketOpening_;
    noteSocketGone();
    // The completion is called only if this socket was still opening. A failure after the open
    // just marks the link as gone.
    if (wasOpening) {
        if (auto cb = std::exchange(socketOpenCB_, nullptr)) cb(false);
    }
}

void LGTVWSDevice::webSocketDidGetCertificates(LGSRWebSocket& socket, const std::vector<std::string>& records) {
    if (&socket != socket_.get()) return;
    // The first presented key is kept, so it can be pinned if registration succeeds.
    presentedKey_ = records.empty() ? std::nullopt : std::optional<std::string>(records.front());
}

// Forgets both the pairing key and the pinned key, so the next socket accepts any key and
// registration goes without a key. It then reconnects from scratch.
void LGTVWSDevice::pairAgain() {
    if (services_.secrets) {
        services_.secrets->removeKey(pairingKeyName(ownUUID_));
        services_.secrets->removeKey(pinKeyName(ownUUID_));
    }
    certificateMismatch_ = false;
    closeSocket();
    noteSocketGone();
    connectApp(nullptr);
}

// ---- registration ----

void LGTVWSDevice::connectAppWithKey(const std::optional<std::string>& key, BoolCompletion action) {
    // The key and completion are kept so that a registration deferred until the socket opens
    // resumes with them. With the socket open, the register request is sent. While it is opening,
    // the open completion is replaced so that this call resumes. Otherwise a socket is opened,
    // with backoff retries unless a key mismatch ends the attempt with false.
    registeredKey_ = key;
    registeredCompletion_ = action;
    connecting_ = true;
    OVLLogMessage(this, "connectAppWithKey");
    if (socketOpened_) {
        // Held until finishRegistration: a "registered" reply passes true and a refusal passes
        // false. An invalid PIN does not call it, so the same registration continues after
        // sendPin.
        registeredCB_ = [weak = weak_from_this(), action](bool ok) {
            auto self = weak.lock();
            if (!self) return;
            self->connecting_ = false;
            OVLLogMessage(self.get(), fmt::format("registration finished: {}", ok));
            self->defaultActionsAfterConnectingResponse(ok);
            if (action) action(ok);
        };
        nlohmann::json payload = {{"manifest", manifest(services_.applicationName)}, {"pairingType", "PIN"}};
        if (key) payload["client-key"] = *key;
        else OVLLogMessage(this, "Pairing without a key");
        // Id 2 is the id under which webSocketDidReceiveMessage routes registration errors.
        sendJSON(nlohmann::json{{"id", "2"}, {"type", "register"}, {"payload", payload}}.dump());
        return;
    }
    if (socketOpening_) {
        // Replaces whatever completion the open already had, such as start()'s, so only this
        // registration resumes.
        socketOpenCB_ = [weak = weak_from_this()](bool ok) {
            auto self = weak.lock();
            if (!self) return;
            if (ok) {
                self->socketOpened_ = true;
            } else {
                self->socketOpened_ = false;
                self->socketOpening_ = false;
            }
            if (!ok && self->certificateMismatch_) {
                self->connecting_ = false;
                if (self->registeredCompletion_) self->registeredCompletion_(false);
                self->finishRegistration(false);
                return;
            }
            self->connectAppWithKey(self->registeredKey_, self->registeredCompletion_);
        };
        return;
    }
    openSocket([weak = weak_from_this(), key, action](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        if (ok) {
            self->registrationRetryDelay_ = 0ms;
            self->socketOpened_ = true;
            self->connectAppWithKey(key, action);
            return;
        }
        if (self->certificateMismatch_) {
            self->connecting_ = false;
            if (action) action(false);
            self->finishRegistration(false);
            return;
        }
        OVLLogMessage(self.get(), "No success on socket (2).. Retrying");
        self->connecting_ = true;
        // Retries keep connecting_ set, so connectApp called from elsewhere returns without
        // starting a second attempt.
        self->after(self->nextBackoff(self->registrationRetryDelay_),
                    [key, action](LGTVWSDevice& device) { device.connectAppWithKey(key, action); });
    });
}

void LGTVWSDevice::connectApp(BoolCompletion completion) {
    // While connected or mid-registration this returns without calling the completion.
    // afterRegistration queues its callers instead.
    if (connected_ || connecting_) return;
    connectAppWithKey(storedKey(), std::move(completion));
}

bool LGTVWSDevice::sendPin(const std::string& pin, BoolCompletion completion) {
    // Only 1 to 16 ASCII digits are sent: "1234" goes out, while "12a4" or an empty PIN answers
    // false. The TV's reply arrives with id 2, either as a "registered" message or as an error.
    const bool digits = !pin.empty() && pin.size() <= 16 &&
                        std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
        OVLLogMessage(this, "sendPin: refused a PIN that is not digits");
        if (completion) completion(false);
        return true;
    }
    OVLLogMessage(this, "sendPin");
    // Keys in this order: id, payload, type, uri.
    sendJSON(nlohmann::json{{"id", "2"}, {"payload", {{"pin", pin}}}, {"type", "request"},
                            {"uri", "ssap://pairing/setPin"}}
                 .dump());
    return true;
}

// Runs after every registration outcome. Success grants permission and checks the app list. The
// app is marked installed, and the device active, only when a real reply lists the receiver app;
// no reply or a timeout leaves the state undetermined. Failure counts as a wrong PIN when the TV
// said so earlier, and otherwise as a denial.
void LGTVWSDevice::defaultActionsAfterConnectingResponse(bool ok) {
    OVLLogMessage(this, fmt::format("defaultActionsAfterConnectingResponse success = {}", ok ? 1 : 0));
    connected_ = ok;
    if (ok) {
        setConnectionPermissionState(OVLConnectionPermissionState::Granted);
        conectionState_ = LGTVConnectionState::Registered;
        fetchAPPListWithCompletion([weak = weak_from_this()](const std::optional<std::string>& reply) {
            auto self = weak.lock();
            if (!self || !reply || *reply == kAppCheckTimedOut) return;  // still undetermined
            if (containsText(*reply, self->services_.receiverAppID, false)) {
                self->installationState_ = LGTVInstallationState::Installed;
                self->becameActive();
            } else {
                self->installationState_ = LGTVInstallationState::NotInstalled;
            }
        });
    } else if (didReceiveInvalidPinError_) {
        setConnectionPermissionState(OVLConnectionPermissionState::WrongPIN);
        didReceiveInvalidPinError_ = false;
        conectionState_ = LGTVConnectionState::NotRegistered;
    } else {
        setConnectionPermissionState(OVLConnectionPermissionState::Denied);
        conectionState_ = LGTVConnectionState::Denied;
    }
}

// When the services provide the hook, it decides how the device becomes active. Only without the
// hook is the flag set here.
void LGTVWSDevice::becameActive() {
    if (services_.deviceDidBecomeActive) services_.deviceDidBecomeActive(shared_from_this());
    else setIsActiveLGTVWSDevice(true);
}

// Callers that arrive during a registration are queued for its outcome in finishRegistration.
// Otherwise a registration is started with the stored key.
void LGTVWSDevice::afterRegistration(std::function<void(bool)> next) {
    if (connecting_) {
        registrationWaiters_.push_back(std::move(next));
        return;
    }
    connectApp([weak = weak_from_this(), next](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        if (ok) self->connected_ = true;
        next(ok);
    });
}

void LGTVWSDevice::finishRegistration(bool ok) {
    // Both are taken out before any of them runs, so a callback that starts a new registration
    // fills fresh slots instead of being cleared or called twice.
    auto registered = std::exchange(registeredCB_, nullptr);
    auto waiters = std::exchange(registrationWaiters_, {});
    if (registered) registered(ok);
    for (auto& waiter : waiters) waiter(ok);
}

void LGTVWSDevice::registrationRefused(bool invalidPin, const std::optional<std::string>& error) {
    OVLLogMessage(this, fmt::format("registration denied with error message {}", error.value_or("(null)")));
    // An id 2 error that arrives when nothing is registering is only logged.
    if (!connecting_ && !registeredCB_) return;  // no registration of ours is waiting
    if (invalidPin) {
        // The TV keeps its PIN on screen: the same registration goes on with the next PIN.
        didReceiveInvalidPinError_ = true;
        setConnectionPermissionState(OVLConnectionPermissionState::WrongPIN);
        conectionState_ = LGTVConnectionState::NotRegistered;
        return;
    }
    // The TV refused the key it was shown: that key is no use any more.
    if (registeredKey_ && services_.secrets && storedKey() == registeredKey_)
        services_.secrets->removeKey(pairingKeyName(ownUUID_));
    didReceiveInvalidPinError_ = false;
    if (!connected_) connecting_ = false;
    finishRegistration(false);
}

// ---- replies ----

void LGTVWSDevice::webSocketDidReceiveMessage(LGSRWebSocket& socket, const std::string& text) {
    // Parses the reply once, pulling out id, type, payload and client key for every branch. Text
    // that is not a JSON object is dropped.
    if (&socket != socket_.get()) return;
    bool isObject = false;
    const nlohmann::json message = ocjson::parseObject(text, &isObject);
    if (!isObject) {
        OVLLogMessage(this, "malformed message from the TV ignored");
        return;
    }
    const nlohmann::json* idValue = ocjson::find(message, "id");
    const std::string id = idValue ? idText(*idValue) : std::string();
    const std::string type = ocjson::string(message, "type").value_or("");
    const nlohmann::json* payloadObject = ocjson::findObject(message, "payload");
    // A missing payload reads as an empty object, so each lookup below simply finds nothing.
    static const nlohmann::json kNoPayload = nlohmann::json::object();
    const nlohmann::json& payload = payloadObject ? *payloadObject : kNoPayload;
    std::optional<std::string> clientKey = ocjson::string(payload, "client-key");
    if (clientKey && !isSaneClientKey(*clientKey)) {
        OVLLogMessage(this, "client key refused: not a key the TV would send");
        clientKey.reset();
    }

    // Errors are routed by the id of the failed request. Id 2 ends or pauses registration, and id
    // 6 answers a pending close with false; any other id is dropped.
    if (type == "error") {
        const bool invalidPin = ocjson::string(payload, "errorText") == "Invalid pin code";
        if (id == "2") registrationRefused(invalidPin, ocjson::string(message, "error"));
        else if (id == "6") {
            if (auto cb = std::exchange(closedAppCB_, nullptr)) cb(false);
        }
        return;
    }
    // The hello carries the OS release version either as a number or as text. Anything not finite,
    // or outside 0 to 1000, counts as unknown (0); for example, "4.1" gives 4.1 and "abc" gives 0.
    if (type == "hello" && payloadObject) {
        double version = 0;
        if (auto number = ocjson::number(payload, "deviceOSReleaseVersion")) version = *number;
        else if (auto versionText = ocjson::string(payload, "deviceOSReleaseVersion"))
            version = std::strtod(versionText->c_str(), nullptr);
        if (!std::isfinite(version) || version < 0 || version > 1000) version = 0;
        deviceOSReleaseVersion_ = version;
        // Known versions below 3.49 get wider latency bounds, set under latencyMutex_.
        if (version != 0 && version < 3.49) {
            std::lock_guard lock(latencyMutex_);
            latency_.acceptableDelay = 4'000'000'000;
            latency_.minAcceptableDelay = 500'000'000;
        }
        // A hook may declare the version too old for the native app, which turns native playback
        // off.
        if (version != 0 && services_.isVersionAvailableForNativeApp && !services_.isVersionAvailableForNativeApp(version))
            setSupportsNativePlayer(false);
        OVLLogMessage(this, fmt::format("deviceOSReleaseVersion is {:f}", version));
    }
    // A "registered" reply is handled whatever its id. The checked client key replaces any stored
    // one. The key the TV presented is pinned only if none was pinned before, so a later change of
    // key is caught by acceptPeer.
    if (type == "registered") {
        OVLLogMessage(this, "device has been registered with tv");
        connected_ = true;
        connecting_ = false;
        didReceiveInvalidPinError_ = false;
        if (services_.secrets) {
            if (clientKey) services_.secrets->setString(pairingKeyName(ownUUID_), *clientKey);
            // Trust on first use: the key the TV showed when the user paired.
            if (presentedKey_ && !services_.secrets->stringForKey(pinKeyName(ownUUID_)))
                services_.secrets->setString(pinKeyName(ownUUID_), *presentedKey_);
        }
        finishRegistration(true);
        if (isCurrentDevice() && services_.postDeviceState) services_.postDeviceState();
        return;
    }
    // The reply text goes to every waiting app-list request at once. Timers are cancelled before
    // the completions run, so none of them times out afterwards.
    if (id == "3") {
        std::vector<AppListWaiter> waiters;
        waiters.swap(gotAppListCBs_);
        for (auto& waiter : waiters) waiter.timer.cancel();
        for (auto& waiter : waiters)
            if (waiter.completion) waiter.completion(text);
        isNativeAppInstallOnDeviceChecked_ = true;
    }
    if (id == "4") {
        OVLLogMessage(this, "got app launch response");
        if (payloadObject) {
            // A launch counts as successful only when both returnValue and sessionId are present.
            if (payload.contains("returnValue") && payload.contains("sessionId")) {
                curLaunchSessionId_ = ocjson::string(payload, "sessionId");
                launchState_ = LGTVLaunchState::Launched;
                if (auto cb = std::exchange(openedAppCB_, nullptr)) cb(true);
            } else {
                OVLLogMessage(this, "launch Fail");
                launchState_ = LGTVLaunchState::NotLaunched;
            }
        } else {
            launchState_ = LGTVLaunchState::NotLaunched;
            OVLLogMessage(this, "empty payload for app launch");
        }
        return;
    }
    if (id == "6") {
        OVLLogMessage(this, "app closed");
        if (auto cb = std::exchange(closedAppCB_, nullptr)) cb(true);
    }
    OVLLogMessage(this, fmt::format("type {} id {}", type, id));
}

// ---- apps ----

void LGTVWSDevice::fetchAPPListWithCompletion(StringCompletion waiter) {
    // When registered on an open socket, sends the list request (id 3) and queues the waiter with
    // its own timeout. Otherwise it registers first and then tries again, or answers nullopt if
    // registration fails. A waiter gets the reply text, nullopt, or kAppCheckTimedOut.
    if (connected_ && socketOpened_) {
        sendJSON(R"({"id":"3","payload":{},"type":"request","uri":"ssap://com.webos.applicationManager/listApps"})");
        // Each waiter has its own id, so its timer removes only that waiter.
        const uint64_t id = nextWaiterId_++;
        platform::TimerHandle timer;
        // Without a main loop no timeout is set, and only a reply ends the wait.
        if (services_.mainLoop) {
            timer = services_.mainLoop->scheduleAfter(kAppListTimeout, [weak = weak_from_this(), id] {
                if (auto self = weak.lock()) self->appInstallationCheckTimedOut(id);
            });
        }
        gotAppListCBs_.push_back({id, std::move(waiter), timer});
        return;
    }
    if (connected_ && !socketOpened_) connected_ = false;  // the link went: register again
    afterRegistration([weak = weak_from_this(), waiter](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        if (ok) self->fetchAPPListWithCompletion(waiter);
        else if (waiter) waiter(std::nullopt);
    });
}

// A timer that fires after the reply finds its id gone and does nothing.
void LGTVWSDevice::appInstallationCheckTimedOut(uint64_t waiterId) {
    OVLLogMessage(this, "appInstallationCheckTimerTimedOut");
    auto it = std::find_if(gotAppListCBs_.begin(), gotAppListCBs_.end(), [&](const auto& w) { return w.id == waiterId; });
    if (it == gotAppListCBs_.end()) return;
    auto completion = std::move(it->completion);
    gotAppListCBs_.erase(it);
    isNativeAppInstallOnDeviceChecked_ = true;
    if (completion) completion(std::string(kAppCheckTimedOut));
}

// A known state answers synchronously and is also returned. An undetermined state starts a check
// whose answer goes to the completion, and the immediate return stays false unless the check
// finished during the call.
bool LGTVWSDevice::isAppInstalledInDevice(BoolCompletion completion) {
    if (installationState_ != LGTVInstallationState::Undetermined) {
        OVLLogMessage(this, "executing completion for isAppInstalledInDevice");
        const bool installed = installationState_ == LGTVInstallationState::Installed;
        if (completion) completion(installed);
        return installed;
    }
    fetchAPPListWithCompletion([weak = weak_from_this(), completion](const std::optional<std::string>& reply) {
        auto self = weak.lock();
        if (!self) return;
        // A failed registration or a timeout answers false but leaves the state undetermined, so
        // the next call checks again.
        if (!reply || *reply == kAppCheckTimedOut) {
            OVLLogMessage(self.get(), "connection failed");
            if (completion) completion(false);
            return;
        }
        // This check matches the app id case-sensitively; the other app-list checks ignore case.
        if (containsText(*reply, self->services_.receiverAppID, true)) {
            OVLLogMessage(self.get(), "found the app");
            self->installationState_ = LGTVInstallationState::Installed;
            self->becameActive();
            if (completion) completion(true);
        } else {
            OVLLogMessage(self.get(), "did not find the app");
            self->installationState_ = LGTVInstallationState::NotInstalled;
            if (completion) completion(false);
        }
    });
    return installationState_ == LGTVInstallationState::Installed;
}

bool LGTVWSDevice::isNativePlayerInstalled(BoolCompletion completion) {
    // Like every family: the answer comes once, and only when it is known. While the TV pairs
    // the caller waits, so the PIN prompt shows instead of an install hint.
    auto pending = std::make_shared<BoolCompletion>(std::move(completion));
    isAppInstalledInDevice([pending](bool installed) {
        // The shared slot makes the completion run at most once.
        if (auto once = std::exchange(*pending, nullptr)) once(installed);
    });
    return true;
}

bool LGTVWSDevice::requestNativePlayerInstallation() {
    launchAppStoreIfNotInstalled();
    return true;
}

// If the app list lacks the receiver app, this opens the store and starts polling. If the list has
// it, the device becomes active. When not connected, it registers first.
void LGTVWSDevice::launchAppStoreIfNotInstalled() {
    if (connected_ && socketOpened_) {
        fetchAPPListWithCompletion([weak = weak_from_this()](const std::optional<std::string>& reply) {
            auto self = weak.lock();
            if (!self || !reply || *reply == kAppCheckTimedOut) return;
            if (containsText(*reply, self->services_.receiverAppID, false)) {
                self->installationState_ = LGTVInstallationState::Installed;
                self->becameActive();
            } else {
                self->installationState_ = LGTVInstallationState::NotInstalled;
                self->launchAppStore();
            }
        });
        return;
    }
    afterRegistration([weak = weak_from_this()](bool ok) {
        if (auto self = weak.lock(); self && ok) self->launchAppStoreIfNotInstalled();
    });
}

void LGTVWSDevice::launchAppStore() {
    if (connected_ && socketOpened_) {
        // Request id 5 gets no handling in webSocketDidReceiveMessage; whether the install
        // happened is learned by polling the app list.
        const std::string text = fmt::format(
            R"({{"id":"{}","payload":{{"id":"{}","params":{{"query":"{}"}}}},"type":"request","uri":"ssap://system.launcher/launch"}})",
            5, "com.webos.app.discovery", nlohmann::json("category/GAME_APPS/" + services_.receiverAppID).get<std::string>());
        sendJSON(text);
        OVLLogMessage(this, fmt::format("launchAppStore string is {}", text));
        // Polling restarts at the first backoff step each time the store is opened.
        pollDelay_ = 0ms;
        pollToCheckAppInstallationStatus();
        return;
    }
    afterRegistration([weak = weak_from_this()](bool ok) {
        if (auto self = weak.lock(); self && ok) self->launchAppStore();
    });
}

// Fetches the app list with growing gaps (1s, 2s, up to 30s) until it lists the receiver app,
// which is then marked installed and active. A real reply without the app sets NotInstalled, while
// a timeout or no reply leaves the state as it was. The poll ends only on success, or when the
// device or the main loop is gone.
void LGTVWSDevice::pollToCheckAppInstallationStatus() {
    fetchAPPListWithCompletion([weak = weak_from_this()](const std::optional<std::string>& reply) {
        auto self = weak.lock();
        if (!self) return;
        if (reply && *reply != kAppCheckTimedOut && containsText(*reply, self->services_.receiverAppID, false)) {
            self->installationState_ = LGTVInstallationState::Installed;
            self->becameActive();
            return;
        }
        if (reply && *reply != kAppCheckTimedOut) self->installationState_ = LGTVInstallationState::NotInstalled;
        self->after(self->nextBackoff(self->pollDelay_),
                    [](LGTVWSDevice& device) { device.pollToCheckAppInstallationStatus(); });
    });
}

// Passes the app server's address and port and the TV's host as launch parameters. Unknown values
// become empty strings, or "0" for the port.
void LGTVWSDevice::launchAppWithCompletion(BoolCompletion completion) {
    platform::ValueDictionary params;
    params.set("ip", getPlaybackWebServerInstanceIpAddress().value_or(""));
    params.set("port", getPlaybackWebServerInstancePort().value_or("0"));
    params.set("tvIp", host().value_or(""));
    launchAppWithCompletion(std::move(completion), params);
}

// Refuses only a known NotInstalled state. An undetermined state is settled by one app-list check,
// after which the call repeats with the result.
void LGTVWSDevice::launchAppWithCompletion(BoolCompletion completion, const platform::ValueDictionary& params) {
    if (installationState_ == LGTVInstallationState::NotInstalled) {
        OVLLogMessage(this, "app not installed. Can not launch");
        if (completion) completion(false);
        return;
    }
    if (installationState_ == LGTVInstallationState::Undetermined) {
        fetchAPPListWithCompletion([weak = weak_from_this(), completion, params](const std::optional<std::string>& reply) {
            auto self = weak.lock();
            if (!self) return;
            if (!reply || *reply == kAppCheckTimedOut) {
                // Still unknown: no answer is no proof that the app is missing.
                if (completion) completion(false);
                return;
            }
            self->installationState_ = containsText(*reply, self->services_.receiverAppID, false)
                                           ? LGTVInstallationState::Installed
                                           : LGTVInstallationState::NotInstalled;
            self->launchAppWithCompletion(completion, params);
        });
        return;
    }
    lastHearingTime_.reset();  // the app counts as dead until it talks to us
    const std::string text = nlohmann::json{{"id", "4"},
                                            {"type", "request"},
                                            {"uri", "ssap://system.launcher/launch"},
                                            {"payload", {{"id", services_.receiverAppID}, {"params", platform::Value(params).toJson()}}}}
                                 .dump();
    OVLLogMessage(this, "launchApp string is " + text);
    // Only the latest completion is kept. It runs from an id 4 reply that carries returnValue and
    // sessionId.
    openedAppCB_ = std::move(completion);
    sendJSON(text);
}

// On an open socket, sends the close request (id 6) and marks the app as not launched at once; the
// completion hears the id 6 reply, false for an error. Without a socket, it opens one and retries
// with backoff, except after a key mismatch, which answers false.
void LGTVWSDevice::closeAppWithCompletion(BoolCompletion completion) {
    OVLLogMessage(this, "closeAppWithCompletion");
    if (socketOpened_) {
        sendJSON(nlohmann::json{{"id", "6"},
                                {"type", "request"},
                                {"uri", "ssap://system.launcher/close"},
                                {"payload", {{"id", services_.receiverAppID}}}}
                     .dump());
        closedAppCB_ = std::move(completion);
        launchState_ = LGTVLaunchState::NotLaunched;
        return;
    }
    OVLLogMessage(this, "socket is not opened");
    if (certificateMismatch_) {
        if (completion) completion(false);
        return;
    }
    openSocket([weak = weak_from_this(), completion](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        if (!ok) {
            // Paced, and only while the device lives.
            self->after(self->nextBackoff(self->reconnectDelay_),
                        [completion](LGTVWSDevice& device) { device.closeAppWithCompletion(completion); });
            return;
        }
        // Shares reconnectDelay_ with start(), so a success here also resets start()'s pacing.
        self->reconnectDelay_ = 0ms;
        self->closeAppWithCompletion(completion);
    });
}

}  // namespace orv
