/*
 * Keeps the list of Cast receivers found on the network and drives playback on one of them.
 * Announced receivers are checked against where they were found before (foundAt_), capped at
 * kMaxDevices, and their descriptions are read through one queue that limits reads overall and per
 * unknown host and keeps some slots for known receivers; described records are posted to the
 * registry on the controller's loop. Playback goes connect, add the receiver channel, launch the
 * app after kStepDelay, then load the media after another step, with a watchdog for each request.
 * listMutex_ guards the list and the read queue; mutex_ guards the connection and playback state.
 */
#include "OVLDLNA/Cast/ChromecastController.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Cast/OCDevice.h"
#include "OVLDLNA/Server/OVLHTTPConnection.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLModel/OVLPlaybackOptions.h"

namespace orv {

using platform::Value;
using platform::ValueDictionary;

namespace {

// The registry's key for a receiver, beside its name, in what the list remembers.
std::string uuidKey(const std::string& uuid) { return "uuid:" + uuid; }

}  // namespace

ChromecastController::ChromecastController() = default;

ChromecastController::ChromecastController(Options options) : options_(std::move(options)), live_(true) {}

std::shared_ptr<ChromecastController> ChromecastController::create(Options options) {
    // A controller without a centre, a gateway or a loop is never built; the caller gets
    // std::invalid_argument.
    if (!options.center) throw std::invalid_argument("ChromecastController: no notification centre");
    if (!options.gateway) throw std::invalid_argument("ChromecastController: no notifications gateway");
    if (!options.loop) throw std::invalid_argument("ChromecastController needs Options::loop");
    // The receivers' steps and the scan's callbacks run where the controller's do.
    if (!options.deviceEnvironment.loop) options.deviceEnvironment.loop = options.loop;
    if (!options.scanner.loop) options.scanner.loop = options.loop;
    std::shared_ptr<ChromecastController> controller(new ChromecastController(std::move(options)));
    // start() runs only once the shared_ptr owns the controller, because it hands out
    // shared_from_this() and weak_from_this().
    controller->start();
    return controller;
}

void ChromecastController::start() {
    chromecastScanner_ = OCDeviceScanner::create(options_.scanner);
    chromecastScanner_->addListener(shared_from_this());
    options_.gateway->RegisterObserver(shared_from_this(), OVLNetworkingWiFiAvailabilityChangedNotification);
    options_.gateway->RegisterObserver(shared_from_this(), OVLNetworkingWiFiIPAddressChangedNotification);
    // Any change of current device drops the Cast connection; the weak capture keeps the centre's
    // observer from keeping the controller alive.
    currentDeviceObserver_ = options_.center->addObserver(
        OVLCurrentDeviceChangedNotification, nullptr, [weak = weak_from_this()](const platform::Notification&) {
            if (auto self = weak.lock()) self->disconnect();
        });
}

ChromecastController::~ChromecastController() {
    // Only a live controller registered itself with the gateway, so only it unregisters.
    if (live_) options_.gateway->UnregisterObserver(this);
}

platform::RunLoop& ChromecastController::loop() const {
    assert(options_.loop);
    return *options_.loop;
}

std::shared_ptr<OVLMediaControllerWrapper> ChromecastController::registry() const {
    // Null when no registry provider was given; every caller checks for it.
    return options_.registry ? options_.registry() : nullptr;
}

std::shared_ptr<ChromecastConnection> ChromecastController::connection() const {
    std::lock_guard lock(mutex_);
    return deviceManager_;
}

void ChromecastController::setAppID(const std::string& appID) {
    std::lock_guard lock(mutex_);
    appID_ = appID;
}

std::string ChromecastController::appID() const {
    std::lock_guard lock(mutex_);
    return appID_;
}

std::optional<OCMediaStatus> ChromecastController::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

// ---- receiver list ----

void ChromecastController::scanChromecastDevices() {
    if (!live_) return;
    // While this flag is set deviceDidComeOnline accepts new records; stopping the scan clears it.
    allowNewDevices_ = true;
    chromecastScanner_->startScan();
}

void ChromecastController::stopScanningChromecastDevices() {
    if (!live_) return;
    allowNewDevices_ = false;
    chromecastScanner_->stopScan();
}

void ChromecastController::reloadChromecastDevice() {
    if (!live_) return;
    // The list is emptied first, which remembers where each receiver lived; the scan is then
    // restarted so every receiver is announced afresh.
    clearDeviceList();
    stopScanningChromecastDevices();
    scanChromecastDevices();
}

void ChromecastController::didReceiveNotification(const platform::Notification& notification) {
    if (notification.name == OVLNetworkingWiFiAvailabilityChangedNotification ||
        notification.name == OVLNetworkingWiFiIPAddressChangedNotification)
        reloadChromecastDevice();
}

void ChromecastController::deviceDidComeOnline(const std::shared_ptr<OCDevice>& device) {
    if (!device) return;
    if (!allowNewDevices_) {
        OVLLogMessage(this, "New Chromecast device detected but we are no longer accepting any new devices so this "
                            "one is ignored");
        return;
    }
    // The record is built before the lock is taken; it is only kept if it is pushed into the list
    // below.
    auto record = ChromecastDevice::initWithDevice(device, weak_from_this(), options_.deviceEnvironment);
    const std::string name = device->friendlyName().value_or("");
    bool full = false;
    bool firstRefused = false;
    bool known = false;  // its description was read here before
    std::optional<DeviceAddressRule::Verdict> refused;
    {
        std::lock_guard lock(listMutex_);
        for (const auto& listed : chromeCastDevices_) {
            const auto& gck = listed->gckDevice();
            if (!gck || gck->friendlyName() != device->friendlyName()) continue;
            // Listed at another host: it moves only once it has gone offline there.
            auto verdict = foundAt_.judge(name, gck->ipAddress(), device->ipAddress(), "a resolution");
            // A false verdict ends the walk over the list; its former location, if any, is probed
            // below once the lock is released.
            if (!verdict) {
                refused = std::move(verdict);
                break;
            }
            // A listed record with the same name that already has a uuid has had its description
            // read, so this record's read goes into the known lane.
            known = known || listed->uuid().has_value();
        }
        if (!refused) {
            // Dropped by a reload: it stays where it was until our own look finds it gone there.
            auto verdict = foundAt_.judgeUnlisted(name, device->ipAddress(), "a resolution");
            if (!verdict) refused = std::move(verdict);
            else known = known || (verdict.former() && !verdict.former()->location.empty());
        }
        // Only an announcement that passed both checks counts against the cap.
        if (!refused) {
            full = chromeCastDevices_.size() >= kMaxDevices;
            if (!full) chromeCastDevices_.push_back(record);
            // capLogged_ stays set while the list is full and clears on the next addition below
            // the cap, so the cap message appears once per run of refusals: the first extra
            // receiver logs it, the second does not.
            firstRefused = full && !capLogged_;
            capLogged_ = full;
        }
    }
    if (refused) {
        refused->log();
        // The probe runs the whole announcement again with the same device if the receiver no
        // longer answers at its former address; otherwise it stays refused.
        if (refused->former())
            lookWhereItLived(name, *refused->former(), [weak = weak_from_this(), device] {
                if (auto self = weak.lock()) self->deviceDidComeOnline(device);
            });
        return;
    }
    if (firstRefused)
        OVLLogMessage(this,
                      fmt::format("{} Chromecast devices known, further ones are ignored", kMaxDevices));
    if (full) return;
    // Accepted here, so the remembered former location for this name is no longer needed.
    foundAt_.forgetFormer(name);
    // A receiver announced without an address stays listed but is never described or handed to the
    // registry.
    if (device->ipAddress().empty()) return;
    fetchDetailsInTurn(
        record,
        [weak = weak_from_this()](const std::shared_ptr<ChromecastDevice>& d, bool failed) {
            if (auto self = weak.lock()) self->detailsFetched(d, failed);
        },
        known);
}

void ChromecastController::detailsFetched(const std::shared_ptr<ChromecastDevice>& record, bool failed) {
    // The record stays in the list but never reaches the registry.
    if (failed) {
        OVLLogMessage(this, "We could not connect to a device we found earlier");
        return;
    }
    // Another name may serve the description of a receiver a reload dropped.
    const std::string key = uuidKey(record->uuid().value_or(""));
    const auto verdict = foundAt_.judgeUnlisted(key, record->host().value_or(""), "a description");
    verdict.log();
    // add locks the controller only when it runs, so it can also be handed to a probe that
    // finishes later.
    auto add = [weak = weak_from_this(), record] {
        auto self = weak.lock();
        if (!self) return;
        // Additions are queued on the main loop without waiting.
        self->loop().post([self, record] {
            if (auto registry = self->registry()) registry->addMediaRenderer(record);
        });
    };
    // The description is refused here: the uuid's former address is probed, and add runs only if
    // that probe finds the receiver gone.
    if (!verdict) {
        lookWhereItLived(key, *verdict.former(), add);
        return;
    }
    if (verdict.former()) foundAt_.forgetFormer(key);
    add();
}

void ChromecastController::lookWhereItLived(const std::string& key, const DeviceAddressRule::Former& former,
                                            std::function<void()> takeElsewhere) {
    {
        std::lock_guard lock(listMutex_);
        // Only one probe runs per key; a second request while one is under way is dropped,
        // together with its takeElsewhere.
        if (!looks_.insert(key).second) return;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto finish = [weak = weak_from_this(), key, uuid = former.location, finished,
                   takeElsewhere = std::move(takeElsewhere)](bool gone) {
        // finish can be reached both by the time limit and by the answer; only the first call
        // decides.
        if (finished->exchange(true)) return;
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->listMutex_);
            self->looks_.erase(key);
        }
        // Not gone: the former location stays remembered, so later announcements under this key
        // are still refused.
        if (!gone) return;
        // Nothing there answers for it, under its name or its uuid.
        self->foundAt_.forgetFormer(key);
        self->foundAt_.forget(key);
        // The uuid's entry goes too, so a description carrying that uuid is no longer refused.
        if (!uuid.empty()) self->foundAt_.forgetFormer(uuidKey(uuid));
        OVLLogMessage(self.get(), "A Chromecast device no longer answers where it was found; taking it where it is "
                                  "announced");
        takeElsewhere();
    };
    auto http = options_.deviceEnvironment.http;
    if (!http) {
        finish(false);  // nothing can be read: nothing is decided
        return;
    }
    // Our own look: the description at the old address, one read, no heartbeat.
    platform::HttpRequest request;
    request.url = ChromecastDevice::descriptionURL(former.address, options_.deviceEnvironment.descriptionPort);
    // The request may reach only the former address, so an answer from elsewhere cannot count as
    // the receiver still living there.
    request.onlyAddress = former.address;
    request.headers = {{"Cache-Control", "no-cache"}};
    request.timeout = kDetailsFetchLimit;
    request.maxResponseBytes = ChromecastDevice::kMaxDescriptionBytes;
    DetailsFetch look;
    look.host = former.address;
    // Probes go in the known lane, so they start ahead of unknown receivers.
    look.known = true;
    look.start = [weak = weak_from_this(), http, request, finish, uuid = former.location](std::function<void()> done) {
        auto self = weak.lock();
        if (!self) return;
        // The read's slot is released before the verdict is acted on, so the next queued read can
        // start.
        auto end = [done, finish](bool gone) {
            done();
            finish(gone);
        };
        // Read and unanswered for its whole time: it failed there.
        self->loop().scheduleAfter(kDetailsFetchLimit, [end] { end(true); });
        // Gone means no successful answer, no uuid in the description, or a uuid other than the
        // remembered one; the verdict is posted to the loop so finish runs there. If the time
        // limit has already fired, this later verdict is ignored.
        http->send(request, [weak, end, uuid](platform::HttpResponse response) {
            auto self = weak.lock();
            if (!self) return;
            const auto described =
                response.isSuccess() ? ChromecastDevice::describedUUID(response.bodyText()) : std::nullopt;
            const bool gone = !described || (!uuid.empty() && *described != uuid);
            self->loop().post([end, gone] { end(gone); });
        });
    };
    {
        std::lock_guard lock(listMutex_);
        detailsWaiting_.push_back(std::move(look));
    }
    fetchNextDetails();
}

void ChromecastController::fetchDetailsInTurn(const std::shared_ptr<ChromecastDevice>& record,
                                              ChromecastDevice::DetailsCompletion done, bool known) {
    DetailsFetch fetch;
    fetch.record = record;
    // A record without a device is queued under an empty host.
    fetch.host = record->gckDevice() ? record->gckDevice()->ipAddress() : std::string();
    fetch.known = known;
    // release frees the read's slot before the caller's completion runs.
    fetch.start = [record, done = std::move(done)](std::function<void()> release) {
        record->fetchPlayerDetails([release, done](const std::shared_ptr<ChromecastDevice>& d, bool failed) {
            release();
            if (done) done(d, failed);
        });
    };
    {
        std::lock_guard lock(listMutex_);
        detailsWaiting_.push_back(std::move(fetch));
    }
    fetchNextDetails();
}

void ChromecastController::fetchNextDetails() {
    for (;;) {
        DetailsFetch next;
        {
            std::lock_guard lock(listMutex_);
            // No more reads start while kMaxParallelDetailsFetches are under way; a release posts
            // another call later.
            if (detailsFetching_ >= kMaxParallelDetailsFetches) return;
            // Known receivers and looks first, in order; then strangers, in order, within their share.
            auto it = std::find_if(detailsWaiting_.begin(), detailsWaiting_.end(), [](const auto& f) { return f.known; });
            // Unknown receivers may fill only the unreserved slots: with a limit of 4 and 1
            // reserved, at most 3 run at once and the fourth slot is left for known ones.
            if (it == detailsWaiting_.end() &&
                strangerFetches_ < kMaxParallelDetailsFetches - kReservedDetailsFetches) {
                it = std::find_if(detailsWaiting_.begin(), detailsWaiting_.end(), [&](const auto& f) {
                    const auto host = strangersFetching_.find(f.host);
                    // Hosts already at kMaxDetailsFetchesPerHost are skipped; the first queued
                    // read for any other host is taken, keeping queue order.
                    return host == strangersFetching_.end() || host->second < kMaxDetailsFetchesPerHost;
                });
            }
            if (it == detailsWaiting_.end()) return;
            next = std::move(*it);
            detailsWaiting_.erase(it);
            ++detailsFetching_;
            if (!next.known) {
                ++strangerFetches_;
                ++strangersFetching_[next.host];
            }
        }
        std::weak_ptr<ChromecastController> weak = weak_from_this();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        // Both the time limit and the read's completion call release; the shared flag lets only
        // the first undo the counts.
        auto release = [weak, finished, known = next.known, host = next.host] {
            if (finished->exchange(true)) return;
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->listMutex_);
                --self->detailsFetching_;
                if (!known) {
                    --self->strangerFetches_;
                    auto it = self->strangersFetching_.find(host);
                    if (it != self->strangersFetching_.end() && --it->second == 0) self->strangersFetching_.erase(it);
                }
            }
            // The next read is started from the loop rather than inside whichever callback
            // released the slot.
            self->loop().post([weak] {
                if (auto s = weak.lock()) s->fetchNextDetails();
            });
        };
        // A read that never completes still frees its slot after kDetailsFetchLimit.
        loop().scheduleAfter(kDetailsFetchLimit, release);
        next.start(release);
    }
}

void ChromecastController::deviceDidGoOffline(const std::shared_ptr<OCDevice>& device) {
    if (!device) return;
    std::shared_ptr<ChromecastDevice> gone;
    {
        std::lock_guard lock(listMutex_);
        const auto name = device->friendlyName();
        // Matched by friendly name; only the first matching record is removed.
        for (auto it = chromeCastDevices_.begin(); it != chromeCastDevices_.end(); ++it) {
            if ((*it)->gckDevice() && (*it)->gckDevice()->friendlyName() == name) {
                gone = *it;
                chromeCastDevices_.erase(it);
                break;
            }
        }
        // Queued reads for the removed record are dropped; reads already under way finish on their
        // own.
        if (gone) std::erase_if(detailsWaiting_, [&](const auto& fetch) { return fetch.record == gone; });
    }
    // The browser heard this from the receiver's own host, or our probes found it gone.
    foundAt_.forget(device->friendlyName().value_or(""));
    // Both the current and the remembered former location for the name are forgotten, so a later
    // announcement under this name is judged afresh.
    foundAt_.forgetFormer(device->friendlyName().value_or(""));
    if (gone) {
        if (const auto uuid = gone->uuid()) foundAt_.forgetFormer(uuidKey(*uuid));
        gone->stopHeartBeat();
        // The lock is not held across this wait: the main loop takes it for additions.
        loop().postAndWait([this, gone] {
            // postAndWait blocks until the registry has dropped the renderer.
            if (auto registry = this->registry()) registry->removeDeviceWithUUID(gone->uuid());
        });
    }
    // The availability notification is posted after kStepDelay even when no listed record matched.
    loop().scheduleAfter(kStepDelay, [center = options_.center] {
        if (center) center->post(OVLChromecastRendererAvailabilityChangedNotification);
    });
}

void ChromecastController::clearDeviceList() {
    std::vector<std::shared_ptr<ChromecastDevice>> copy;
    {
        std::lock_guard lock(listMutex_);
        // The list is taken whole under the lock; the records are handled after it is released.
        copy = std::exchange(chromeCastDevices_, {});
        // Looks under way end on their own.
        std::erase_if(detailsWaiting_, [](const auto& fetch) { return fetch.record != nullptr; });
    }
    // Where each receiver was found, so that the browse that follows finds it there again. A
    // uuid lived where the registry took it: another host's record carrying it was refused.
    std::set<std::pair<std::string, std::string>> registered;  // uuid, host
    if (auto registry = this->registry())
        for (const auto& device : registry->rendererDevices())
            if (device->uuid() && device->host()) registered.emplace(*device->uuid(), *device->host());
    for (const auto& record : copy) {
        const auto& gck = record->gckDevice();
        if (!gck || gck->ipAddress().empty()) continue;
        std::string uuid = record->uuid().value_or("");
        // A uuid is remembered only if the registry holds it at the same host; otherwise the name
        // is remembered without one.
        if (!registered.count({uuid, gck->ipAddress()})) uuid.clear();
        foundAt_.remember(gck->friendlyName().value_or(""), gck->ipAddress(), uuid);
        // The uuid is remembered under its own key too, so a description served under another name
        // is judged against this host.
        if (!uuid.empty()) foundAt_.remember(uuidKey(uuid), gck->ipAddress(), uuid);
    }
    foundAt_.forgetAll();
    for (const auto& record : copy) {
        record->stopHeartBeat();
        // Each removal waits on the loop in turn, one record at a time.
        loop().postAndWait([this, record] {
            if (auto registry = this->registry()) registry->removeDeviceWithUUID(record->uuid());
        });
    }
}

int64_t ChromecastController::indexOfOCDeviceWithfriendlyName(const std::shared_ptr<OCDevice>& device) const {
    // -1 for a null device or when no listed record has its friendly name; otherwise the first
    // match.
    if (!device) return -1;
    std::lock_guard lock(listMutex_);
    for (size_t i = 0; i < chromeCastDevices_.size(); ++i) {
        const auto& gck = chromeCastDevices_[i]->gckDevice();
        if (gck && gck->friendlyName() == device->friendlyName()) return int64_t(i);
    }
    return -1;
}

std::shared_ptr<ChromecastDevice> ChromecastController::deviceAtIndex(int64_t index) const {
    std::lock_guard lock(listMutex_);
    // Out-of-range indexes, negative ones included, give null.
    if (index < 0 || index >= int64_t(chromeCastDevices_.size())) return nullptr;
    return chromeCastDevices_[size_t(index)];
}

std::vector<std::shared_ptr<ChromecastDevice>> ChromecastController::chromeCastDevices() const {
    std::lock_guard lock(listMutex_);
    return chromeCastDevices_;
}

// ---- playback ----

void ChromecastController::playOnDevice(const std::shared_ptr<ChromecastDevice>& device, const std::string& url,
                                        const std::string&, const std::shared_ptr<OVLPlaybackOptions>& options) {
    if (!live_ || !device) return;
    std::shared_ptr<ChromecastConnection> manager;
    bool open;
    {
        std::lock_guard lock(mutex_);
        // The URL, device and request are recorded first, so a connection opened below can launch
        // and load from them.
        urlToPlay_ = url;
        device_ = device->gckDevice();
        manager = deviceManager_;
        playbackRequested_ = true;
        open = connectionOpen_;
    }
    // A lost connection still says it is connected until it is replaced.
    if (!manager || !manager->isConnected() || !open) {
        // A new connection launches the app and loads the media only after connecting; an open one
        // loads at once.
        connectToDevice(
            device->gckDevice(),
            [weak = weak_from_this(), url, options] {
                if (auto self = weak.lock()) self->loadMedia(url, options);
            },
            true);
    } else {
        loadMedia(url, options);
    }
    int32_t attempt;
    {
        std::lock_guard lock(mutex_);
        // Each request gets a new attempt number, which its watchdog compares against later.
        attempt = ++playbackAttempt_;
        previousURL_ = url;
    }
    // After kWatchdogDelay, unless the player state is 2 or 3 or a newer request has been made,
    // playback is stopped and the connection closed.
    auto watchdog = loop().scheduleAfter(kWatchdogDelay, [weak = weak_from_this(), attempt] {
        auto self = weak.lock();
        if (!self) return;
        const auto status = self->status();
        if (status && (status->playerState == 2 || status->playerState == 3)) return;
        if (self->playbackAttempt() != attempt) return;
        self->stop();
        self->disconnect();
    });
    platform::TimerHandle older;
    {
        std::lock_guard lock(mutex_);
        older = std::exchange(watchdogTimer_, watchdog);
    }
    older.cancel();  // only the newest request's watchdog counts
}

void ChromecastController::connectToDevice(const std::shared_ptr<OCDevice>& device, std::function<void()> completion,
                                           bool startApplication) {
    // Without a factory or a device nothing happens and the completion is never called.
    if (!options_.connectionFactory || !device) return;
    auto manager = options_.connectionFactory(device, options_.clientPackageName, weak_from_this());
    {
        std::lock_guard lock(mutex_);
        shouldStartApplication_ = startApplication;
        completion_ = std::move(completion);
        deviceManager_ = manager;  // an earlier connection is dropped without closing
        // The connection counts as open only once deviceManagerDidConnect has run.
        connectionOpen_ = false;
    }
    if (manager) manager->connect();
}

void ChromecastController::deviceManagerDidConnect() {
    auto manager = connection();
    if (!manager) return;
    bool startApplication;
    std::function<void()> completion;
    {
        std::lock_guard lock(mutex_);
        // A connection that opens after the playback ended launches nothing.
        if (!playbackRequested_) return;
        connectionOpen_ = true;
        startApplication = shouldStartApplication_;
        completion = completion_;
    }
    // The receiver channel uses the appID current at connection time.
    manager->addReceiverChannel(appID());
    if (startApplication) {
        // The launch waits kStepDelay and happens only if a URL and a request still stand; the
        // timer is kept so disconnect can cancel it.
        auto timer = loop().scheduleAfter(kStepDelay, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            bool launch;
            {
                std::lock_guard lock(self->mutex_);
                launch = !self->urlToPlay_.empty() && self->playbackRequested_;
            }
            if (launch) self->launchApplication();
        });
        std::lock_guard lock(mutex_);
        launchTimer_ = timer;
    } else if (completion) {
        completion();
    }
}

void ChromecastController::launchApplication() {
    std::shared_ptr<ChromecastConnection> manager;
    {
        std::lock_guard lock(mutex_);
        // Without a device from playOnDevice there is nothing to launch.
        if (!device_) return;
        manager = deviceManager_;
    }
    if (manager) manager->launchApplication(appID());
}

void ChromecastController::applicationDidLaunchSuccessfully() {
    // The completion, for example loading the media, runs kStepDelay after the launch and only if
    // playback is still requested.
    auto timer = loop().scheduleAfter(kStepDelay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> completion;
        {
            std::lock_guard lock(self->mutex_);
            if (self->playbackRequested_) completion = self->completion_;
        }
        if (completion) completion();
    });
    std::lock_guard lock(mutex_);
    completionTimer_ = timer;
}

// Any occurrence counts, in the path or the query.
bool ChromecastController::isHLSURL(const std::string& url) { return url.find("m3u8") != std::string::npos; }

void ChromecastController::loadMedia(const std::string& givenURL, const std::shared_ptr<OVLPlaybackOptions>& options) {
    std::shared_ptr<ChromecastConnection> manager;
    {
        std::lock_guard lock(mutex_);
        if (!device_) return;
        manager = deviceManager_;
    }
    std::string url = givenURL;
    // A forced content type from the options wins; otherwise video/mp4 is assumed.
    std::string contentType = options && options->forcedContentType() ? *options->forcedContentType() : "video/mp4";
    if (isHLSURL(givenURL)) {
        contentType = "application/vnd.apple.mpegurl";
        // HLS goes through the proxy unless the options force native HLS or no proxy is given.
        if (!(options && options->forceNativeHLS()) && options_.hlsProxyURL) url = options_.hlsProxyURL(givenURL);
    }
    // A mirror URL is rebuilt on the server's address: its path gets the segment "spiegel", its
    // query is replaced by the given URL's query items plus chunked=true and, when given, the live
    // stream token; "…/mirror?id=7" becomes "<server>/spiegel?id=7&chunked=true…".
    if (givenURL.find("mirror") != std::string::npos) {
        const auto server = options_.httpServerURL ? options_.httpServerURL() : std::nullopt;
        // Without a usable server address nothing is loaded.
        if (!server || server->empty()) return;
        auto base = boost::urls::parse_uri(*server);
        if (!base) return;
        boost::urls::url stream(*base);
        stream.segments().push_back("spiegel");
        auto params = stream.params();
        params.clear();
        if (auto given = boost::urls::parse_uri_reference(givenURL)) {
            for (const auto& item : given->params()) params.append({item.key, item.value, item.has_value});
        }
        params.append({"chunked", "true"});
        // The live routes answer only requests that carry the server's token.
        if (options_.liveStreamToken)
            params.append({OVLHTTPConnection::kLiveStreamTokenQueryItem, options_.liveStreamToken()});
        url = std::string(stream.buffer());
        // A mirror stream is always loaded as video/mp4, whatever was chosen above.
        contentType = "video/mp4";
    }
    OVLLogMessage(this, fmt::format("Chromecast content-type = {} mediaURL : {}", contentType, OVLCommon::URLForLog(url)));
    if (manager) manager->loadMedia(url, contentType, true);
}

void ChromecastController::play() {
    if (auto manager = connection()) manager->play();
}

void ChromecastController::pause() {
    auto manager = connection();
    if (!manager) return;
    const auto status = manager->mediaStatus();
    // The same call toggles: player state 3 resumes, any other state or no status pauses.
    if (status && status->playerState == 3) manager->play();
    else manager->pause();
}

void ChromecastController::seekToPosition(double seconds) {
    if (auto manager = connection()) manager->seek(seconds);
}

void ChromecastController::stop() {
    std::shared_ptr<ChromecastConnection> manager;
    bool open;
    {
        std::lock_guard lock(mutex_);
        // Clearing the request first keeps pending launch and completion timers from acting.
        playbackRequested_ = false;
        manager = deviceManager_;
        open = connectionOpen_;
    }
    if (!manager) return;
    if (open) manager->stop();
    else disconnect();  // nothing to stop there, and nothing may reopen or launch later
}

void ChromecastController::stopApplication() {
    std::shared_ptr<ChromecastConnection> manager;
    {
        std::lock_guard lock(mutex_);
        if (!device_) return;
        manager = deviceManager_;
    }
    if (manager) manager->stopApplication();
}

void ChromecastController::disconnect() {
    OVLLogMessage(this, "-[ChromecastController disconnect]");
    std::shared_ptr<ChromecastConnection> manager;
    platform::TimerHandle pending[4];
    {
        std::lock_guard lock(mutex_);
        playbackRequested_ = false;
        connectionOpen_ = false;
        // Clearing disconnectReceived_ lets a later failure schedule a new reconnect.
        disconnectReceived_ = false;
        manager = deviceManager_;
        pending[0] = std::exchange(reconnectTimer_, {});
        pending[1] = std::exchange(launchTimer_, {});
        pending[2] = std::exchange(completionTimer_, {});
        pending[3] = std::exchange(watchdogTimer_, {});
    }
    // The timers are cancelled outside the lock.
    for (const auto& timer : pending) timer.cancel();
    if (!manager) return;
    // The app is stopped before the connection closes; stopApplication does nothing without a
    // device.
    stopApplication();
    manager->disconnect();
}

void ChromecastController::cleanup() {
    std::shared_ptr<ChromecastConnection> manager;
    {
        std::lock_guard lock(mutex_);
        // The controller gives up the connection and its delegate is cleared, so it reports
        // nothing more here.
        manager = std::exchange(deviceManager_, nullptr);
    }
    if (manager) manager->clearDelegate();
}

void ChromecastController::cleanupConnection(const std::shared_ptr<ChromecastConnection>& connection) {
    {
        std::lock_guard lock(mutex_);
        // Only the current connection is cleared; one that has since been replaced, for example by
        // a reconnect, is left alone.
        if (!connection || deviceManager_ != connection) return;
        deviceManager_ = nullptr;
    }
    connection->clearDelegate();
}

void ChromecastController::sendAppDetails(const std::string& json) {
    if (auto manager = connection()) manager->sendAppUpdate(json);
}

void ChromecastController::handlePlaybackFailure(const std::optional<std::string>& error) {
    // A failure notification is posted in every case; the connection is cleaned up only when there
    // is an error.
    postFailure();
    if (!error) return;
    loop().scheduleAfter(kStepDelay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->cleanup();
    });
}

void ChromecastController::handleSessionFailure(const std::optional<std::string>& error) {
    if (error) {
        handlePlaybackFailure(error);
    } else {
        loop().scheduleAfter(kStepDelay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->cleanup();
        });
    }
    // The state notification carries no status info.
    postStateWithoutInfo();
}

std::optional<std::string> ChromecastController::convert2Json(const ValueDictionary& dictionary) const {
    try {
        // Dictionaries that cannot be turned into JSON give nullopt.
        return Value(dictionary).toJson().dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ChromecastController::postFailure() {
    if (!options_.center) return;
    options_.center->post(
        OVLChromecastRendererPlaybackFailureNotification, nullptr,
        ValueDictionary{{"OVLChromecastFailureReasonKey", Value(int64_t(2))},
                        {"OVLChromecastFailureAlertHeader", Value("Playback Error")},
                        {"OVLChromecastFailureAlertMessage", Value("Failed to load requested item")}});
}

void ChromecastController::postStateWithoutInfo() {
    if (options_.center) options_.center->post(OVLChromecastRendererStateChangedNotification);
}

void ChromecastController::deviceManagerDidFailToConnectWithError(const std::string&) {
    std::shared_ptr<ChromecastConnection> ended;
    bool wanted;
    {
        std::lock_guard lock(mutex_);
        connectionOpen_ = false;
        wanted = playbackRequested_;
        // The connection is captured now, so the cleanup below clears only this one and not a
        // replacement.
        ended = deviceManager_;
    }
    if (!wanted) {
        // No playback to resume: the connection just ends, without reconnecting.
        loop().scheduleAfter(kStepDelay, [weak = weak_from_this(), ended] {
            if (auto self = weak.lock()) self->cleanupConnection(ended);
        });
        return;
    }
    postFailure();
    {
        std::lock_guard lock(mutex_);
        if (disconnectReceived_) return;  // a reconnect is already scheduled
        disconnectReceived_ = true;
    }
    // After kStepDelay, if playback is still wanted, the old connection is dropped and the same
    // device is connected again with a launch; once that is done, the new connection gets the last
    // known status and is asked for the current one.
    auto timer = loop().scheduleAfter(kStepDelay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<OCDevice> device;
        {
            std::lock_guard lock(self->mutex_);
            self->disconnectReceived_ = false;
            if (!self->playbackRequested_) return;
            device = self->device_;
        }
        self->cleanup();
        self->connectToDevice(
            device,
            [weak] {
                auto s = weak.lock();
                if (!s) return;
                if (auto manager = s->connection()) manager->requestMediaStatus(s->status());
            },
            true);
    });
    std::lock_guard lock(mutex_);
    reconnectTimer_ = timer;
}

void ChromecastController::deviceManagerDidDisconnectWithError(const std::optional<std::string>& error) {
    if (error) postFailure();
    // The connection is captured at callback time, so a connection made before the delay ends is
    // not cleared.
    loop().scheduleAfter(kStepDelay, [weak = weak_from_this(), ended = connection()] {
        if (auto self = weak.lock()) self->cleanupConnection(ended);
    });
    postStateWithoutInfo();
}

void ChromecastController::mediaDidLoadSuccessfully(int64_t sessionID) {
    std::lock_guard lock(mutex_);
    sessionID_ = sessionID;
}

void ChromecastController::mediaStatusDidUpdate(const OCMediaStatus& status) { updateStatus(status); }

void ChromecastController::updateStatus(const OCMediaStatus& status) {
    {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    ValueDictionary info{{"OVLChromecastRendererState", status.toValue()}};
    const double duration = status.mediaInformation.streamDuration;
    // The duration is added only when positive; otherwise the notification carries the state
    // alone.
    if (duration > 0) info.set("OVLChromecastCurrentMediaDuration", Value(duration));
    if (options_.center) options_.center->post(OVLChromecastRendererStateChangedNotification, nullptr, std::move(info));
}

}  // namespace orv
