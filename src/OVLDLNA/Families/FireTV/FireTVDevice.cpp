/*
 * Implements a receiver device built in one of three ways: from a DIAL record, from a UPnP
 * renderer record, or from a relay device. Its identity turns on dlnaUuid_: when set, it is a UPnP
 * renderer with the renderer alias, otherwise a receiver app reached over DIAL. DIAL requests
 * check whether the app is installed and running, and launch it. A launch first publishes our
 * WebSocket server's address to a sender directory, then polls on a repeating timer until the app
 * is reachable and DIAL says it is running. HTTP answers are moved onto env_.loop before they
 * touch the device, and PLAY waits for the app's connection to our server.
 */
#include "OVLDLNA/Families/FireTV/FireTVDevice.h"

#include <algorithm>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <stdexcept>
#include <utility>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/OVLFamilyNotifications.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppMessages.h"
#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "OVLDLNA/Families/Relay/ZUZDeviceDelegate.h"
#include "OVLDLNA/Server/WSServer.h"
#include "platform/HttpClient.h"
#include "platform/URLResolution.h"

namespace orv {

namespace {

// Null for a missing, unparsable or hostless URL; an IP host comes from host(), because
// host_name() is empty for it.
std::optional<std::string> hostOf(const std::optional<std::string>& url) {
    if (!url) return std::nullopt;
    auto parsed = boost::urls::parse_uri(*url);
    if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
    return std::string(parsed->host_name().empty() ? parsed->host() : parsed->host_name());
}

// A null body contains nothing, so callers treat a failed request like an answer without the word.
bool contains(const std::optional<std::string>& body, const char* word) {
    return body && body->find(word) != std::string::npos;
}

}  // namespace

FireTVDevice::FireTVDevice(Environment env) : env_(std::move(env)) {
    // Both are dereferenced later without a test, in loop() and in center->post, so construction
    // refuses to go on without them.
    if (!env_.center) throw std::invalid_argument("FireTVDevice: no notification centre");
    if (!env_.loop) throw std::invalid_argument("FireTVDevice needs Environment::loop");
}

platform::RunLoop& FireTVDevice::loop() const { return *env_.loop; }

std::shared_ptr<FireTVDevice> FireTVDevice::initFireTVDialDevice(const OVLRendererDevice& record,
                                                                 std::weak_ptr<FireTVDeviceDelegate> delegate,
                                                                 Environment env) {
    std::shared_ptr<FireTVDevice> device(new FireTVDevice(std::move(env)));
    device->delegate_ = std::move(delegate);
    device->updateFireTVDialDevicePropertiesInDevice(record);
    return device;
}

void FireTVDevice::updateFireTVDialDevicePropertiesInDevice(const OVLRendererDevice& record) {
    // Once a renderer record has set dlnaUuid_, a later DIAL record leaves url_, location and
    // description alone and updates only the DIAL fields.
    if (!dlnaUuid()) {
        store(url_, record.location());
        setLocation(record.location());
        copyDescriptionOf(record);
    }
    store(dialURL_, record.location());
    store(dialUuid_, record.uuid());
    store(appUrl_, record.applicationURL());
    store(dialAppName_, env_.dialAppName);
}

std::shared_ptr<FireTVDevice> FireTVDevice::initWithFireTVDMRDevice(const OVLRendererDevice& record, Environment env) {
    std::shared_ptr<FireTVDevice> device(new FireTVDevice(std::move(env)));
    device->store(device->url_, record.location());
    device->setLocation(record.location());
    device->copyDescriptionOf(record);
    device->store(device->dlnaUuid_, record.uuid());
    device->store(device->dialAppName_, device->env_.dialAppName);
    // A renderer record makes the device active from the start; DIAL-built devices wait for the
    // app's "connected" message in processMessage.
    device->setIsActiveFireTVDevice(true);
    return device;
}

void FireTVDevice::updateFireTVDMRDevicePropertiesInDevice(const OVLRendererDevice& record) {
    store(url_, record.location());
    store(dlnaUuid_, record.uuid());
    setIsCurrentDevice(record.isCurrentDevice());
    setIsActiveFireTVDevice(true);
    setModelURL(record.modelURL());
    setModelDescription(record.modelDescription());
    setManufacturerURL(record.manufacturerURL());
    setModelNumber(record.modelNumber());
    setLocation(record.location());
    setModelName(record.modelName());
}

std::shared_ptr<FireTVDevice> FireTVDevice::initWithZUZDevice(const std::shared_ptr<ZUZDevice>& relayDevice,
                                                              std::weak_ptr<FireTVDeviceDelegate> delegate,
                                                              Environment env) {
    if (!relayDevice) return nullptr;
    OVLLogMessage(nullptr, fmt::format("initWithZUZDevice {}", relayDevice->friendlyName().value_or("")));
    std::shared_ptr<FireTVDevice> device(new FireTVDevice(std::move(env)));
    device->delegate_ = std::move(delegate);
    device->setManufacturer(std::string("FIRETV"));
    device->setModelName(std::string("Orvanelle DMR App"));
    device->setFriendlyName(relayDevice->friendlyName().value_or("") + "local");
    // The relay's record hides the address it was told until the user picks it; the app
    // connects back from there, so a private address on our own network is taken at once.
    const auto reported = relayDevice->reportedHost();
    // isOnOwnSubnet is optional; without it, or without a reported host, the relay's own host is
    // used.
    const bool local = reported && device->env_.isOnOwnSubnet && device->env_.isOnOwnSubnet(*reported);
    device->OVLRendererDevice::setHost(local ? reported : relayDevice->host());
    device->setUuid(relayDevice->uuid());
    device->store(device->dlnaUuid_, relayDevice->uuid());
    device->store(device->dialAppName_, device->env_.dialAppName);
    // isZUZ_ makes alias() return the relay alias and lets appConnected() trust the relay instead
    // of our server's connections.
    device->isZUZ_ = true;
    device->setAlias(std::string(kRelayAlias));
    // The connect request goes out only when fireTVSupport is set and returns true; it retries by
    // itself until the server runs.
    if (device->env_.fireTVSupport && device->env_.fireTVSupport()) device->sendZUZDeviceConnectRequest(relayDevice);
    return device;
}

void FireTVDevice::resetBackToBaseDeviceState() {
    OVLLogMessage(this, "resetBackToBaseDeviceState called");
    // Clearing dlnaUuid_ turns uuid(), alias() and mrType() back to their DIAL values.
    store(dlnaUuid_, std::optional<std::string>());
    setIsActiveFireTVDevice(false);
    // A Fire TV found by DIAL stays at its DIAL address: the app installed later connects
    // from there and the sender is published under it.
    store(url_, locked(dialURL_));
    // The registry's current device is compared by pointer with shared_from_this(), so this needs
    // the device to be owned by a shared_ptr, as every factory here makes it.
    if (auto* registry = env_.registry; registry && registry->currentDevice() == shared_from_this())
        registry->unsetCurrentDevice(true);
}

std::string FireTVDevice::ipAddress() const {
    // A relay-built device with no URL falls back to the host it was given. Every other case
    // parses url(), and kNoIP marks the lack of a usable host, which publishSenderInfo treats as
    // nothing to publish.
    if (isZUZ_) {
        if (!url()) return OVLRendererDevice::host().value_or(kNoIP);
    }
    return hostOf(url()).value_or(kNoIP);
}

std::optional<std::string> FireTVDevice::uuid() const {
    // When both uuids are known, the renderer uuid wins over the DIAL uuid.
    if (auto dlna = dlnaUuid()) return dlna;
    return dialUuid();
}

std::vector<std::string> FireTVDevice::uuidsKnownToUPnP() const {
    auto out = OVLRendererDevice::uuidsKnownToUPnP();
    // The DIAL uuid is added once, and only when it is non-empty and not already in the base list.
    if (auto dial = dialUuid(); dial && !dial->empty() && std::find(out.begin(), out.end(), *dial) == out.end())
        out.push_back(*dial);
    return out;
}

std::optional<std::string> FireTVDevice::alias() const {
    if (isZUZ_) return std::string(kRelayAlias);
    return std::string(dlnaUuid() ? kRendererAlias : kDialAlias);
}

OVLRendererKind FireTVDevice::mrType() const {
    return dlnaUuid() ? OVLRendererKind::UPnPRenderer : OVLRendererKind::ReceiverApp;
}

bool FireTVDevice::doesNativePlayerSupportAds(BoolCompletion completion) {
    // Calls the completion at once with false, before returning.
    if (completion) completion(false);
    return true;
}

platform::ValueDictionary FireTVDevice::descriptionDict() const {
    return {{"url", url().value_or("nil")},
            {"isActiveFireTVDevice", isActiveFireTVDevice() ? "yes" : "no"},
            {"super", OVLRendererDevice::descriptionDict()}};
}

std::optional<std::string> FireTVDevice::applicationResource() const {
    // The app name is appended with no separator, e.g. base ".../apps/" and name "X" give
    // ".../apps/X".
    auto app = appUrl();
    if (!app) return std::nullopt;
    return *app + dialAppName();
}

void FireTVDevice::dialRequest(const std::string& method, const std::string& url,
                               std::function<void(std::optional<std::string>)> done) {
    platform::HttpRequest request;
    request.method = method;
    request.url = url;
    // DIAL requests go only to the address the TV answered from.
    if (!env_.http || !platform::pinToURLAddress(request)) {
        loop().post([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    request.timeout = kDialTimeout;
    // An answer is read up to 64 KiB; a transport failure yields a null body.
    request.maxResponseBytes = 64 * 1024;
    // this is used only after the weak pointer proves the device alive, and the posted task keeps
    // it alive until done has run on the loop.
    env_.http->send(std::move(request), [this, weak = weak_from_this(), done = std::move(done)](platform::HttpResponse r) {
        std::optional<std::string> body;
        if (r.transportOk()) body = r.bodyText();
        auto self = weak.lock();
        if (!self) return;
        loop().post([self, done, body = std::move(body)] { done(body); });
    });
}

void FireTVDevice::launchFireTVApp(std::function<void(bool)> done) {
    const auto resource = applicationResource();
    if (!resource) {
        OVLLogMessage(this, "Error : appUrl is 'NIL' to launchFireTVApp");
        loop().post([done = std::move(done)] { done(false); });
        return;
    }
    dialRequest("GET", *resource, [this, resource = *resource, done = std::move(done)](std::optional<std::string> got) {
        OVLLogMessage(this, fmt::format("launchFireTVApp get Result : {}", got.value_or("(null)")));
        // noteDialState runs first, so dialRunning_ and the active flag follow this answer before
        // anything is decided.
        noteDialState(got);
        // Running, but we lost its introduction (the TV was away and our record rebuilt): it is
        // started again, so that it looks our server up and says "connected" anew.
        const bool runningUnheard = contains(got, "running") && !appReachable();
        if (runningUnheard) OVLLogMessage(this, "The receiver app runs but has not introduced itself to us; launching it again");
        // Only "stopped", or a running app that has not introduced itself, leads to the POST; a
        // failed GET or a heard running app ends in false.
        if (!contains(got, "stopped") && !runningUnheard) {
            done(false);
            return;
        }
        dialRequest("POST", resource, [this, done](std::optional<std::string> posted) {
            OVLLogMessage(this, fmt::format("launchFireTVApp Post result : {}", posted.value_or("(null)")));
            // The POST's answer is logged but not checked: true means a launch was sent.
            done(true);
        });
    });
}

void FireTVDevice::isFireTVAppRunningThroughDial(std::function<void(bool)> done) {
    const auto resource = applicationResource();
    if (!resource) {
        OVLLogMessage(this, "Error : appUrl is 'NIL' to check isFireTVAppRunningThroughDial");
        loop().post([done = std::move(done)] { done(false); });
        return;
    }
    dialRequest("GET", *resource, [this, done = std::move(done)](std::optional<std::string> got) {
        OVLLogMessage(this, fmt::format("isFireTVAppRunningThroughDial get result : {}", got.value_or("(null)")));
        noteDialState(got);
        // Reports the running flag just set from this answer; a failed request leaves it false.
        done(dialRunning_.load());
    });
}

void FireTVDevice::noteDialState(const std::optional<std::string>& body) {
    if (body) dialUnreachable_ = false;
    // A null body leaves dialUnreachable_ as it was but clears dialRunning_.
    dialRunning_ = contains(body, "running");
    // The user closed the app: its connection is gone with it, and a new one must say
    // "connected" again before anything is sent.
    if (contains(body, "stopped") && !isZUZ_ && !dlnaUuid()) setIsActiveFireTVDevice(false);
}

std::optional<bool> FireTVDevice::isConnected() const {
    // Only a transport failure of the installed check gives a definite false; otherwise the state
    // is left unknown.
    if (dialUnreachable_) return false;
    return std::nullopt;
}

bool FireTVDevice::appIntroducedOverOpenConnection() const {
    // True only for a DIAL-built device whose app connected to our server itself, as opposed to
    // through a renderer record or the relay.
    return !isZUZ_ && !dlnaUuid() && appConnected();
}

bool FireTVDevice::appConnected() const {
    if (!isActiveFireTVDevice()) return false;
    // A relay-built device hears of its app through the relay.
    if (isZUZ_) return true;
    // Otherwise the app counts as connected only while our server holds a connection from
    // receiverAppHost().
    const auto server = appServer();
    return server && server->isConnectedTo(receiverAppHost());
}

void FireTVDevice::isFireTVAppInstalledThroughDial(BoolCompletion done) {
    const auto resource = applicationResource();
    if (!resource) {
        OVLLogMessage(this, "Error : appUrl is 'NIL' to check isFireTVAppInstalledThroughDial");
        // Without an application URL, a device known through a renderer record counts as installed
        // and any other counts as not.
        const bool viaRenderer = dlnaUuid().has_value();
        OVLLogMessage(this, viaRenderer ? "_dlnaUuid Exists"
                                        : "Control will not come here for MAC case only in iOS case it might come.");
        loop().post([done = std::move(done), viaRenderer] {
            if (done) done(viaRenderer);
        });
        return;
    }
    OVLLogMessage(this, fmt::format("isFireTVAppInstalledThroughDial appLaunchUrl :[{}]", *resource));
    platform::HttpRequest request;
    request.url = *resource;
    request.timeout = kDialTimeout;
    request.maxResponseBytes = 64 * 1024;
    if (!env_.http || !platform::pinToURLAddress(request)) {
        loop().post([done = std::move(done)] {
            if (done) done(false);
        });
        return;
    }
    env_.http->send(std::move(request), [weak = weak_from_this(), done = std::move(done)](platform::HttpResponse r) {
        auto self = weak.lock();
        if (!self) return;
        self->loop().post([self, done, r = std::move(r)] {
            const std::string body = r.bodyText();
            OVLLogMessage(self.get(), fmt::format("isFireTVAppInstalledThroughDial response code :[{}]", r.status));
            OVLLogMessage(self.get(), fmt::format("isFireTVAppInstalledThroughDial getResult: {}", body));
            // Starts true, so the app counts as installed only with a successful, non-empty answer
            // that has no "Error 404" and no 404 status.
            bool installed = true;
            // Set on every answer, so isConnected() reports false after a transport failure and
            // stops doing so after a later answer.
            self->dialUnreachable_ = !r.transportOk();
            if (!r.transportOk()) {
                OVLLogMessage(self.get(), fmt::format("ERROR: Failed http GET request with error: {}", r.error));
                // A transport failure tells the delegate the device is gone and sets the
                // kAliasFireTVKey default to false.
                if (auto delegate = self->delegate_.lock()) delegate->FireTVDeviceRemoved(self);
                if (self->env_.setUserDefaultBool) self->env_.setUserDefaultBool(kAliasFireTVKey, false);
                installed = false;
            } else if (body.find("Error 404") != std::string::npos || r.status == 404) {
                // The TV's DIAL server answers an unknown application with 404 and any body.
                self->resetBackToBaseDeviceState();
                installed = false;
            } else if (!r.isSuccess() || body.empty()) {
                // Nothing that says the app is there.
                installed = false;
            } else {
                OVLLogMessage(self.get(), "FireTV receiver App Installed");
            }
            if (done) done(installed);
        });
    });
}

bool FireTVDevice::isNativePlayerInstalled(BoolCompletion completion) {
    isFireTVAppInstalledThroughDial(std::move(completion));
    return true;
}

std::optional<bool> FireTVDevice::isNativePlayerReady() const {
    // Not ready while the app is unreachable; if it is reachable but DIAL has not said running,
    // the kAliasFireTVKey default is set true and the answer is false.
    if (!appReachable()) return false;
    if (dialRunning_) return true;
    if (env_.setUserDefaultBool) env_.setUserDefaultBool(kAliasFireTVKey, true);
    return false;
}

bool FireTVDevice::launchNativePlayerIfRequired(BoolCompletion completion) {
    // Returns true at once; the result arrives through the completion, after at most
    // kLaunchServerRetries waits for the server.
    launchOnceServerRuns(std::move(completion), kLaunchServerRetries);
    return true;
}

void FireTVDevice::launchOnceServerRuns(BoolCompletion completion, int retriesLeft) {
    // The app looks our server up when it starts, so it is published before the launch; the
    // server is made at the first ask and may not run yet.
    const auto server = appServer();
    // A server that exists but has not started is polled every kServerRetryDelay; with no retries
    // left, or with no server at all, the launch goes ahead.
    if (server && !server->started() && retriesLeft > 0) {
        OVLLogMessage(this, "WSserver not started Retry after half second to see whether wsserver has started");
        loop().scheduleAfter(kServerRetryDelay, [weak = weak_from_this(), completion, retriesLeft] {
            if (auto self = weak.lock()) self->launchOnceServerRuns(completion, retriesLeft - 1);
        });
        return;
    }
    // The launch waits for the directory's answer; a server that does not run yet publishes
    // when it starts.
    auto launch = [weak = weak_from_this(), completion = std::move(completion)] {
        if (auto self = weak.lock()) self->launchAndAwaitReadiness(completion);
    };
    // With no running server, startWSServer arms socketServerReady_ to publish once the server
    // starts, and the launch goes ahead without waiting for that.
    if (!serverStarted()) {
        startWSServer();
        launch();
        return;
    }
    // Disarming the ready callback keeps a later socketServerReady() from publishing a second time
    // after the publish below.
    socketServerReady_ = nullptr;
    // The launch runs from publishSenderInfo's callback, which is called after a failed publish as
    // well as a successful one.
    publishSenderInfo(std::move(launch));
}

void FireTVDevice::launchAndAwaitReadiness(BoolCompletion completion) {
    launchFireTVApp([weak = weak_from_this(), completion = std::move(completion)](bool launched) {
        auto self = weak.lock();
        if (!self) return;
        if (!launched) {
            // When no launch was sent, the completion still reports whether the app is already
            // reachable.
            if (completion) completion(self->appReachable());
            return;
        }
        if (self->isNativePlayerReady().value_or(false)) {
            if (completion) completion(true);
            return;
        }
        OVLLogMessage(self.get(), "Player not is ready yet, please wait....");
        // An earlier wait is cancelled and its completion told false, so at most one completion
        // waits for readiness at a time.
        self->readinessTimer_.cancel();
        if (self->readinessCompletion_) self->readinessCompletion_(false);
        self->readinessCompletion_ = completion;
        self->readinessTicks_ = 0;
        self->store(self->progress_, 0.0);
        // The timer holds the device weakly, so a device that is gone stops ticking.
        self->readinessTimer_ = self->loop().scheduleRepeating(kReadinessTick, [weak] {
            if (auto device = weak.lock()) device->readinessTick();
        });
    });
}

void FireTVDevice::readinessTick() {
    if (!readinessCompletion_) return;
    ++readinessTicks_;
    // Tick n stores n / kReadinessTicks, so progress reaches 1.0 at the timeout.
    store(progress_, double(readinessTicks_) / kReadinessTicks);
    // Success is tested before the timeout, so the last tick can still succeed.
    if (appReachable() && dialRunning_) {
        finishReadiness(true);
        return;
    }
    if (readinessTicks_ >= kReadinessTicks) {
        finishReadiness(false);
        return;
    }
    // Readiness needs the app reachable and a DIAL "running"; one check at a time.
    if (appReachable() && !runningCheckInFlight_) {
        // The flag stops a slow DIAL answer from stacking requests across ticks; the answer only
        // updates dialRunning_, which a later tick reads.
        runningCheckInFlight_ = true;
        isFireTVAppRunningThroughDial([weak = weak_from_this()](bool) {
            if (auto self = weak.lock()) self->runningCheckInFlight_ = false;
        });
    }
}

void FireTVDevice::finishReadiness(bool ready) {
    readinessTimer_.cancel();
    // The completion is moved out before it is called, so a completion that starts a new wait is
    // not cleared afterward.
    auto completion = std::move(readinessCompletion_);
    readinessCompletion_ = nullptr;
    if (completion) completion(ready);
}

// env_.server is optional and may return null; every caller tests the result.
std::shared_ptr<WSServer> FireTVDevice::appServer() const { return env_.server ? env_.server() : nullptr; }

bool FireTVDevice::serverStarted() const {
    const auto server = appServer();
    return server && server->started();
}

bool FireTVDevice::sendAppInformationUpdate(const platform::ValueDictionary& information) {
    const auto server = appServer();
    // Sends only over an established connection; the message is the given dictionary with
    // instruction set to UPDATE.
    if (!server || !server->connectionEstablished()) {
        OVLLogMessage(this, "FireTVDevice :: sendAppInformationUpdate No Web Server connection!!");
        return false;
    }
    auto update = information;
    update.set("instruction", "UPDATE");
    auto text = ReceiverAppMessages::toJSon(update);
    if (!text) return false;
    return server->send(receiverAppHost(), *text);
}

bool FireTVDevice::startWSServer() {
    socketServerReady_ = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->publishSenderInfo();
    };
    // If the server already runs, the callback is taken out and run at once; otherwise it waits
    // for socketServerReady().
    if (serverStarted()) std::exchange(socketServerReady_, nullptr)();
    return true;
}

void FireTVDevice::socketServerReady() {
    // The callback is copied, not taken, so it stays armed and each ready signal publishes again.
    if (auto ready = socketServerReady_) ready();
}

void FireTVDevice::publishSenderInfo(std::function<void()> then) {
    const std::string address = ipAddress();
    if (address == kNoIP) {
        OVLLogMessage(this, "FireTVDevice : Its Fling device!!!! Cannot publish websocket details");
        if (then) then();
        return;
    }
    auto base = boost::urls::parse_uri(env_.senderDirectoryURL);
    const auto server = appServer();
    if (env_.senderDirectoryURL.empty() || !base || !server || !env_.http) {
        OVLLogMessage(this, "FireTVDevice : no lookup service to publish websocket details to");
        // then is called on every path, so a launch waiting on it goes ahead even when nothing is
        // published.
        if (then) then();
        return;
    }
    boost::urls::url write(*base);
    std::string path(write.path());
    // Exactly one slash comes before "write": ".../dir" and ".../dir/" both become
    // ".../dir/write".
    if (path.empty() || path.back() != '/') path += '/';
    write.set_path(path + "write");
    write.params().clear();
    // Any query on the base URL is dropped; uuid joins the TV's address and env_.fireTVID with an
    // underscore, and ip and port name our server.
    write.params().append({"uuid", address + "_" + env_.fireTVID});
    write.params().append({"ip", server->ipadress()});
    write.params().append({"port", std::to_string(server->port())});
    OVLLogMessage(this, fmt::format("FireTVDevice : publish url : {}", std::string(write.buffer())));
    // Sent through dialRequest, so it is pinned to the directory URL's address and its answer
    // arrives on the loop.
    dialRequest("GET", std::string(write.buffer()), [this, then = std::move(then)](std::optional<std::string> body) {
        OVLLogMessage(this, fmt::format("FireTVDevice : publishSenderInfo  result {} ", body.value_or("(null)").substr(0, 256)));
        // An answer without "OK", or no answer at all, is only logged.
        if (!contains(body, "OK")) OVLLogMessage(this, "FireTVDevice : No Internet!!!! Cannot publish websocket details");
        if (then) then();
    });
}

void FireTVDevice::processMessage(const platform::ValueDictionary& message) {
    // A status message is forwarded as playback progress and still checked below for "connected".
    if (message.contains("status")) {
        // The app's playback state goes to the facade as every receiver app's does.
        env_.center->post(OVLWSMediaPlaybackProgressNotification, shared_from_this(), message);
    }
    if (message["msg"].stringValue() != "connected") return;
    OVLLogMessage(this, "firetv device connected via websocket");
    setIsActive(true);
    setIsActiveFireTVDevice(true);
    // The registry call is posted to the loop and holds the device weakly.
    loop().post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->env_.registry) self->env_.registry->addMediaRenderer(self);
    });
    // A PLAY stored before the app connected goes out now; clearing it makes any scheduled
    // tryPendingPlay retry find nothing to send.
    if (auto play = std::exchange(pendingPlay_, std::nullopt)) sendPlay(*play);
}

void FireTVDevice::playMedia(const std::string& url, const std::optional<std::string>& contentType) {
    (void)contentType;  // the app's PLAY carries none
    OVLLogMessage(this, fmt::format("playMedia with url {}", url));
    pendingPlay_ = url;
    // Each play bumps playGeneration_, so retries scheduled for an earlier play stop at their
    // first check.
    tryPendingPlay(++playGeneration_, true);
}

// PLAY goes out once our server runs and the app is connected to it; a later play replaces
// a waiting one.
void FireTVDevice::tryPendingPlay(uint64_t generation, bool first) {
    if (generation != playGeneration_ || !pendingPlay_) return;
    const auto server = appServer();
    // With no running server, or, for a device not built from the relay, no connection from the
    // app yet, another try is scheduled; otherwise PLAY goes out now.
    if (!server || !server->started()) {
        OVLLogMessage(this, "WSserver not started Retry after half second to see whether wsserver has started");
    } else if (!isZUZ_ && !server->isConnectedTo(receiverAppHost())) {
        if (first) OVLLogMessage(this, "FireTVDevice : the app has not connected yet; PLAY waits for it");
    } else {
        sendPlay(*pendingPlay_);
        return;
    }
    // Tries repeat every kServerRetryDelay until PLAY is sent or a newer play replaces it.
    loop().scheduleAfter(kServerRetryDelay, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->tryPendingPlay(generation, false);
    });
}

void FireTVDevice::sendPlay(std::string url) {
    // Clearing first means a URL handled here is not sent again by a pending retry.
    pendingPlay_.reset();
    const auto server = appServer();
    if (!server) return;
    // If the JSON conversion fails, nothing is sent.
    if (auto text = ReceiverAppMessages::toJSon({{"command", "PLAY"}, {"uri", url}}))
        server->send(receiverAppHost(), *text);
}

void FireTVDevice::sendZUZDeviceConnectRequest(const std::shared_ptr<ZUZDevice>& relayDevice) {
    if (!relayDevice) return;
    const auto server = appServer();
    if (!server || !server->started()) {
        OVLLogMessage(this, "WSserver not started Retry after half second to see whether wsserver has started");
        // The retry holds both devices weakly and stops once either one is gone.
        loop().scheduleAfter(kServerRetryDelay, [weak = weak_from_this(), relay = std::weak_ptr<ZUZDevice>(relayDevice)] {
            auto self = weak.lock();
            auto relayDevice = relay.lock();
            if (self && relayDevice) self->sendZUZDeviceConnectRequest(relayDevice);
        });
        return;
    }
    const std::string content =
        nlohmann::json{{"ip", server->ipadress()}, {"port", std::to_string(server->port())}}.dump();
    OVLLogMessage(this, "sending FTV ZUZ connect req");
    // Reaches the app through the relay's delegate, with our server's ip and port as a JSON string
    // and sequence number 0; without a delegate, nothing is sent.
    if (auto delegate = relayDevice->delegate().lock())
        delegate->sendMesageDict({{"action", "send"},
                                  {"peer", relayDevice->remoteID()},
                                  {"content", content},
                                  {"contenttype", "CONNECTSOCKET"},
                                  {"sequencenumber", 0}});
}

}  // namespace orv
