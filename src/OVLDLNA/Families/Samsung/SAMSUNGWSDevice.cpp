/*
 * Models a Samsung TV that plays either over DLNA or through a receiver app reached over a
 * WebSocket server, and switches its uuid, alias and kind between the two paths. It checks,
 * launches and installs the app through the TV's REST endpoints, each call going through request,
 * which races the HTTP answer against a timer on the device loop. Once connected, commands go to
 * the app as JSON over the WebSocket server, and replies come back through processMessage, which
 * updates the playback state and notifies observers. setIsActiveWSDevice and setPlaybackURL unset
 * the current device when the path changes. Destruction cancels pending timers and drops stored
 * callbacks.
 */
#include "OVLDLNA/Families/Samsung/SAMSUNGWSDevice.h"

#include <stdexcept>

#include <boost/url.hpp>
#include <fmt/format.h>
#include <stdexcept>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/Samsung/WSDeviceDelegate.h"
#include "OVLDLNA/Server/WSServer.h"
#include "platform/NetworkFacts.h"
#include "platform/PeerInput.h"

namespace orv {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Works byte by byte through unsigned char, so negative char values never reach toupper.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// File URLs and the software encoder's mirroring URL always play over DLNA.
bool isForcedDLNA(const std::optional<std::string>& url) {
    if (!url) return false;
    return url->rfind("file:", 0) == 0 || contains(*url, "noHWEncoder=true");
}

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

// connectAppAsync compares errors against this text to tell this request's own time-out from other
// failures.
constexpr char kTimedOut[] = "The request timed out.";

}  // namespace

std::shared_ptr<SAMSUNGWSDevice> SAMSUNGWSDevice::initWithDevice(const OVLRendererDevice& device,
                                                                 std::weak_ptr<WSDeviceDelegate> delegate,
                                                                 Services services) {
    // Built with new because the constructor is private; the constructor throws if the
    // notification centre or the main loop is missing.
    std::shared_ptr<SAMSUNGWSDevice> d(new SAMSUNGWSDevice(std::move(delegate), std::move(services)));
    d->setHost(device.host());
    // The own uuid starts as the TV's host and the DLNA uuid as the record's uuid; uuid() later
    // picks between them.
    d->ownUUID_ = device.host().value_or("");
    d->DLNAuuid_ = device.uuid().value_or("");
    d->setManufacturer(device.manufacturer());
    d->setModelNumber(device.modelNumber());
    d->setModelName(device.modelName());
    d->setFriendlyName(device.friendlyName());
    d->setProductCap(device.productCap());
    d->setLocation(device.location());
    d->setHost(device.host());
    d->setMaxDLNAURLLength(device.maxDLNAURLLength());
    if (auto& info = d->services_.receiverAppInfo) {
        // Published from the pipeline's threads; the device works on its loop.
        d->appInfoSubscription_ = info->subscribe(
            [weak = std::weak_ptr<SAMSUNGWSDevice>(d), loop = &d->loop()](const ReceiverAppInfo&) {
                // Only a weak device pointer goes into the loop task, so a change published after
                // the device is gone does nothing.
                loop->post([weak] {
                    if (auto device = weak.lock()) device->receiverAppInfoDidChange();
                });
            });
    }
    return d;
}

std::shared_ptr<WSServer> SAMSUNGWSDevice::appServer() const {
    // The server is asked for each time rather than kept, so a replaced server is picked up; there
    // is none when no provider is set.
    return services_.server ? services_.server() : nullptr;
}

ReceiverAppInfo SAMSUNGWSDevice::receiverAppInfo() const {
    // Without an info source, a default-constructed ReceiverAppInfo is used.
    return services_.receiverAppInfo ? services_.receiverAppInfo->get() : ReceiverAppInfo();
}

void SAMSUNGWSDevice::receiverAppInfoDidChange() {
    // App details are resent only while the app state is Connected and the server still has a
    // socket to this TV.
    if (nativeAppState_ != SamsungNativeAppState::Connected) return;
    const auto server = appServer();
    if (!server || !server->isConnectedTo(ipAddress())) return;
    sendInitialAppDetails();
}

SAMSUNGWSDevice::SAMSUNGWSDevice(std::weak_ptr<WSDeviceDelegate> delegate, Services services)
    : delegate_(std::move(delegate)), services_(std::move(services)) {
    if (!services_.center) throw std::invalid_argument("SAMSUNGWSDevice: no notification centre");
    if (!services_.mainLoop) throw std::invalid_argument("SAMSUNGWSDevice needs Services::mainLoop");
    // Replies from the HTTP client are posted through this owner's target, which is built on the
    // main loop (see request).
    answers_ = platform::LoopTargetOwner(*services_.mainLoop);
    // Starts as a plain UPnP renderer; the mrType override reports ReceiverApp only on the native
    // path.
    setMrType(OVLRendererKind::UPnPRenderer);
}

// Cancels timers and drops stored callbacks, so none of them runs for a destroyed device.
SAMSUNGWSDevice::~SAMSUNGWSDevice() { cancelPendingWork(); }

platform::RunLoop& SAMSUNGWSDevice::loop() const {
    return *services_.mainLoop;
}

// ---- identity ----

std::string SAMSUNGWSDevice::ownUUID() const { return locked(ownUUID_); }
void SAMSUNGWSDevice::setOwnUUID(std::string uuid) { store(ownUUID_, std::move(uuid)); }
std::string SAMSUNGWSDevice::DLNAuuid() const { return locked(DLNAuuid_); }
void SAMSUNGWSDevice::setDLNAuuid(std::string uuid) { store(DLNAuuid_, std::move(uuid)); }
std::optional<std::string> SAMSUNGWSDevice::appID() const { return locked(appID_); }
std::optional<std::string> SAMSUNGWSDevice::playbackURL() const { return locked(pURL_); }

// The native path needs an active app and a playback URL that is not forced to DLNA; a missing URL
// counts as not forced.
bool SAMSUNGWSDevice::onNativePath() const { return isActiveWSDevice() && !isForcedDLNA(playbackURL()); }

std::optional<std::string> SAMSUNGWSDevice::alias() const {
    // An own uuid containing "_zuz" always gets the manual alias, whatever the path.
    if (contains(ownUUID(), "_zuz")) return std::string("SamsungTVNative_Manual");
    return std::string(onNativePath() ? "SamsungTVNative" : "SamsungTV");
}

OVLRendererKind SAMSUNGWSDevice::mrType() const {
    // ReceiverApp also needs a playback URL; e.g. an active app with no URL set still reports
    // UPnPRenderer.
    return onNativePath() && playbackURL() ? OVLRendererKind::ReceiverApp : OVLRendererKind::UPnPRenderer;
}

std::optional<std::string> SAMSUNGWSDevice::uuid() const {
    const std::string own = ownUUID();
    // On the native path, or with a "_zuz" own uuid, the TV is known by its own uuid (initially
    // its host); otherwise it is known by its DLNA uuid, so one TV shows a different uuid on each
    // path.
    if (contains(own, "_zuz") || onNativePath()) return own;
    return DLNAuuid();
}

platform::ValueDictionary SAMSUNGWSDevice::descriptionDict() const {
    platform::ValueDictionary d;
    d.set("url", nullToString(host()));
    d.set("isActiveWSDevice", isActiveWSDevice() ? "yes" : "no");
    d.set("appID", nullToString(appID()));
    d.set("super", OVLRendererDevice::descriptionDict());
    return d;
}

void SAMSUNGWSDevice::initWithProperties(const platform::ValueDictionary& properties) {
    if (const auto* root = properties["root"].dictionary()) OVLRendererDevice::initWithProperties(*root);
    // Any value other than "yes", including a missing one, reads as inactive.
    isActiveWSDevice_ = properties["isActiveWSDevice"].stringValue() == "yes";
    const auto& id = properties["appID"];
    // A non-string appID clears the stored id.
    store(appID_, id.isString() ? nilOrString(*id.string()) : std::nullopt);
}

bool SAMSUNGWSDevice::isThisTVCurrent() const {
    auto current = services_.registry ? services_.registry->currentDevice() : nullptr;
    // Compared by host, so a current-device record for the same TV counts even when it is another
    // object.
    return current && current->host() == host();
}

void SAMSUNGWSDevice::setIsActiveWSDevice(bool active) {
    // A change of active flag changes uuid and kind, so if this TV is the current device it is
    // unset before the flag changes.
    if (active != isActiveWSDevice() && isThisTVCurrent()) services_.registry->unsetCurrentDevice(true);
    isActiveWSDevice_ = active;
}

std::optional<bool> SAMSUNGWSDevice::setPlaybackURL(const std::optional<std::string>& url) {
    const bool differs = isForcedDLNA(playbackURL()) != isForcedDLNA(url);
    if (differs && isThisTVCurrent()) services_.registry->unsetCurrentDevice(true);
    store(pURL_, url);
    if (differs && services_.registry) {
        // Files this device with the registry again so it sees the new uuid and kind; postAndWait
        // runs this on the main loop and blocks until it has run.
        auto file = [registry = services_.registry, self = shared_from_this()] { registry->addMediaRenderer(self); };
        if (services_.mainLoop) services_.mainLoop->postAndWait(file);
        else file();
    }
    // Always answers true.
    return true;
}

bool SAMSUNGWSDevice::supportsNativePlayer() const {
    {
        std::lock_guard lock(mutex_);
        pURL_.reset();
    }
    return supportNativePlayer_.load();
}

// ---- player operations ----

bool SAMSUNGWSDevice::isNativePlayerInstalled(BoolCompletion completion) {
    // Returns true at once; the completion later gets isReceiverAppFound as the check left it, and
    // is never called if the device is gone first.
    checkWhetherAppInstalledInDevice([weak = weak_from_this(), completion = std::move(completion)] {
        auto self = weak.lock();
        if (self && completion) completion(self->isReceiverAppFound());
    });
    return true;
}

bool SAMSUNGWSDevice::requestNativePlayerInstallation() {
    // Starts the install polling; the outcome arrives through the delegate and notifications, not
    // through the return value.
    checkDeviceStateAfterInstallCommand();
    return true;
}

bool SAMSUNGWSDevice::launchNativePlayerIfRequired(BoolCompletion completion) {
    connectAppAsync(std::move(completion));
    return true;
}

bool SAMSUNGWSDevice::doesNativePlayerSupportAds(BoolCompletion completion) {
    // Answers synchronously with isActive().
    if (completion) completion(isActive());
    return true;
}

bool SAMSUNGWSDevice::isSamsungNativeAppInstalledOnTV() const {
    OVLLogMessage(this, fmt::format("isSamsungNativeAppInstalledOnTV : self.isReceiverAppFound {}",
                                    yesNo(isReceiverAppFound())));
    return isReceiverAppFound();
}

bool SAMSUNGWSDevice::sendAppInformationUpdate(const platform::ValueDictionary& information) {
    sendInstruction(ReceiverAppMessages::update(information));
    return true;
}

// ---- sending ----

void SAMSUNGWSDevice::sendInstruction(const platform::ValueDictionary& instruction) {
    const auto server = appServer();
    // Dropped while the app of this TV has no connection: its next status is the only answer.
    if (!server || !server->isConnectedTo(ipAddress())) return;
    // An instruction that fails to serialize is dropped without notice.
    if (auto text = ReceiverAppMessages::toJSon(instruction)) server->send(ipAddress(), *text);
}

void SAMSUNGWSDevice::play() { sendInstruction(ReceiverAppMessages::play()); }

void SAMSUNGWSDevice::pauseMedia() {
    // Works as a toggle: a paused player is sent play, and any other state is sent pause.
    sendInstruction(playbackState() == ReceiverPlaybackState::Paused ? ReceiverAppMessages::play()
                                                                     : ReceiverAppMessages::pause());
}

void SAMSUNGWSDevice::seekMedia(uint64_t seconds) { sendInstruction(ReceiverAppMessages::seek(seconds)); }
void SAMSUNGWSDevice::stopMedia() { sendInstruction(ReceiverAppMessages::stop()); }
// Only logs; no position request goes to the app.
void SAMSUNGWSDevice::getPosition() { OVLLogMessage(this, "getPosition"); }

void SAMSUNGWSDevice::postNotification(const std::string& name, platform::ValueDictionary userInfo) {
    // The device itself is the notification's object, so observers can tell TVs apart.
    services_.center->post(name, shared_from_this(), std::move(userInfo));
}

void SAMSUNGWSDevice::postUnauthorized(int code) {
    const auto name = friendlyName();
    // A missing or empty friendly name is replaced with a fixed message in the notification.
    postNotification(RendererUnauthorizedDeviceNotification,
                     {{"ErrorCode", code},
                      {"DeviceFriendlyName", name && !name->empty() ? *name
                                                                   : std::string("Denied the permission on your TV by mistake!")},
                      {"DeviceProductCap", productCap().value_or("")}});
}

// ---- REST ----

std::string SAMSUNGWSDevice::appInstanceURL(const std::string& id) const {
    return fmt::format("http://{}:{}/api/v2/applications/{}", ipAddress(), services_.tvPort, id);
}

bool SAMSUNGWSDevice::refusesTarget(const std::string& url) const {
    // A relay player's twin knows no address of its own: never ask this machine in its place.
    if (!contains(ownUUID(), "_zuz")) return false;
    // Only URLs whose host is this TV's address are checked; a URL that does not parse, or that
    // names another host, is allowed.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->host_address() != ipAddress()) return false;
    // Refused when the TV's address is one of this machine's own or otherwise unusable; with no
    // address provider the own-address list is empty.
    return platform::isOwnOrUnusableAddress(ipAddress(),
                                            services_.ownAddresses ? services_.ownAddresses() : std::vector<std::string>{});
}

void SAMSUNGWSDevice::request(platform::HttpRequest request, std::chrono::milliseconds timeout,
                              std::function<void(const platform::HttpResponse&)> completion) {
    // Whichever comes first, the answer or the time-out, is the one that counts.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The completion is shared between the timer path and the reply paths; the exchange on `done`
    // lets only the first one through.
    auto finish = std::make_shared<std::function<void(const platform::HttpResponse&)>>(std::move(completion));
    // The timer fires on the device loop and delivers a TimedOut response whose error is
    // kTimedOut.
    auto timer = loop().scheduleAfter(timeout, [done, finish] {
        if (done->exchange(true)) return;
        platform::HttpResponse timedOut;
        timedOut.error = kTimedOut;
        timedOut.failure = platform::HttpResponse::Failure::TimedOut;
        (*finish)(timedOut);
    });
    // Drops handles that no longer report valid before storing the new one, so the list does not
    // grow with every request; cancelPendingWork cancels whatever remains.
    std::erase_if(requestTimers_, [](const platform::TimerHandle& t) { return !t.isValid(); });
    requestTimers_.push_back(timer);
    // The transport's own time-out is one second longer, so the timer normally answers first; e.g.
    // a 5 s timer gives a 6 s transport limit.
    request.timeout = timeout + std::chrono::seconds(1);
    request.followRedirects = false;
    // Bodies are capped at 1 MiB (1 << 20 bytes) and redirects are not followed.
    request.maxResponseBytes = 1u << 20;
    // With no HTTP client, only the timer answers, later, with a time-out.
    if (!services_.http) return;
    if (refusesTarget(request.url)) {
        OVLLogMessage(this, fmt::format("Not asking {} on a relay player's behalf", ipAddress()));
        // The refusal is posted rather than called directly, so the completion never runs inside
        // the caller, and it still races the timer.
        loop().post([done, finish, timer] {
            if (done->exchange(true)) return;
            timer.cancel();
            platform::HttpResponse refused;
            refused.error = "refused: no usable address";
            refused.failure = platform::HttpResponse::Failure::Other;
            (*finish)(refused);
        });
        return;
    }
    // The client's answer is posted back through answers_' target before `done` is checked, so the
    // reply path and the timer settle the race on the loop side.
    services_.http->send(std::move(request), [done, finish, timer, target = answers_.target()](platform::HttpResponse response) {
        target->post([done, finish, timer, response = std::move(response)] {
            if (done->exchange(true)) return;
            timer.cancel();
            (*finish)(response);
        });
    });
}

void SAMSUNGWSDevice::checkWhetherAppInstalledInDevice(std::function<void()> completion) {
    OVLLogMessage(this, "checkWhetherAppInstalledInDevice called");
    platform::HttpRequest get;
    get.url = appInstanceURL(services_.appId);
    get.headers = {{"Content-Type", "application/json"}, {"charset", "UTF-8"}};
    request(std::move(get), kInstallCheckTimeout,
            [weak = weak_from_this(), completion = std::move(completion)](const platform::HttpResponse& r) {
                auto self = weak.lock();
                if (!self) return;
                // Marked as checked whatever the outcome, failures included.
                self->isNativeAppInstallOnDeviceChecked_ = true;
                if (!r.transportOk()) {
                    OVLLogMessage(self.get(), fmt::format("Failed to get receiver app installation status with error: {}",
                                                          r.error));
                } else if (r.status == 0) {
                    OVLLogMessage(self.get(), "checkWhetherAppInstalledInDevice: downloaded data = nil");
                } else {
                    OVLLogMessage(self.get(), fmt::format("checkWhetherAppInstalledInDevice Response code: {} ", r.status));
                    // 401 means the connection was denied on the TV; the connection flag is
                    // cleared and an unauthorized notification is posted.
                    if (r.status == 401) {
                        self->isConnectionAllowOnTV_ = false;
                        self->postUnauthorized(401);
                        OVLLogMessage(self.get(), fmt::format("Received 401 Unauthorized!! User denied/closed the "
                                                              "connection on Device [{}]",
                                                              self->friendlyName().value_or("")));
                    } else {
                        const std::string body = platform::validUTF8(r.bodyText());
                        OVLLogMessage(self.get(), fmt::format("checkWhetherAppInstalledInDevice : downloaded {} bytes",
                                                              r.body.size()));
                        self->isConnectionAllowOnTV_ = true;
                        // Counts as installed when the configured app id appears anywhere in the
                        // reply body as a substring.
                        if (contains(body, self->services_.appId)) {
                            OVLLogMessage(self.get(), "Our App is Installed, Not yet launched");
                            self->isReceiverAppFound_ = true;
                            self->nativeAppState_ = SamsungNativeAppState::Installed;
                            if (auto delegate = self->delegateLocked()) delegate->WSDeviceDidBecomeActive(self);
                        } else {
                            OVLLogMessage(self.get(), "Our App NOT installed");
                            self->isReceiverAppFound_ = false;
                            self->nativeAppState_ = SamsungNativeAppState::NotInstalled;
                        }
                    }
                }
                // Runs on every outcome, failures included, as long as the device still exists.
                if (completion) completion();
            });
}

void SAMSUNGWSDevice::setReceiverAppInstallStatusCB(BoolCompletion callback) {
    receiverAppInstallStatusCB_ = std::move(callback);
}

void SAMSUNGWSDevice::checkReceiverAppInstalledOrNot() {
    checkWhetherAppInstalledInDevice([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Installed needs both a state other than NotInstalled and the found flag; after a failed
        // check, the values from before still decide.
        const bool installed = self->nativeAppState() != SamsungNativeAppState::NotInstalled && self->isReceiverAppFound();
        if (installed) {
            OVLLogMessage(self.get(), "checkReceiverAppInstalledOrNot : Samsung TV Native receiver App is already installed");
            if (auto delegate = self->delegateLocked()) delegate->WSDeviceDidBecomeActive(self);
        } else {
            OVLLogMessage(self.get(), "checkReceiverAppInstalledOrNot : Samsung TV Native receiver App is NOT installed");
        }
        // The status callback is taken out before it is called, so it fires at most once for each
        // setReceiverAppInstallStatusCB.
        if (auto callback = std::exchange(self->receiverAppInstallStatusCB_, nullptr)) callback(installed);
    });
}

void SAMSUNGWSDevice::checkDeviceStateAfterInstallCommand() {
    // Cancels any pending poll, so only one polling chain runs at a time.
    pollTimer_.cancel();
    checkWhetherAppInstalledInDevice([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Any state other than NotInstalled ends the polling, including a state left from an
        // earlier check when this request failed.
        if (self->nativeAppState() != SamsungNativeAppState::NotInstalled) {
            OVLLogMessage(self.get(), "WSF : Samsung TV Native receiver App is installed");
            if (auto delegate = self->delegateLocked()) delegate->WSDeviceDidBecomeActive(self);
            if (self->isCurrentDevice()) {
                self->services_.center->post(OVLDeviceStateNotification);
            }
            return;
        }
        // Opens the store page once per polling round; isInstallPageLaunched_ keeps later polls
        // from opening it again.
        if (!self->isInstallPageLaunched()) self->launchAppStoreInstallPage();
        // Polling continues only for app ids containing "Orvanelle"; other ids stop after one
        // check.
        if (!contains(self->services_.appId, "Orvanelle")) return;
        // More than kMaxInstallPolls rounds resets both counters and stops; e.g. if it were 3,
        // checks seeing 0, 1, 2 and 3 reschedule, and the fifth check, seeing 4, resets and stops.
        if (self->installationPollingFlag() > kMaxInstallPolls) {
            OVLLogMessage(self.get(), "WSF : Resetting installationPollingFlag and isInstallPageLaunched");
            self->installationPollingFlag_ = 0;
            self->isInstallPageLaunched_ = false;
            return;
        }
        ++self->installationPollingFlag_;
        // Each round schedules a fresh check after kInstallPollInterval that holds only a weak
        // pointer; pollTimer_ keeps it so that it can be cancelled.
        self->pollTimer_ = self->loop().scheduleAfter(kInstallPollInterval, [weak] {
            if (auto again = weak.lock()) again->checkDeviceStateAfterInstallCommand();
        });
    });
}

void SAMSUNGWSDevice::launchAppStoreInstallPage() {
    OVLLogMessage(this, "launchAppStoreInstallPage");
    // Marked at once, so that a poll in the meantime does not open the page again.
    if (contains(services_.appId, "Orvanelle")) isInstallPageLaunched_ = true;
    platform::HttpRequest put;
    put.method = "PUT";
    // The PUT opens the appIdWAS application rather than the receiver app, and its result is only
    // logged.
    put.url = appInstanceURL(services_.appIdWAS);
    request(std::move(put), kRequestTimeout, [weak = weak_from_this()](const platform::HttpResponse& r) {
        auto self = weak.lock();
        if (!self) return;
        OVLLogMessage(self.get(), fmt::format("launchAppStoreInstallPage result : {}",
                                              r.transportOk() ? platform::validUTF8(r.bodyText()) : r.error));
        // Whatever the result, playback is marked stopped and observers get a paused and then a
        // stopped progress notification.
        self->playbackState_ = ReceiverPlaybackState::Stopped;
        self->postNotification(OVLWSMediaPlaybackProgressNotification, {{"status", "paused"}});
        self->postNotification(OVLWSMediaPlaybackProgressNotification, {{"status", "stopped"}});
    });
}

void SAMSUNGWSDevice::connectAppAsync(BoolCompletion completion) {
    OVLLogMessage(this, "connectAppAsync called");
    platform::HttpRequest post;
    post.method = "POST";
    post.url = appInstanceURL(services_.appId);
    post.headers = {{"Content-Type", "application/json"}, {"charset", "UTF-8"}};
    request(std::move(post), kRequestTimeout,
            [weak = weak_from_this(), completion = std::move(completion)](const platform::HttpResponse& r) {
                auto self = weak.lock();
                if (!self) return;
                auto answer = [&completion](bool ok) {
                    if (completion) completion(ok);
                };
                OVLLogMessage(self.get(), fmt::format("connectAppAsync: Response code {}: ", r.status));
                // A transport failure is only logged here; the status checks below decide the
                // answer.
                if (!r.transportOk())
                    OVLLogMessage(self.get(), fmt::format("Failed to launch Native app with error {} error: {}",
                                                          static_cast<int>(r.failure), r.error));
                if (r.status == 0) {
                    OVLLogMessage(self.get(), "connectAppAsync: downloaded data = nil");
                    // A request time-out while the app connection is not yet allowed is reported
                    // as 408; other failures only answer false.
                    if (!self->isConnectionNativeAppAllowOnTV_ && r.error == kTimedOut) {
                        self->postUnauthorized(408);
                        OVLLogMessage(self.get(), "connectAppAsync: Timeout 408 !! The alert timed out connection!!!");
                    }
                    return answer(false);
                }
                if (r.status == 401) {
                    self->isConnectionNativeAppAllowOnTV_ = false;
                    self->postUnauthorized(401);
                    OVLLogMessage(self.get(), "connectAppAsync: Received 401 Unauthorized!! User denied/closed the connection!!!");
                    return answer(false);
                }
                const std::string body = platform::validUTF8(r.bodyText());
                OVLLogMessage(self.get(), fmt::format("connectAppAsync: downloaded {} bytes", r.body.size()));
                OVLLogMessage(self.get(), fmt::format("connectAppAsync: result : {}", body.substr(0, 1024)));
                // Any reply with a status other than 401 means the TV accepted the connection.
                self->isConnectionNativeAppAllowOnTV_ = true;
                // The TV let us in, but there is no app to launch.
                if (contains(upper(body), "NOT FOUND")) {
                    // Opens the store page so that the app can be installed, and still answers
                    // false.
                    self->launchAppStoreInstallPage();
                    return answer(false);
                }
                answer(true);
            });
}

void SAMSUNGWSDevice::publishSenderInfo(std::function<void()> then) {
    const auto server = appServer();
    // Without a directory URL or a server, publishing is skipped but `then` still runs, so the
    // launch goes on.
    if (services_.senderDirectoryURL.empty() || !server) {
        if (then) then();
        return;
    }
    auto url = boost::urls::parse_uri(services_.senderDirectoryURL);
    if (!url) {
        OVLLogMessage(this, "publishSenderInfo: the sender directory address does not parse");
        if (then) then();
        return;
    }
    boost::urls::url write(*url);
    std::string path(write.path());
    if (path.empty() || path.back() != '/') path += '/';
    write.set_path(path + "write");
    // Any existing query parameters are dropped; the TV's address is sent as uuid, along with the
    // server's ip and port.
    write.params().clear();
    write.params().append({"uuid", ipAddress()});
    write.params().append({"ip", server->ipadress()});
    write.params().append({"port", std::to_string(server->port())});
    OVLLogMessage(this, fmt::format("publish url : {}", std::string(write.buffer())));
    platform::HttpRequest get;
    get.url = std::string(write.buffer());
    request(std::move(get), kRequestTimeout, [weak = weak_from_this(), then = std::move(then)](const platform::HttpResponse& r) {
        auto self = weak.lock();
        if (!self) return;
        const std::string body = r.transportOk() ? platform::validUTF8(r.bodyText()) : std::string();
        OVLLogMessage(self.get(), fmt::format("publishSenderInfo  result {} ", body.substr(0, 256)));
        // A reply without "OK" is only logged; `then` runs either way, so the app is still
        // launched.
        if (!contains(body, "OK"))
            OVLLogMessage(self.get(), "No Internet!!!! Cannot publish websocket details so remove the device.");
        if (then) then();
    });
}

void SAMSUNGWSDevice::socketServerReady() {
    // Called through a copy, so socketServerReady_ stays set and a later ready signal publishes
    // and launches again.
    if (auto ready = socketServerReady_) ready();
}

void SAMSUNGWSDevice::launchAppWithCompletion(BoolCompletion completion) {
    // The ready step publishes the sender info and then asks the TV to launch the app without a
    // completion; the connection result arrives later through processMessage.
    socketServerReady_ = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->publishSenderInfo([weak] {
            if (auto launching = weak.lock()) launching->connectAppAsync(nullptr);
        });
    };
    // If the server is already started, the step runs now and is cleared; otherwise it waits for
    // socketServerReady.
    if (const auto server = appServer(); server && server->started()) {
        auto ready = std::exchange(socketServerReady_, nullptr);
        ready();
    }
    OVLLogMessage(this, "launchAppWithCompletion Launch App (Connect)");
    // The completion is only stored here; processMessage calls it when the app reports the None
    // status, and it stays stored afterwards.
    connectionCompletionBlock_ = std::move(completion);
    OVLLogMessage(this, fmt::format("self.nativeAppState {}", static_cast<int>(nativeAppState())));
}

void SAMSUNGWSDevice::sendInitialAppDetails() {
    sendInstruction(ReceiverAppMessages::update(receiverAppInfo().dictionary()));
}

void SAMSUNGWSDevice::playMedia(const std::string& mediaURL, const std::optional<std::string>& /*contentType*/) {
    OVLLogMessage(this, fmt::format("playMedia {}", mediaURL));
    // Any URL containing "m3u8" is sent as HLS; every other URL is sent as an MPEG transport
    // stream.
    const std::string type = contains(mediaURL, "m3u8") ? "application/vnd.apple.mpegurl" : "video/vnd.dlna.mpeg-tts";
    // Held in a shared string so that the completion can rewrite the URL.
    auto url = std::make_shared<std::string>(mediaURL);
    launchAppWithCompletion([weak = weak_from_this(), url, type](bool ok) {
        auto self = weak.lock();
        // Nothing is sent if the launch failed, if the device is gone, or if the server has no
        // socket to this TV.
        if (!self || !ok) return;
        const auto wsServer = self->appServer();
        if (!wsServer || !wsServer->isConnectedTo(self->ipAddress())) return;
        self->nativeAppState_ = SamsungNativeAppState::Connected;
        OVLLogMessage(self.get(), fmt::format("Device [{}] self.nativeAppState CONNECTED", self->ipAddress()));
        if (self->doesSupportCMAF() && contains(*url, "mirror") && self->services_.httpServerURL) {
            const std::string server = self->services_.httpServerURL();
            // If the server address does not parse, the original URL is kept.
            if (auto base = boost::urls::parse_uri(server)) {
                boost::urls::url stream(*base);
                stream.segments().push_back("spiegel");
                stream.params().clear();
                stream.params().append({"chunked", "true"});
                // The live routes answer only requests that carry the server's token.
                if (self->services_.liveStreamToken) stream.params().append({"token", self->services_.liveStreamToken()});
                *url = std::string(stream.buffer());
            }
        }
        // The app details go before the LOAD message, and LOAD takes its orientation and aspect
        // ratio from the same info.
        self->sendInitialAppDetails();
        const ReceiverAppInfo info = self->receiverAppInfo();
        auto load = ReceiverAppMessages::load(*url, type, info.orientation, info.aspectRatio);
        auto text = ReceiverAppMessages::toJSon(load);
        OVLLogMessage(self.get(), fmt::format("Sending LOAD commands {}", text.value_or("")));
        // Makes the next Ready status from the app trigger play.
        self->shouldPlayOnReady_ = true;
        if (text) self->sendInstruction(load);
    });
}

// ---- receiver replies ----

void SAMSUNGWSDevice::processMessage(const platform::ValueDictionary& message) {
    // Only keys that are present with a boolean value change these flags.
    if (auto rotation = message["rotation"].boolean()) isReceiverAppRotationEnabled_ = *rotation;
    if (auto cmaf = message["isCMAF"].boolean()) isCMAF_ = *cmaf;
    if (const auto* status = message["status"].string()) {
        // A status string with no known state leaves the playback state as it was; the message is
        // still forwarded below.
        if (auto state = ReceiverAppMessages::stateForStatus(*status)) {
            playbackState_ = *state;
            // Ready sends play while shouldPlayOnReady is set; the flag is not cleared here.
            if (*state == ReceiverPlaybackState::Ready && shouldPlayOnReady()) play();
            if (*state == ReceiverPlaybackState::None) {
                OVLLogMessage(this, "launchAppWithCompletion wsServer.connectionEstablished");
                // The None state is taken as the connection being established, so the stored
                // launch completion is called with true.
                if (auto block = connectionCompletionBlock_) block(true);
            }
        }
    }
    // Every message, known or not, is forwarded to observers as a progress notification.
    postNotification(OVLWSMediaPlaybackProgressNotification, message);
}

void SAMSUNGWSDevice::wsServerSocketClosed() {
    // Only the state changes; stored callbacks and timers are kept.
    nativeAppState_ = SamsungNativeAppState::SocketClosed;
    OVLLogMessage(this, fmt::format("Device [{}] wsServerSocketClosed self.nativeAppState NOT_CONNECTED", ipAddress()));
}

void SAMSUNGWSDevice::cancelPendingWork() {
    pollTimer_.cancel();
    // The timer list is swapped out empty before its timers are cancelled.
    for (const auto& timer : std::exchange(requestTimers_, {})) timer.cancel();
    socketServerReady_ = nullptr;
    connectionCompletionBlock_ = nullptr;
    receiverAppInstallStatusCB_ = nullptr;
}

}  // namespace orv
