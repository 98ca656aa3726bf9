#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "OVLDLNA/Cast/OCCastChannel.h"
#include "OVLDLNA/Cast/OCError.h"
#include "OVLDLNA/Cast/OCMediaInformation.h"
#include "OVLDLNA/Cast/OCMediaStatus.h"
#include "platform/Value.h"

namespace orv {

class OCMediaControlChannel;

// Told on the connection's work queue. Every method is optional.
class OCMediaControlChannelDelegate {
public:
    virtual ~OCMediaControlChannelDelegate() = default;
    virtual void mediaControlChannelDidCompleteLoadWithSessionID(OCMediaControlChannel&,
                                                                 int64_t /*sessionID*/) {}
    // Error "load_failed", code -1.
    virtual void mediaControlChannelDidFailToLoadMediaWithError(OCMediaControlChannel&, const OCError&) {}
    virtual void mediaControlChannelDidUpdateStatus(OCMediaControlChannel&) {}
    virtual void mediaControlChannelDidUpdateMetadata(OCMediaControlChannel&) {}
    // After every MEDIA_STATUS, with its request id (0 for the receiver's own broadcasts).
    virtual void mediaControlChannelRequestDidCompleteWithID(OCMediaControlChannel&, int64_t /*requestID*/) {}
    virtual void mediaControlChannelRequestDidFailWithID(OCMediaControlChannel&, int64_t, const OCError&) {}
};

// The media namespace of a launched receiver application: LOAD, PLAY, PAUSE, STOP, SEEK and
// GET_STATUS as JSON, every reply parsed into a fresh OCMediaStatus. Also carries the
// application's own APP_UPDATE messages.
//
// Commands return the request id they sent, or -1 when they sent nothing. Every command
// except requestStatus, sendStop and sendKill needs a status first (the reply to the first
// GET_STATUS gives one). Commands may come from any thread; replies arrive on the work queue.
class OCMediaControlChannel : public OCCastChannel {
public:
    static constexpr int kResumeStateUnchanged = 2;

    static std::shared_ptr<OCMediaControlChannel> create();

    int64_t loadMedia(const OCMediaInformation& mediaInfo, bool autoplay = false, double playPosition = 0,
                      const platform::Value& customData = {});
    int64_t play();
    int64_t playWithCustomData(const platform::Value& customData);
    int64_t pause(const platform::Value& customData = {});
    int64_t stop(const platform::Value& customData = {});
    int64_t seekToTimeInterval(double position, int resumeState = kResumeStateUnchanged,
                               const platform::Value& customData = {});
    int64_t requestStatus();
    // On the receiver namespace, from "sender-0" to "receiver-0".
    int64_t setStreamVolume(float volume, const platform::Value& customData = {});
    int64_t setStreamMuted(bool muted, const platform::Value& customData = {});
    // APP_UPDATE on the application-status namespace; appDetails travels as a string value.
    int64_t sendAppDetails(const std::string& appDetails);
    void sendStop();
    void sendKill();

    // Makes `status` the current one, then asks for the status (used after a reconnect).
    int64_t requestStatusForID(const OCMediaStatus& status);
    double approximateStreamPosition() const { return currentStreamPosition(); }

    void addPendingRequest(const std::string& command, int64_t requestID);
    void removePendingRequest(const std::string& command, int64_t requestID);

    void didReceiveTextMessage(const std::string& message) override;

    // Null until the first reply.
    std::shared_ptr<const OCMediaStatus> mediaStatus() const;
    OCMediaInformation mediaInformation() const;
    double currentStreamPosition() const;
    int32_t supportedMediaCommands() const;

    std::shared_ptr<OCMediaControlChannelDelegate> delegate() const;
    void setDelegate(std::weak_ptr<OCMediaControlChannelDelegate> delegate);

    // The "media" object of LOAD.
    static nlohmann::json dictionaryFromMediaInformation(const OCMediaInformation& mediaInfo);

protected:
    OCMediaControlChannel();

private:
    // The status's session id, or nothing when there is no status yet.
    std::optional<int64_t> sessionIDForCommand() const;
    int64_t sendSessionCommand(const char* type, nlohmann::json extra = nlohmann::json::object());
    int64_t sendAppUpdate(nlohmann::json message);

    mutable std::mutex mutex_;
    std::map<int64_t, std::string> pendingRequests_;
    std::shared_ptr<const OCMediaStatus> mediaStatus_;
    double currentStreamPosition_ = 0;
    int32_t supportedMediaCommands_ = 0;
    // What the receiver last said about the media; each survives messages that lack it.
    OCMediaInformation remembered_;
    std::weak_ptr<OCMediaControlChannelDelegate> delegate_;
};

}  // namespace orv
