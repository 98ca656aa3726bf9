/*
 * Tracks one connection's receiver namespace. didReceiveTextMessage folds RECEIVER_STATUS into
 * status_; once the configured application is listed with a transport, it sends CONNECT to that
 * transport, points the media channel at it, registers the channel and asks for media status.
 * Media commands go straight to the media channel, which reports back through the two
 * OCMediaControlChannelDelegate methods, and a Playing status schedules the next status request.
 * Shared state sits behind mutex_, and delegate calls happen after it is released.
 */
#include "OVLDLNA/Cast/OCDefaultMediaReceiverController.h"

#include <fmt/format.h>

#include <random>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Cast/OCDeviceManager.h"
#include "OVLDLNA/Cast/OCJsonReading.h"

namespace orv {

// The sender id is fixed for the controller's life; it is the CONNECT's source and becomes the
// media channel's source id at launch.
OCDefaultMediaReceiverController::OCDefaultMediaReceiverController(const std::string& protocolNamespace)
    : OCCastChannel(protocolNamespace),
      senderId_(generateSenderId()),
      mediaChannel_(OCMediaControlChannel::create()) {}

std::shared_ptr<OCDefaultMediaReceiverController> OCDefaultMediaReceiverController::create(
    const std::string& protocolNamespace) {
    // Built with new because the constructor is private; the media channel's delegate is set here
    // because a weak pointer to the controller exists only once a shared_ptr owns it.
    std::shared_ptr<OCDefaultMediaReceiverController> controller(
        new OCDefaultMediaReceiverController(protocolNamespace));
    controller->mediaChannel_->setDelegate(std::weak_ptr<OCMediaControlChannelDelegate>(controller));
    return controller;
}

std::string OCDefaultMediaReceiverController::generateSenderId() {
    // One generator and mutex serve every controller in the process. Example: a draw of 100000
    // gives 100000 % 99999 = 1, so "sender-1".
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    uint32_t n;
    {
        std::lock_guard lock(mutex);
        n = static_cast<uint32_t>(generator());
    }
    return "sender-" + std::to_string(n % 99999);
}

// ---- properties --------------------------------------------------------------------------

OCMediaReceiverStatus OCDefaultMediaReceiverController::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::string OCDefaultMediaReceiverController::chromecastAppID() const {
    std::lock_guard lock(mutex_);
    return chromecastAppID_;
}

void OCDefaultMediaReceiverController::setChromecastAppID(std::string appID) {
    std::lock_guard lock(mutex_);
    chromecastAppID_ = std::move(appID);
}

bool OCDefaultMediaReceiverController::applicationHasLaunched() const {
    std::lock_guard lock(mutex_);
    return applicationHasLaunched_;
}

std::string OCDefaultMediaReceiverController::transportId() const {
    std::lock_guard lock(mutex_);
    return transportId_;
}

std::shared_ptr<OCDefaultMediaReceiverControllerDelegate> OCDefaultMediaReceiverController::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void OCDefaultMediaReceiverController::setDelegate(
    std::weak_ptr<OCDefaultMediaReceiverControllerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// ---- forwarding --------------------------------------------------------------------------

int64_t OCDefaultMediaReceiverController::play() { return mediaChannel_->play(); }

int64_t OCDefaultMediaReceiverController::pause() { return mediaChannel_->pause(); }

// Returns only the id of the media STOP; the result of sendStop is not kept.
int64_t OCDefaultMediaReceiverController::stop() {
    mediaChannel_->sendStop();
    return mediaChannel_->stop();
}

int64_t OCDefaultMediaReceiverController::seekToPosition(double seconds) {
    return mediaChannel_->seekToTimeInterval(seconds);
}

int64_t OCDefaultMediaReceiverController::loadMediaFromURL(const std::string& url,
                                                           const std::string& contentType, bool autoplay) {
    OCMediaInformation info;
    info.contentID = url;
    info.streamType = 2;
    info.contentType = contentType;
    return mediaChannel_->loadMedia(info, autoplay);
}

int64_t OCDefaultMediaReceiverController::loadMediaFromURL(const std::string& url, bool autoplay) {
    return loadMediaFromURL(url, "application/vnd.apple.mpegurl", autoplay);
}

int64_t OCDefaultMediaReceiverController::loadMediaFromURL(const std::string& url) {
    return loadMediaFromURL(url, false);
}

int64_t OCDefaultMediaReceiverController::setVolume(double volume) {
    // The double is narrowed to float; no range check is made here.
    return mediaChannel_->setStreamVolume(static_cast<float>(volume));
}

int64_t OCDefaultMediaReceiverController::mute(bool muted) { return mediaChannel_->setStreamMuted(muted); }

int64_t OCDefaultMediaReceiverController::sendAppDetails(const std::string& appDetails) {
    return mediaChannel_->sendAppDetails(appDetails);
}

int64_t OCDefaultMediaReceiverController::requestMediaStatus() { return mediaChannel_->requestStatus(); }

int64_t OCDefaultMediaReceiverController::requestMediaStatus(const OCMediaStatus& status) {
    return mediaChannel_->requestStatusForID(status);
}

// ---- receiver status ---------------------------------------------------------------------

OCMediaReceiverApplication* OCDefaultMediaReceiverController::findApplicationLocked() {
    // Matches appId exactly and stops at the first hit; as a side effect it rewrites that entry's
    // statusText in status_ to kReadyToCast.
    for (auto& application : status_.applications) {
        if (application.appId == chromecastAppID_) {
            application.statusText = kReadyToCast;
            return &application;
        }
    }
    return nullptr;
}

std::optional<OCMediaReceiverApplication> OCDefaultMediaReceiverController::mediaReceiverApplication() {
    std::lock_guard lock(mutex_);
    const auto* application = findApplicationLocked();
    return application ? std::optional(*application) : std::nullopt;
}

void OCDefaultMediaReceiverController::didReceiveTextMessage(const std::string& text) {
    bool isObject = false;
    const nlohmann::json message = ocjson::parseObject(text, &isObject);
    // A payload that is not a JSON object is only logged; processing goes on with what parseObject
    // returned, and the type lookups below decide what happens.
    if (!isObject)
        OVLLogMessage(this, fmt::format("Cast {} message of {} bytes is not a JSON object",
                                        protocolNamespace(), text.size()));
    const auto type = ocjson::string(message, "type");

    // Outcomes are gathered under the lock and acted on after it, because mutex_ is not recursive:
    // a delegate calling status() or transportId() from its callback would otherwise deadlock.
    std::optional<OCMediaReceiverStatus> statusForDelegate;
    std::optional<std::string> launchError;
    bool readyToCast = false;
    bool launchNow = false;
    std::string transportId;
    {
        std::lock_guard lock(mutex_);
        if (type == "RECEIVER_STATUS") {
            // A message without a "status" object reads as empty, so every field below keeps its
            // previous value.
            static const nlohmann::json kNone = nlohmann::json::object();
            const auto* found = ocjson::findObject(message, "status");
            const nlohmann::json& s = found ? *found : kNone;
            if (auto v = ocjson::boolean(s, "isActiveInput")) status_.isActiveInput = *v;
            if (auto v = ocjson::boolean(s, "isStandBy")) status_.isStandBy = *v;
            if (const auto* volume = ocjson::findObject(s, "volume")) {
                if (auto v = ocjson::number(*volume, "level")) status_.volumeLevel = static_cast<float>(*v);
                if (auto v = ocjson::boolean(*volume, "muted")) status_.volumeMuted = *v;
            }
            // The application list is replaced whole only when "applications" is an array; missing
            // string fields become empty strings rather than dropping the entry.
            if (const auto* list = ocjson::find(s, "applications"); list && list->is_array()) {
                std::vector<OCMediaReceiverApplication> applications;
                for (const auto& entry : *list) {
                    OCMediaReceiverApplication application;
                    application.appId = ocjson::string(entry, "appId").value_or("");
                    application.displayName = ocjson::string(entry, "displayName").value_or("");
                    if (const auto* v = ocjson::find(entry, "namespaces"))
                        application.namespaces = platform::Value::fromJson(*v);
                    application.statusText = ocjson::string(entry, "statusText").value_or("");
                    application.transportId = ocjson::string(entry, "transportId").value_or("");
                    applications.push_back(std::move(application));
                }
                status_.applications = std::move(applications);
            }
            // Since findApplicationLocked has just set the entry's statusText, readyToCast is true
            // whenever the configured application is listed. The transport is taken only while the
            // receiver is not in standby, so a standby status keeps the previous transportId_.
            if (const auto* application = findApplicationLocked()) {
                readyToCast = application->statusText == kReadyToCast;
                if (!status_.isStandBy) transportId_ = application->transportId;
                statusForDelegate = status_;
            }
        } else if (type == "LAUNCH_ERROR") {
            // A LAUNCH_ERROR without "reason" is reported with an empty string.
            launchError = ocjson::string(message, "reason").value_or("");
        }
        // Launch handling runs once per controller and needs a known transport plus this message's
        // ready flag. Example: a RECEIVER_STATUS listing the app with transportId "t1" outside
        // standby sets transportId_ and launchNow; the flag then keeps later statuses from
        // repeating it.
        if (!applicationHasLaunched_ && !transportId_.empty() && readyToCast) {
            applicationHasLaunched_ = true;
            launchNow = true;
            transportId = transportId_;
        }
    }

    auto d = delegate();
    if (statusForDelegate && d) d->mediaReceiverControllerStatusDidUpdate(*this, *statusForDelegate);
    if (launchError && d) d->applicationFailedToLaunchWithError(*launchError);
    if (!launchNow) return;

    // With no live manager, CONNECT and registration are skipped, yet applicationHasLaunched_ is
    // already set and the delegate is still told of the launch.
    auto manager = deviceManager();
    if (manager)
        manager->sendTextMessage(R"({"type":"CONNECT"})", kOCConnectionNamespace, senderId_, transportId);
    // The ids are set before addChannel so the media channel addresses the application's transport
    // from its first message; the status request comes last so the channel has a manager to send
    // through.
    mediaChannel_->setSourceId(senderId_);
    mediaChannel_->setDestinationId(transportId);
    if (manager) manager->addChannel(mediaChannel_);
    if (d) d->applicationDidLaunchSuccessfully();
    requestMediaStatus();
}

// ---- media channel -----------------------------------------------------------------------

void OCDefaultMediaReceiverController::mediaControlChannelDidCompleteLoadWithSessionID(OCMediaControlChannel&,
                                                                                       int64_t sessionID) {
    if (auto d = delegate()) d->mediaDidLoadSuccessfully(sessionID);
}

void OCDefaultMediaReceiverController::mediaControlChannelDidUpdateStatus(OCMediaControlChannel& channel) {
    auto status = channel.mediaStatus();
    if (auto d = delegate()) d->mediaReceiverControllerMediaStatusDidUpdate(*this, status);
    // Only a Playing status keeps the poll going: each such update schedules one more request, so
    // polling ends at the first status in another state or with no status.
    if (!status || status->playerState != static_cast<int64_t>(OCMediaPlayerState::Playing)) return;
    if (auto manager = deviceManager()) {
        // The work holds a weak pointer, so a controller destroyed meanwhile is not kept alive and
        // no request is sent; the cast is needed because weak_from_this yields the OCCastChannel
        // base.
        manager->executeWorkAfter(kStatusPollInterval, [weak = weak_from_this()] {
            if (auto self = std::static_pointer_cast<OCDefaultMediaReceiverController>(weak.lock()))
                self->requestMediaStatus();
        });
    }
}

}  // namespace orv
