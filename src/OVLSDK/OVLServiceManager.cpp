/*
 * Runs the SDK's service life cycle: create checks the required collaborators, start and stop
 * bring the services up and down under lifecycleMutex_, and the background and foreground calls
 * stop and restart the same services while state_ tracks the phase. The HTTP server's availability
 * lives under mutex_ as httpServerInUse_, httpServerError_ and one pending retry timer, which
 * restartHTTPServer, retryHTTPServerStart and recordHTTPServerStart share; each change of
 * availability posts OVLHTTPServerAvailabilityChangedNotification. refresh probes the server with
 * a HEAD request raced against a timer and restarts it on failure. Queued callbacks hold weak
 * pointers, so they do nothing once the manager is gone.
 */
#include "OVLSDK/OVLServiceManager.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "OVLSDK/FeatureProtocol.h"
#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNetworkIndicator.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Server/OVLHTTPServerInterface.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Proxy/OVLProxyService.h"
#include "OVLDLNA/Registry/OVLUPnPServiceWrapper.h"
#include "platform/HttpClient.h"

namespace orv {

namespace {

}  // namespace

// The constructor dereferences center and mainLoop unconditionally and refreshDevices dereferences
// networkActivity, so all three are checked first. new is used because the constructor is private;
// the shared_ptr ownership is what lets weak_from_this work in the callbacks.
std::shared_ptr<OVLServiceManager> OVLServiceManager::create(Services services) {
    if (!services.networkActivity) throw std::invalid_argument("OVLServiceManager needs the root's activity counter");
    if (!services.center) throw std::invalid_argument("OVLServiceManager: no notification centre");
    if (!services.mainLoop) throw std::invalid_argument("OVLServiceManager needs Services::mainLoop");
    return std::shared_ptr<OVLServiceManager>(new OVLServiceManager(std::move(services)));
}

// center is kept as a reference and mainLoop as a raw pointer, so both must outlive the manager;
// answers_ is bound to the main loop so health-check answers run there.
OVLServiceManager::OVLServiceManager(Services services)
    : httpServerObject_(std::move(services.httpServer)),
      hlsHandler_(std::move(services.hlsHandler)),
      http_(std::move(services.http)),
      upnpManagerWrapper_(std::move(services.upnp)),
      mediaControllerWrapper_(std::move(services.registry)),
      proxyService_(std::move(services.relay)),
      chromecastController_(std::move(services.chromecastController)),
      finders_(std::move(services.finders)),
      features_(std::move(services.features)),
      networking_(services.networking),
      networkActivity_(std::move(services.networkActivity)),
      center_(*services.center),
      gateway_(std::move(services.gateway)),
      mainLoop_(services.mainLoop),
      answers_(*services.mainLoop) {}

// Safe to reach from any state because stop() returns at once unless started_ is set.
OVLServiceManager::~OVLServiceManager() { stop(); }

std::shared_ptr<OVLMediaController> OVLServiceManager::mediaController() const {
    return upnpManagerWrapper_ ? upnpManagerWrapper_->mediaController() : nullptr;
}

// While httpServerInUse_ is false this returns null even though httpServerObject_ exists; retry
// callbacks and finishHealthCheck compare against this result to tell whether the server they hold
// is still the current one.
std::shared_ptr<OVLHTTPServerInterface> OVLServiceManager::httpServer() const {
    std::lock_guard lock(mutex_);
    return httpServerInUse_ ? httpServerObject_ : nullptr;
}

std::string OVLServiceManager::httpServerError() const {
    std::lock_guard lock(mutex_);
    return httpServerError_;
}

// started_ is set only after _startServices returns, and the lifecycle mutex serialises this with
// stop(), so concurrent starts run the services once.
void OVLServiceManager::start() {
    std::lock_guard lock(lifecycleMutex_);
    if (started_.load()) return;
    OVLLogMessage(this, "start");
    _startServices();
    started_.store(true);
}

void OVLServiceManager::restartHTTPServer() {
    const auto& server = httpServerObject_;
    bool wasInUse;
    platform::TimerHandle retry;
    {
        std::lock_guard lock(mutex_);
        // The server is marked in use before it starts, so httpServer() returns it even when the
        // start fails, and the previous flag decides whether it must be stopped first.
        wasInUse = std::exchange(httpServerInUse_, server != nullptr);
        // Taking the pending retry here ends any earlier retry chain, so two chains never try the
        // same server at once.
        retry = std::move(httpServerRetry_);
    }
    retry.cancel();
    // A server left running (after stopDeviceDiscovery, or one that stopped answering)
    // gives up its port first, and starts again on the first free one of its range.
    if (!server) return;
    if (wasInUse) server->stop();
    std::string error;
    const bool listening = server->start(&error);
    // Without a port no receiver can be served anything: the user has to hear of it.
    if (!listening)
        OVLLogMessage(this, fmt::format("ERROR: the streaming server found no free port to listen on ({}); nothing "
                                        "can be played on receivers until one is free",
                                        error),
                      true);
    // The result is recorded before a retry is scheduled, so the alert and notification come once
    // per loss, not once per attempt.
    recordHTTPServerStart(listening, error);
    if (!listening) retryHTTPServerStart(server, kHTTPServerFirstRetry);
}

void OVLServiceManager::retryHTTPServerStart(const std::shared_ptr<OVLHTTPServerInterface>& server,
                                             std::chrono::seconds delay) {
    // A port may come free at any time: the same server tries again, less often the
    // longer it waits.
    auto* main = mainLoop_;
    std::weak_ptr<OVLServiceManager> weakSelf = weak_from_this();
    std::weak_ptr<OVLHTTPServerInterface> weakServer = server;
    // Delays run 1, 2, 4, 8, 16, 30, 30 seconds: the first retry uses kHTTPServerFirstRetry and
    // each failure doubles it up to kHTTPServerLastRetry.
    auto timer = main->scheduleAfter(delay, [weakSelf, weakServer, delay] {
        auto self = weakSelf.lock();
        auto server = weakServer.lock();
        // The chain ends when the manager or server is gone or httpServer() no longer returns this
        // server, for example after stop() or after a restart replaced the chain.
        if (!self || !server || self->httpServer() != server) return;
        std::string error;
        if (!server->start(&error)) {
            // Example: a failure after 16 s schedules min(32, 30) = 30 s, and every later failure
            // stays at 30 s.
            self->retryHTTPServerStart(server, std::min<std::chrono::seconds>(delay * 2, kHTTPServerLastRetry));
            return;
        }
        OVLLogMessage(self.get(), fmt::format("the streaming server listens on port {}", server->port()), true);
        self->recordHTTPServerStart(true, std::string());
    });
    // Each retry overwrites the stored handle, so restartHTTPServer and _stopServices always
    // cancel the latest one.
    std::lock_guard lock(mutex_);
    httpServerRetry_ = std::move(timer);
}

void OVLServiceManager::recordHTTPServerStart(bool listening, const std::string& error) {
    bool changed;
    {
        std::lock_guard lock(mutex_);
        // changed is true only when availability flips, with an empty error meaning listening:
        // empty error and a failure gives true; a second failure with an error already stored
        // gives false; the first success from the initial empty error gives false, so no
        // notification.
        changed = httpServerError_.empty() != listening;
        httpServerError_ = listening ? std::string() : error;
    }
    if (!changed) return;
    // Once per loss, not at every failed retry.
    if (!listening)
        OVLCommon::showAlertWithType(1, "The streaming server could not start",
                                     fmt::format("No free port to listen on ({}). Nothing can be played on a TV "
                                                 "until another application frees one.",
                                                 error));
    center_.post(OVLHTTPServerAvailabilityChangedNotification, weak_from_this().lock());
}

void OVLServiceManager::_startServices() {
    restartHTTPServer();
    // Called for its effect that the network thread exists before the relay and finders start.
    if (networking_) networking_->networkThread();
    if (proxyService_) proxyService_->start();

    // The features record is fetched at every start; a null record skips Cast entirely.
    const auto features = features_ ? features_() : nullptr;
    if (features && features->CHROMECAST_SUPPORT()) {
        if (chromecastController_) chromecastController_->setAppID(features->CCAppID());
        _scanForCastDevices();
    }
    for (const auto& member : finders_.families)
        if (member.on() && member.appID) member.family->setReceiverAppID(member.appID());
    for (const auto& family : finders_.switchedOn()) family->startFamily();

    if (upnpManagerWrapper_) upnpManagerWrapper_->start();
}

void OVLServiceManager::_scanForCastDevices() {
    // Posting runs the scan on the main loop rather than on the starting thread; the captured
    // shared_ptr keeps the controller alive until then.
    mainLoop_->post([cast = chromecastController_] {
        if (cast) cast->scanChromecastDevices();
    });
}

void OVLServiceManager::stop() {
    std::lock_guard lock(lifecycleMutex_);
    if (!started_.load()) return;
    OVLLogMessage(this, "stop");
    if (gateway_) gateway_->UnregisterObserver(this);
    _stopServices();
    // The relay's connection ends with the SDK, not when the application goes to the background.
    for (const auto& family : finders_.all()) family->stopFamily();
    started_.store(false);
    state_.store(kStateStopped);
}

// Shared by stop() and enterBackgroundMode(); finders are not stopped here.
void OVLServiceManager::_stopServices() {
    bool wasInUse;
    platform::TimerHandle retry;
    {
        std::lock_guard lock(mutex_);
        // Clearing the in-use flag under the lock makes a retry firing meanwhile see httpServer()
        // null and return; the server is stopped only if it was in use.
        wasInUse = std::exchange(httpServerInUse_, false);
        retry = std::move(httpServerRetry_);
    }
    retry.cancel();
    if (wasInUse && httpServerObject_) httpServerObject_->stop();
    if (upnpManagerWrapper_) upnpManagerWrapper_->stop();
    if (proxyService_) proxyService_->stop();
}

void OVLServiceManager::refresh() {
    const auto server = httpServer();
    // An empty URL means no server in use, which counts as a failed check so the renderer search
    // still runs.
    const std::string url = server ? server->serverURL() : std::string();
    std::weak_ptr<OVLServiceManager> weak = weak_from_this();
    // The answer and the time-out race; whichever comes first decides, once.
    auto decided = std::make_shared<std::atomic<bool>>(false);
    auto decide = [weak, server, decided](bool failed) {
        // exchange returns the earlier value, so only the first of answer and time-out reaches
        // finishHealthCheck.
        if (decided->exchange(true)) return;
        if (auto self = weak.lock()) self->finishHealthCheck(server, failed);
    };
    if (url.empty()) {
        // Posted instead of called inline so finishHealthCheck always runs later on the main loop,
        // never inside refresh().
        mainLoop_->post([decide] { decide(true); });
        return;
    }
    platform::TimerHandle timeout;
    // Unless an answer cancels it first, this decides a failure after kHealthCheckTimeout, 10
    // seconds.
    timeout = mainLoop_->scheduleAfter(kHealthCheckTimeout, [decide] { decide(true); });
    platform::HttpRequest request;
    request.method = "HEAD";
    request.url = url;
    request.followRedirects = false;
    request.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHealthCheckTimeout);
    // Both the connection and the whole request get the same 10-second limit as the timer.
    request.timeout = request.connectTimeout;
    const auto& client = http_;
    if (!client) {
        mainLoop_->post([decide] { decide(true); });
        return;
    }
    // The answer is posted to answers_'s target, so it runs on the main loop and is dropped if the
    // manager has gone; there it cancels the time-out before deciding.
    client->send(std::move(request), [decide, timeout, target = answers_.target()](platform::HttpResponse response) {
        // Any answer, whatever its status, shows the server alive.
        const bool failed = !response.transportOk();
        target->post([decide, timeout, failed] {
            timeout.cancel();
            decide(failed);
        });
    });
}

void OVLServiceManager::finishHealthCheck(const std::shared_ptr<OVLHTTPServerInterface>& checked,
                                          bool failed) {
    // A server stopped or replaced meanwhile is not the one that was checked.
    if (failed && httpServer() == checked) {
        OVLLogMessage(this, "WARNING: the HTTP server did not answer; starting it again");
        restartHTTPServer();
    }
    // Renderers are searched for whether or not the check failed.
    if (upnpManagerWrapper_) upnpManagerWrapper_->searchForRenderers();
}

void OVLServiceManager::refreshDevices() {
    OVLLogMessage(this, "Refreshing device list\n");
    if (mediaControllerWrapper_) mediaControllerWrapper_->removePlatinumRendererDevicesAndReload(true);
    // Each Show is balanced by exactly one Hide after kDeviceListRefreshDelay, through
    // deviceListRefreshed or directly when the manager no longer exists.
    OVLNetworkIndicator::Show(*networkActivity_);
    std::weak_ptr<OVLServiceManager> weak = weak_from_this();
    auto hide = [weak, activity = networkActivity_] {
        if (auto self = weak.lock()) {
            self->deviceListRefreshed();
        } else {
            OVLNetworkIndicator::Hide(*activity);  // keeps the indication balanced
        }
    };
    mainLoop_->scheduleAfter(kDeviceListRefreshDelay, std::move(hide));
}

void OVLServiceManager::deviceListRefreshed() { OVLNetworkIndicator::Hide(*networkActivity_); }

void OVLServiceManager::scanForDevices() {
    if (upnpManagerWrapper_) upnpManagerWrapper_->searchForRenderers();
}

void OVLServiceManager::lookForKnownDevices() {
    if (upnpManagerWrapper_) upnpManagerWrapper_->lookForKnownDevices();
}

void OVLServiceManager::backgroundMode() {
    if (upnpManagerWrapper_) upnpManagerWrapper_->stopLookingForRenderers();
}

void OVLServiceManager::stopDeviceDiscovery() {
    OVLLogMessage(this, "-------- Stopping Device discovery ----------");
    if (upnpManagerWrapper_) upnpManagerWrapper_->stopLookingForRenderers();
    // Only started_ is cleared; the HTTP server and relay keep running, and the next start() runs
    // _startServices, whose restartHTTPServer stops the server before starting it again.
    started_.store(false);
    const auto features = features_ ? features_() : nullptr;
    if (features && features->CHROMECAST_SUPPORT()) {
        if (chromecastController_) chromecastController_->stopScanningChromecastDevices();
    }
    // FIRETV_SUPPORT stops nothing here.
}

void OVLServiceManager::prepareForBackgroundMode() {
    OVLLogMessage(this, "-- Preparing for background");
    if (mediaControllerWrapper_) {
        const auto renderer = mediaControllerWrapper_->currentMediaRenderer();
        // The current renderer's last URI and media item are saved on the wrapper, empty or null
        // without a renderer, before playback is halted.
        mediaControllerWrapper_->setLastRequestedURI(renderer ? renderer->lastRequestedURI() : std::string());
        mediaControllerWrapper_->setLastRequestedMediaItem(renderer ? renderer->lastRequestedMediaItem()
                                                                    : nullptr);
        mediaControllerWrapper_->haltPlaybackInBackgroundMode();
    }
    state_.store(kStatePreparedForBackground);
}

void OVLServiceManager::enterBackgroundMode() {
    OVLLogMessage(this, "-------- ENTERING BACKGROUND MODE ----------");
    // started_ stays set and finders keep running, so the return to the foreground restarts
    // services by state_ rather than through start().
    if (mediaControllerWrapper_) mediaControllerWrapper_->removePlatinumRendererDevicesAndReload(false, true);
    _stopServices();
    state_.store(kStateBackground);
}

void OVLServiceManager::cancelBackgroundTimers() {
    std::lock_guard lock(mutex_);
    prepareForBackgroundTimer_.cancel();
    prepareForBackgroundTimer_ = {};
}

void OVLServiceManager::applicationWillEnterForeground() {
    OVLLogMessage(this, "applicationWillEnterForeground");
    cancelBackgroundTimers();
    const int32_t state = state_.load();
    // Only a manager prepared for or in the background restarts its services; from stopped or
    // foreground nothing restarts.
    if (state == kStatePreparedForBackground || state == kStateBackground) {
        if (mediaControllerWrapper_) mediaControllerWrapper_->restoreHaltedPlayback();
        // Calls _startServices directly, so started_ is left as it is.
        _startServices();
        if (networking_ && networking_->wifiAvailable()) {
            std::weak_ptr<OVLServiceManager> weak = weak_from_this();
            // The device refresh is queued only when Wi-Fi is available, and runs only if the
            // manager still exists then.
            mainLoop_->post([weak] {
                if (auto self = weak.lock()) self->refreshDevices();
            });
        }
    }
    // Foreground is stored in every case, including when the manager was stopped.
    state_.store(kStateForeground);
}

void OVLServiceManager::applicationDidBecomeActive() { OVLLogMessage(this, "applicationDidBecomeActive"); }

void OVLServiceManager::applicationWillResignActive() { OVLLogMessage(this, "applicationWillResignActive"); }

void OVLServiceManager::applicationDidEnterBackground() {
    OVLLogMessage(this, "applicationDidEnterBackground");
}

// These strings are read and written only under mutex_, and getters return copies, so a reader
// never sees a half-assigned value.
std::string OVLServiceManager::applicationName() const {
    std::lock_guard lock(mutex_);
    return applicationName_;
}

void OVLServiceManager::setApplicationName(std::string name) {
    std::lock_guard lock(mutex_);
    applicationName_ = std::move(name);
}

std::string OVLServiceManager::chromecastAppID() const {
    std::lock_guard lock(mutex_);
    return chromecastAppID_;
}

void OVLServiceManager::setChromecastAppID(std::string appID) {
    std::lock_guard lock(mutex_);
    chromecastAppID_ = std::move(appID);
}

std::string OVLServiceManager::rokuChannelID() const {
    std::lock_guard lock(mutex_);
    return rokuChannelID_;
}

void OVLServiceManager::setRokuChannelID(std::string channelID) {
    std::lock_guard lock(mutex_);
    rokuChannelID_ = std::move(channelID);
}

}  // namespace orv
