/*
 * Sends media commands as JSON and turns each reply into state. A command reads the current
 * session id under the mutex, takes a request id and sends it, through this channel or through the
 * device manager for volume and APP_UPDATE. LOAD request ids are kept in pendingRequests_ so that
 * a MEDIA_STATUS or LOAD_FAILED carrying the same id is recognised as its answer.
 * didReceiveTextMessage updates the remembered media, position and status under the mutex, then
 * calls the delegate after releasing it.
 */
#include "OVLDLNA/Cast/OCMediaControlChannel.h"

#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Cast/OCConstants.h"
#include "OVLDLNA/Cast/OCDeviceManager.h"
#include "OVLDLNA/Cast/OCJsonReading.h"

namespace orv {

namespace {

constexpr char kLoadCommand[] = "LOAD";

// A null Value becomes {}, so customData in LOAD is always an object.
nlohmann::json objectOrEmpty(const platform::Value& value) {
    return value.isNull() ? nlohmann::json::object() : value.toJson();
}

// The float goes through its shortest text form, so 0.3f is sent as 0.3 rather than
// 0.30000001192092896.
double jsonNumberFromFloat(float value) { return std::stod(fmt::format("{}", value)); }

}  // namespace

OCMediaControlChannel::OCMediaControlChannel() : OCCastChannel(kOCMediaNamespace) {}

std::shared_ptr<OCMediaControlChannel> OCMediaControlChannel::create() {
    return std::shared_ptr<OCMediaControlChannel>(new OCMediaControlChannel());
}

std::shared_ptr<OCMediaControlChannelDelegate> OCMediaControlChannel::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void OCMediaControlChannel::setDelegate(std::weak_ptr<OCMediaControlChannelDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<const OCMediaStatus> OCMediaControlChannel::mediaStatus() const {
    std::lock_guard lock(mutex_);
    return mediaStatus_;
}

OCMediaInformation OCMediaControlChannel::mediaInformation() const {
    std::lock_guard lock(mutex_);
    return remembered_;
}

double OCMediaControlChannel::currentStreamPosition() const {
    std::lock_guard lock(mutex_);
    return currentStreamPosition_;
}

int32_t OCMediaControlChannel::supportedMediaCommands() const {
    std::lock_guard lock(mutex_);
    return supportedMediaCommands_;
}

// Keyed by request id; a repeated id overwrites the stored command.
void OCMediaControlChannel::addPendingRequest(const std::string& command, int64_t requestID) {
    std::lock_guard lock(mutex_);
    pendingRequests_[requestID] = command;
}

// Only the id is used to find the entry.
void OCMediaControlChannel::removePendingRequest(const std::string&, int64_t requestID) {
    std::lock_guard lock(mutex_);
    pendingRequests_.erase(requestID);
}

// metadata always goes out as an empty object, whatever the media information holds.
nlohmann::json OCMediaControlChannel::dictionaryFromMediaInformation(const OCMediaInformation& mediaInfo) {
    return {
        {"contentId", mediaInfo.contentID},           {"streamType", mediaInfo.streamType},
        {"contentType", mediaInfo.contentType},       {"metadata", nlohmann::json::object()},
        {"streamDuration", mediaInfo.streamDuration}, {"customData", objectOrEmpty(mediaInfo.customData)}};
}

// ---- commands ----------------------------------------------------------------------------

std::optional<int64_t> OCMediaControlChannel::sessionIDForCommand() const {
    std::lock_guard lock(mutex_);
    // A status exists after the first reply or after requestStatusForID.
    if (!mediaStatus_) return std::nullopt;
    return mediaStatus_->mediaSessionID;
}

int64_t OCMediaControlChannel::loadMedia(const OCMediaInformation& mediaInfo, bool autoplay,
                                         double playPosition, const platform::Value&) {
    // The session id is only a gate here; LOAD itself carries no mediaSessionId.
    if (!sessionIDForCommand()) return -1;
    const int64_t requestId = generateRequestID();
    // Recorded before sending, so a reply that arrives quickly still finds the entry.
    addPendingRequest(kLoadCommand, requestId);
    nlohmann::json message{{"type", "LOAD"},
                           {"media", dictionaryFromMediaInformation(mediaInfo)},
                           {"autoplay", autoplay},
                           {"currentTime", playPosition},
                           {"requestId", requestId}};
    return sendTextMessage(OCDeviceManager::convert2Json(message)) ? requestId : -1;
}

int64_t OCMediaControlChannel::sendSessionCommand(const char* type, nlohmann::json extra) {
    const auto sessionID = sessionIDForCommand();
    if (!sessionID) return -1;
    const int64_t requestId = generateRequestID();
    nlohmann::json message{{"type", type}, {"mediaSessionId", *sessionID}, {"requestId", requestId}};
    // update merges extra over the base keys; SEEK adds currentTime this way.
    message.update(extra);
    return sendTextMessage(OCDeviceManager::convert2Json(message)) ? requestId : -1;
}

int64_t OCMediaControlChannel::play() { return sendSessionCommand("PLAY"); }

// Custom data is not sent by any command; this is PLAY.
int64_t OCMediaControlChannel::playWithCustomData(const platform::Value&) { return play(); }

int64_t OCMediaControlChannel::pause(const platform::Value&) { return sendSessionCommand("PAUSE"); }

int64_t OCMediaControlChannel::stop(const platform::Value&) { return sendSessionCommand("STOP"); }

// Only the position is sent; the resume state and custom data are dropped.
int64_t OCMediaControlChannel::seekToTimeInterval(double position, int, const platform::Value&) {
    return sendSessionCommand("SEEK", {{"currentTime", position}});
}

int64_t OCMediaControlChannel::requestStatus() {
    // Works without a status by sending mediaSessionId 0.
    const int64_t sessionID = sessionIDForCommand().value_or(0);
    const int64_t requestId = generateRequestID();
    nlohmann::json message{{"type", "GET_STATUS"}, {"requestId", requestId}, {"mediaSessionId", sessionID}};
    return sendTextMessage(OCDeviceManager::convert2Json(message)) ? requestId : -1;
}

// Installing the status first gives the session commands an id before any reply arrives.
int64_t OCMediaControlChannel::requestStatusForID(const OCMediaStatus& status) {
    {
        std::lock_guard lock(mutex_);
        mediaStatus_ = std::make_shared<const OCMediaStatus>(status);
    }
    return requestStatus();
}

int64_t OCMediaControlChannel::setStreamVolume(float volume, const platform::Value&) {
    const auto sessionID = sessionIDForCommand();
    if (!sessionID) return -1;
    // Volume goes through the device manager on the receiver namespace; with no manager, nothing
    // is sent and -1 is returned.
    auto manager = deviceManager();
    const int64_t requestId = generateRequestID();
    nlohmann::json message{{"type", "SET_VOLUME"},
                           {"volume", {{"level", jsonNumberFromFloat(volume)}}},
                           {"requestId", requestId},
                           {"mediaSessionId", *sessionID}};
    const bool sent =
        manager && manager->sendTextMessage(OCDeviceManager::convert2Json(message), kOCReceiverNamespace);
    return sent ? requestId : -1;
}

int64_t OCMediaControlChannel::setStreamMuted(bool muted, const platform::Value&) {
    const auto sessionID = sessionIDForCommand();
    if (!sessionID) return -1;
    auto manager = deviceManager();
    const int64_t requestId = generateRequestID();
    // The volume object carries only muted and no level.
    nlohmann::json message{{"type", "SET_VOLUME"},
                           {"volume", {{"muted", muted}}},
                           {"requestId", requestId},
                           {"mediaSessionId", *sessionID}};
    const bool sent =
        manager && manager->sendTextMessage(OCDeviceManager::convert2Json(message), kOCReceiverNamespace);
    return sent ? requestId : -1;
}

int64_t OCMediaControlChannel::sendAppUpdate(nlohmann::json message) {
    auto manager = deviceManager();
    const int64_t requestId = generateRequestID();
    // Set after the caller's keys, so type, requestId and mediaSessionId replace any keys of the
    // same name.
    message["type"] = "APP_UPDATE";
    message["requestId"] = requestId;
    // 0 when there is no status, which is why sendStop and sendKill work before any reply.
    message["mediaSessionId"] = sessionIDForCommand().value_or(0);
    const bool sent = manager && manager->sendTextMessage(OCDeviceManager::convert2Json(message),
                                                          kOCAppStatusNamespace, sourceId(), destinationId());
    return sent ? requestId : -1;
}

int64_t OCMediaControlChannel::sendAppDetails(const std::string& appDetails) {
    // Of the APP_UPDATE senders, only this one needs a status.
    if (!sessionIDForCommand()) return -1;
    return sendAppUpdate({{"appDetails", appDetails}});
}

void OCMediaControlChannel::sendStop() { sendAppUpdate({{"stop", 1}}); }

void OCMediaControlChannel::sendKill() { sendAppUpdate({{"kill", 1}}); }

// ---- replies -----------------------------------------------------------------------------

void OCMediaControlChannel::didReceiveTextMessage(const std::string& text) {
    // Text that is not an object is logged and then handled as an empty object, which updates no
    // state and calls no delegate method.
    bool isObject = false;
    const nlohmann::json message = ocjson::parseObject(text, &isObject);
    if (!isObject)
        OVLLogMessage(this, fmt::format("Cast {} message of {} bytes is not a JSON object",
                                        protocolNamespace(), text.size()));
    // A missing id reads as 0, the id used by the receiver's own broadcasts.
    const int64_t requestId = ocjson::integer(message, "requestId").value_or(0);
    const auto type = ocjson::string(message, "type");
    const bool isMediaStatus = type == "MEDIA_STATUS";
    const bool isLoadFailed = type == "LOAD_FAILED";

    std::optional<int64_t> loadedSessionID;
    bool loadFailed = false;
    if (!message.empty()) {
        static const nlohmann::json kNone = nlohmann::json::object();
        const nlohmann::json* statusList = ocjson::find(message, "status");
        // Only the first status entry is read. Without one, kNone makes every field below read its
        // default, so the status is still replaced, with session id 0.
        const nlohmann::json& s =
            statusList && statusList->is_array() && !statusList->empty() && statusList->front().is_object()
                ? statusList->front()
                : kNone;
        const nlohmann::json* d = ocjson::findObject(s, "media");

        std::lock_guard lock(mutex_);
        if (d) {
            if (auto v = ocjson::string(*d, "contentId")) remembered_.contentID = *v;
            // A streamType or duration of 0 counts as absent, so an earlier value survives.
            if (auto v = ocjson::integer(*d, "streamType"); v && *v != 0) remembered_.streamType = *v;
            if (auto v = ocjson::string(*d, "contentType")) remembered_.contentType = *v;
            if (auto* v = ocjson::find(*d, "metadata")) remembered_.metadata = platform::Value::fromJson(*v);
            if (auto v = ocjson::number(*d, "duration"); v && *v != 0) remembered_.streamDuration = *v;
        }
        auto status = std::make_shared<OCMediaStatus>(
            OCMediaStatus::withSessionID(ocjson::integer(s, "mediaSessionId").value_or(0), remembered_));
        status->streamPosition = ocjson::number(s, "currentTime").value_or(0);
        status->playbackRate = static_cast<float>(ocjson::number(s, "playbackRate").value_or(0));
        status->playerState =
            static_cast<int64_t>(OCMediaPlayerStateFromString(ocjson::string(s, "playerState")));
        // Without a volume object, volume and muted stay as withSessionID set them.
        if (const auto* volume = ocjson::findObject(s, "volume")) {
            status->volume = static_cast<float>(ocjson::number(*volume, "level").value_or(0));
            status->isMuted = ocjson::boolean(*volume, "muted").value_or(false);
        }
        // An explicit null keeps the last position, while a missing key resets it to 0; for
        // example, "currentTime":null after 42.5 leaves 42.5. status->streamPosition is 0 in both
        // cases.
        const bool currentTimeIsNull = s.contains("currentTime") && s["currentTime"].is_null();
        if (!currentTimeIsNull) currentStreamPosition_ = ocjson::number(s, "currentTime").value_or(0);
        // A missing value reads as 0.
        supportedMediaCommands_ =
            static_cast<int32_t>(ocjson::integer(s, "supportedMediaCommands").value_or(0));
        mediaStatus_ = status;

        // The pending entry is not erased here; it stays until removePendingRequest.
        auto pending = pendingRequests_.find(requestId);
        const bool answersLoad = pending != pendingRequests_.end() && pending->second == kLoadCommand;
        if (isMediaStatus && answersLoad)
            loadedSessionID = status->mediaSessionID;
        else if (isLoadFailed && answersLoad)
            loadFailed = true;
    }

    // The delegate runs after the non-recursive mutex is released, so it can call the getters
    // without deadlocking.
    auto d = delegate();
    if (!d) return;
    if (loadedSessionID) d->mediaControlChannelDidCompleteLoadWithSessionID(*this, *loadedSessionID);
    if (loadFailed)
        d->mediaControlChannelDidFailToLoadMediaWithError(*this,
                                                          OCError{"load_failed", -1, "Failed to load media"});
    // Every MEDIA_STATUS, including one that answers a LOAD, reports an update and then completes
    // its request id.
    if (isMediaStatus) {
        d->mediaControlChannelDidUpdateStatus(*this);
        d->mediaControlChannelRequestDidCompleteWithID(*this, requestId);
    }
}

}  // namespace orv
