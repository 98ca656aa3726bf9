/*
 * Holds the SDK state behind the facade and runs its one-time start. create checks the root's
 * edges, subscribes the relays of internal broadcasts and seeds the capabilities database. A later
 * setServiceManager links the manager that every services call goes to. The first start stores the
 * delegate, features and document root under mutex_, wires logging and the Wi-Fi and HTTP-server
 * observers, then reports 8, runs the services and reports 9. Each status report combines
 * lifecycleStatus_ with Wi-Fi availability and the server error under statusMutex_, then goes to
 * the delegate and out as a public broadcast whose object is this state.
 */
#include "OVLSDK/OrvanellePrivate.h"

#include <QCoreApplication>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "OVLSDK/FeatureProtocol.h"
#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNetworkIndicator.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLCommon/OVLResourceManager.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanelleDelegate.h"
#include "OVLDLNA/Families/Relay/ZUZFinder.h"
#include "OVLDLNA/Server/OVLHTTPServerInterface.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"

namespace orv {

namespace {

// The one alert type passed to OVLCommon::showAlertWithType, for the sent alert and the not-sent
// alert alike.
constexpr int kLogSentAlertType = 3;

// The application's string table, with the English text as key.
std::string localized(const char* text) {
    // QCoreApplication::translate returns the source text when no installed translator has the
    // entry, so a build without translations shows the English key itself.
    return QCoreApplication::translate("OrvanellePrivate", text).toStdString();
}

}  // namespace

// networking is dereferenced into a reference member here, so the null check has to happen in
// create before this constructor runs.
OrvanellePrivate::OrvanellePrivate(Edges edges)
    : notifications_(edges.notifications),
      networking_(*edges.networking),
      networkActivity_(std::move(edges.networkActivity)),
      capabilities_(std::move(edges.capabilities)) {}

std::shared_ptr<OrvanellePrivate> OrvanellePrivate::create(Edges edges) {
    // Both required edges are checked before construction: networking becomes a reference, and
    // networkActivity is later captured by the logger's hide hook.
    if (!edges.networking) throw std::invalid_argument("OrvanellePrivate needs the root's networking");
    if (!edges.networkActivity) throw std::invalid_argument("OrvanellePrivate needs the root's activity counter");
    // Built with new rather than make_shared because the constructor is private.
    auto made = std::shared_ptr<OrvanellePrivate>(new OrvanellePrivate(std::move(edges)));
    // init needs weak_from_this, which only works once a shared_ptr owns the object, so it cannot
    // run inside the constructor.
    made->init();
    // Seeding runs after init, so the relays already exist when the capabilities hook runs.
    made->seedCapabilities();
    return made;
}

void OrvanellePrivate::seedCapabilities() {
    std::error_code ec;
    const auto userList =
        OVLResourceManager::sharedResourceManager().pathForResourceInLibrary("RendererCapabilities", "plist");
    // With an error_code, exists does not throw and answers false on an error, so an unreadable
    // Library path also seeds from the built-in list.
    if (!std::filesystem::exists(userList, ec)) {
        // The hook is optional; a default CapabilitiesHooks skips the seeding.
        if (capabilities_.setDevicesListFromBuiltInData) capabilities_.setDevicesListFromBuiltInData();
    }
}

void OrvanellePrivate::setServiceManager(std::weak_ptr<OVLServiceManager> manager) {
    std::lock_guard lock(mutex_);
    // Held weakly: once its owner drops the manager, manager() answers null and every services
    // call here does nothing.
    manager_ = std::move(manager);
}

std::shared_ptr<OVLServiceManager> OrvanellePrivate::manager() const {
    std::lock_guard lock(mutex_);
    return manager_.lock();
}

platform::NotificationCenter& OrvanellePrivate::notifications() const {
    // Resolved at each call rather than stored, so a null notifications_ always means whatever
    // defaultCenter returns at that moment.
    return notifications_ ? *notifications_ : platform::NotificationCenter::defaultCenter();
}

OVLNetworking& OrvanellePrivate::networking() const { return networking_; }

#ifdef ORV_TESTING
void OrvanellePrivate::setFeaturesForTesting(std::shared_ptr<FeatureProtocol> features) {
    std::lock_guard lock(mutex_);
    features_ = std::move(features);
}
#endif

OrvanellePrivate::~OrvanellePrivate() = default;

void OrvanellePrivate::init() {
    auto& center = notifications();
    std::weak_ptr<OrvanellePrivate> weak = weak_from_this();
    // Each pair maps an internal broadcast name to the handler that reposts it under its public
    // name.
    const std::pair<const char*, void (OrvanellePrivate::*)()> relays[] = {
        {OVLDidCancelDeviceSelection, &OrvanellePrivate::orvanelleDidCancelDeviceSelection},
        {OVLDidStartNetworkActivityNotification, &OrvanellePrivate::orvanelleDidStartNetworkActivity},
        {OVLDidStopNetworkActivityNotification, &OrvanellePrivate::orvanelleDidStopNetworkActivity},
        {OVLDidStopPlayingContent, &OrvanellePrivate::orvanelleDidStopPlayingContent},
        {OVLButtonNeedsLayoutNotification, &OrvanellePrivate::orvanelleButtonNeedsLayoutNotification},
    };
    // The tokens live in relayTokens_ for as long as this object. Each lambda holds only a weak
    // pointer, so a broadcast that arrives after destruction locks nothing and does nothing.
    for (const auto& [name, method] : relays) {
        relayTokens_.push_back(
            center.addObserver(name, nullptr, [weak, method = method](const platform::Notification&) {
                if (auto self = weak.lock()) ((*self).*method)();
            }));
    }
    // Both log outcomes go to logSent, which tells them apart by the notification's name.
    for (const char* name : {OVLLoggerLogSentNotification, OVLLoggerLogNotSentNotification}) {
        relayTokens_.push_back(center.addObserver(name, nullptr, [weak](const platform::Notification& n) {
            if (auto self = weak.lock()) self->logSent(n);
        }));
    }
}

void OrvanellePrivate::startWithDelegateAndName(std::shared_ptr<OrvanelleDelegate> delegate, std::string name,
                                                std::shared_ptr<FeatureProtocol> features) {
    // The name reaches the manager even when the start below is refused as a second one; without a
    // manager it is dropped.
    if (auto m = manager()) m->setApplicationName(std::move(name));
    startWithDelegate(std::move(delegate), std::move(features));
}

void OrvanellePrivate::startWithDelegateChromecastAppID(std::shared_ptr<OrvanelleDelegate> delegate,
                                                        std::string appID,
                                                        std::shared_ptr<FeatureProtocol> features) {
    if (auto m = manager()) m->setChromecastAppID(std::move(appID));
    startWithDelegate(std::move(delegate), std::move(features));
}

void OrvanellePrivate::startWithDelegateRokuChannelID(std::shared_ptr<OrvanelleDelegate> delegate,
                                                      std::string channelID,
                                                      std::shared_ptr<FeatureProtocol> features) {
    if (auto m = manager()) m->setRokuChannelID(std::move(channelID));
    startWithDelegate(std::move(delegate), std::move(features));
}

void OrvanellePrivate::startWithDelegate(std::shared_ptr<OrvanelleDelegate> delegate,
                                         std::shared_ptr<FeatureProtocol> features) {
    // The two-argument start is the three-argument one with an empty document root.
    startWithDelegate(std::move(delegate), std::string(), std::move(features));
}

void OrvanellePrivate::startWithDelegate(std::shared_ptr<OrvanelleDelegate> delegate,
                                         std::string documentRoot,
                                         std::shared_ptr<FeatureProtocol> features) {
    // exchange sets the flag and returns its old value in one atomic step, so only one of two
    // concurrent starts goes on. Nothing resets the flag, not even terminateAllServices.
    if (started_.exchange(true)) {
        OVLLogMessage(this, "[OVL WARNING] Framework started twice!");
        OVLLogMessage(this, "Framework started twice!");
        return;
    }
    // Logging is set up before the first OVLLogMessage of the start.
    _configureLogging();
    {
        std::lock_guard lock(mutex_);
        // delegate_ is weak. The strong delegate argument keeps the delegate alive for the rest of
        // this call, including the reports below.
        delegate_ = delegate;
        features_ = std::move(features);
        documentRoot_ = std::move(documentRoot);
    }
    OVLCommon::setSDKDelegate(delegate);
    OVLLogMessage(this, "Orvanelle iOS SDK starting...");
    OVLLogMessage(this, "");

    // Registered before the networking start, so that the availability it finds arrives.
    auto& networking = this->networking();
    std::weak_ptr<OrvanellePrivate> weak = weak_from_this();
    // Only broadcasts whose object is this networking instance reach the handler.
    wifiToken_ = notifications().addObserver(
        OVLNetworkingWiFiAvailabilityChangedNotification, &networking,
        [weak](const platform::Notification& n) {
            if (auto self = weak.lock()) self->wifiAvailabilityChanged(n);
        });
    networking.start();
    serverToken_ = notifications().addObserver(
        OVLHTTPServerAvailabilityChangedNotification, nullptr, [weak](const platform::Notification&) {
            // During the start the report of 9 (or 10) follows anyway.
            auto self = weak.lock();
            // Only a Running lifecycle reacts; while the start is still running, the report after
            // startServices covers the server's state.
            if (self && static_cast<OVLSDKStatus>(self->lifecycleStatus_.load()) == OVLSDKStatus::Running)
                self->reportLifecycleStatus();
        });

    // Starting is stored before the report so that the report gets past its NotStarted guard; with
    // Wi-Fi off the delegate hears 7 here, not 8.
    lifecycleStatus_.store(static_cast<int32_t>(OVLSDKStatus::Starting));
    reportLifecycleStatus();
    startServices();
}

void OrvanellePrivate::_configureLogging() {
    auto& logger = OVLLogger::instance();
    logger.prepare();
    OVLLogger::setWifiIPAddressProvider(
        [weak = weak_from_this()] {
            auto self = weak.lock();
            return self ? self->networking().wifiIPAddress().value_or("") : std::string();
        });
    // networkIndicatorHide is a global hook. It holds the activity counter weakly, so once the
    // counter is destroyed it does nothing.
    OVLLogger::networkIndicatorHide = [weak = std::weak_ptr<OVLCore>(networkActivity_)] {
        if (auto activity = weak.lock()) OVLNetworkIndicator::Hide(*activity);
    };
}

void OrvanellePrivate::startServices() {
    // The capabilities database gets its default list before the manager starts.
    if (capabilities_.setDefaultDevicesList) capabilities_.setDefaultDevicesList();
    if (auto m = manager()) m->start();
    // Running is stored even without a manager; the report then says 9, or 7 without Wi-Fi.
    lifecycleStatus_.store(static_cast<int32_t>(OVLSDKStatus::Running));
    reportLifecycleStatus();
}

void OrvanellePrivate::reportLifecycleStatus() {
    // Asked before the status lock is taken: the manager has a lock of its own.
    const auto m = manager();
    // noServer holds only while Running with a manager whose httpServerError is non-empty. For
    // example, Running with Wi-Fi and a server error reports 10; the same without Wi-Fi reports 7,
    // because NoWiFi is chosen first.
    const bool noServer = static_cast<OVLSDKStatus>(lifecycleStatus_.load()) == OVLSDKStatus::Running && m &&
                          !m->httpServerError().empty();
    OVLSDKStatus reported;
    {
        std::lock_guard lock(statusMutex_);
        const auto lifecycle = static_cast<OVLSDKStatus>(lifecycleStatus_.load());
        // Nothing to report before the start has said "starting".
        if (lifecycle == OVLSDKStatus::NotStarted) return;
        reported = networking().wifiAvailable() ? lifecycle : OVLSDKStatus::NoWiFi;
        if (reported == OVLSDKStatus::Running && noServer) reported = OVLSDKStatus::NoStreamingServer;
        status_.store(static_cast<int32_t>(reported));
    }
    // The delegate and the broadcast are called after statusMutex_ is released, so a handler that
    // reports status again does not block on that non-recursive mutex.
    if (auto d = delegate()) d->orvanelleStatusChanged(reported);
    postPublic(OrvanelleStatusChangedNotification);
}

void OrvanellePrivate::setStatus(OVLSDKStatus status) {
    {
        std::lock_guard lock(statusMutex_);
        // Stores the value as given, without the lifecycle and Wi-Fi computation; the next
        // lifecycle report overwrites it.
        status_.store(static_cast<int32_t>(status));
    }
    if (auto d = delegate()) d->orvanelleStatusChanged(status);
    postPublic(OrvanelleStatusChangedNotification);
}

// A change in Wi-Fi availability recomputes the status from the lifecycle, so 7 turns back into 8
// or 9 when the network returns.
void OrvanellePrivate::wifiAvailabilityChanged(const platform::Notification&) { reportLifecycleStatus(); }

void OrvanellePrivate::refreshServices() {
    if (auto m = manager()) m->refresh();
}

void OrvanellePrivate::enterBackground() {
    if (auto m = manager()) m->backgroundMode();
}

void OrvanellePrivate::terminateAllServices() {
    if (auto m = manager()) m->stop();
}

void OrvanellePrivate::reloadDevices() {
    const auto m = manager();
    // The manager and its registry may each be null; either one being null skips the reload.
    if (auto registry = m ? m->mediaControllerWrapper() : nullptr) {
        registry->removePlatinumRendererDevicesAndReload(true);
    }
}

void OrvanellePrivate::loadDevices() {
    if (auto m = manager()) m->scanForDevices();
}

void OrvanellePrivate::connectToZUZSession(const std::string& sessionID) {
    const auto f = features();
    // Without a features record, as before the start, or with the relay switch off, the session id
    // is dropped.
    if (!f || !f->ZUZ_SUPPORT()) return;
    auto m = manager();
    if (auto finder = m ? m->finders().zuz : nullptr) finder->connectToDeviceWithSessionID(sessionID);
}

void OrvanellePrivate::setExtension(bool extension) {
    std::lock_guard lock(mutex_);
    extension_ = extension;
}

bool OrvanellePrivate::getExtension() const {
    std::lock_guard lock(mutex_);
    return extension_;
}

void OrvanellePrivate::setPreferredDeviceUUID(std::optional<std::string> uuid) {
    std::lock_guard lock(mutex_);
    preferredDeviceUuid_ = std::move(uuid);
}

std::optional<std::string> OrvanellePrivate::preferredDeviceUuid() const {
    std::lock_guard lock(mutex_);
    return preferredDeviceUuid_;
}

void OrvanellePrivate::setRunUPNPInExtension(bool run) {
    std::lock_guard lock(mutex_);
    runUPNPInExtension_ = run;
}

bool OrvanellePrivate::runUPNPInExtension() const {
    std::lock_guard lock(mutex_);
    return runUPNPInExtension_;
}

std::string OrvanellePrivate::documentRoot() const {
    std::lock_guard lock(mutex_);
    return documentRoot_;
}

std::shared_ptr<OrvanelleDelegate> OrvanellePrivate::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

std::shared_ptr<FeatureProtocol> OrvanellePrivate::features() const {
    std::lock_guard lock(mutex_);
    return features_;
}

std::string OrvanellePrivate::httpServerUrl() const {
    const auto m = manager();
    const auto server = m ? m->httpServer() : nullptr;
    // Empty when there is no manager or the manager has no HTTP server.
    return server ? server->serverURL() : std::string();
}

bool OrvanellePrivate::automaticDevicePicker() const {
    const auto d = delegate();
    // An unimplemented picker, which answers an empty optional, counts as false, the same as
    // having no delegate.
    return d ? d->automaticDevicePicker().value_or(false) : false;
}

void OrvanellePrivate::willStartPlayURL() const {
    // The delegate's boolean answer is ignored here and in the two calls below.
    if (auto d = delegate()) d->willStartPlayURL();
}

void OrvanellePrivate::goToNowPlayingView() const {
    if (auto d = delegate()) d->goToNowPlayingView();
}

void OrvanellePrivate::playOnSelectedDevice(const std::string& url) const {
    if (auto d = delegate()) d->playOnSelectedDevice(url);
}

void OrvanellePrivate::logSent(const platform::Notification& notification) {
    // Any name other than the sent one, which in practice is the not-sent broadcast, takes the
    // failure texts.
    const bool sent = notification.name == OVLLoggerLogSentNotification;
    const std::string title = localized(sent ? "Orvanelle log sent" : "Orvanelle log file not sent.");
    const std::string message =
        localized(sent ? "Thank you for your cooperation!"
                       : "An error occurred while sending log file. Please try again later.");
    OVLCommon::showAlertWithType(kLogSentAlertType, title, message);
}

void OrvanellePrivate::postPublic(const char* name) {
    // The object of every public broadcast is this state; shared_from_this is valid because create
    // always hands out a shared_ptr.
    notifications().post(name, shared_from_this());
}

void OrvanellePrivate::orvanelleDidCancelDeviceSelection() { postPublic(OrvanelleDidCancelDeviceSelection); }

void OrvanellePrivate::orvanelleDidStartNetworkActivity() {
    postPublic(OrvanelleDidStartNetworkActivityNotification);
}

void OrvanellePrivate::orvanelleDidStopNetworkActivity() {
    postPublic(OrvanelleDidStopNetworkActivityNotification);
}

void OrvanellePrivate::orvanelleDidStopPlayingContent() {
    // The stop and layout relays also log, unlike the other relays.
    OVLLogMessage(this, "orvanelleDidStopPlayingContent");
    postPublic(OrvanelleDidStopPlayingContent);
}

void OrvanellePrivate::orvanelleButtonNeedsLayoutNotification() {
    OVLLogMessage(this, "orvanelleButtonNeedsLayoutNotification");
    postPublic(OrvanelleButtonNeedsLayoutNotification);
}

void OrvanellePrivate::orvanellePlaybackStarted() { postPublic(OrvanellePlaybackStarted); }

}  // namespace orv
