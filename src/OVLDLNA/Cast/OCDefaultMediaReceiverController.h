#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OVLDLNA/Cast/OCCastChannel.h"
#include "OVLDLNA/Cast/OCConstants.h"
#include "OVLDLNA/Cast/OCMediaControlChannel.h"
#include "OVLDLNA/Cast/OCMediaReceiverStatus.h"
#include "OVLDLNA/Cast/OCMediaStatus.h"

namespace orv {

class OCDefaultMediaReceiverController;

// The owner of a receiver channel. Told on the connection's work queue; every method is sent
// whenever a delegate is set.
class OCDefaultMediaReceiverControllerDelegate {
public:
    virtual ~OCDefaultMediaReceiverControllerDelegate() = default;
    // The configured application runs and the media channel is in place.
    virtual void applicationDidLaunchSuccessfully() = 0;
    // LAUNCH_ERROR, with the receiver's "reason".
    virtual void applicationFailedToLaunchWithError(const std::string& reason) = 0;
    virtual void mediaDidLoadSuccessfully(int64_t mediaSessionID) = 0;
    // A RECEIVER_STATUS listed the configured application.
    virtual void mediaReceiverControllerStatusDidUpdate(OCDefaultMediaReceiverController& controller,
                                                        const OCMediaReceiverStatus& status) = 0;
    virtual void mediaReceiverControllerMediaStatusDidUpdate(
        OCDefaultMediaReceiverController& controller, const std::shared_ptr<const OCMediaStatus>& status) = 0;
};

// The receiver namespace of one connection. Follows RECEIVER_STATUS until the application
// with chromecastAppID runs, then connects to its transport and registers the media channel
// with the connection. Afterwards it forwards the owner's media commands and, while the
// media plays, asks for the media status once a second.
//
// Launching itself is the connection's job (OCDeviceManager::launchApplication). The
// forwarding methods may be called from any thread and return the media channel's request
// ids (-1: nothing sent).
class OCDefaultMediaReceiverController : public OCCastChannel, public OCMediaControlChannelDelegate {
public:
    static constexpr char kReadyToCast[] = "Ready To Cast";
    static constexpr std::chrono::seconds kStatusPollInterval{1};

    static std::shared_ptr<OCDefaultMediaReceiverController> create(
        const std::string& protocolNamespace = kOCReceiverNamespace);

    std::shared_ptr<const OCMediaStatus> mediaStatus() const { return mediaChannel_->mediaStatus(); }
    int64_t play();
    int64_t pause();
    // The application's own stop message, then media STOP.
    int64_t stop();
    int64_t seekToPosition(double seconds);
    // LOAD with stream type 2 and no metadata; waits for a media status like every command.
    int64_t loadMediaFromURL(const std::string& url, const std::string& contentType, bool autoplay);
    int64_t loadMediaFromURL(const std::string& url, bool autoplay);  // as HLS
    int64_t loadMediaFromURL(const std::string& url);
    int64_t setVolume(double volume);
    int64_t mute(bool muted);
    int64_t sendAppDetails(const std::string& appDetails);
    int64_t requestMediaStatus();
    // Carries a status kept from an earlier connection over to this channel, then asks.
    int64_t requestMediaStatus(const OCMediaStatus& status);

    // The configured application's entry in the last status (its statusText becomes
    // "Ready To Cast"), or nothing.
    std::optional<OCMediaReceiverApplication> mediaReceiverApplication();

    void didReceiveTextMessage(const std::string& message) override;

    // "sender-" and a number from 0 to 99998.
    static std::string generateSenderId();

    OCMediaReceiverStatus status() const;
    std::string chromecastAppID() const;
    void setChromecastAppID(std::string appID);
    const std::shared_ptr<OCMediaControlChannel>& mediaChannel() const { return mediaChannel_; }
    bool applicationHasLaunched() const;
    const std::string& senderId() const { return senderId_; }
    std::string transportId() const;

    std::shared_ptr<OCDefaultMediaReceiverControllerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<OCDefaultMediaReceiverControllerDelegate> delegate);

    // OCMediaControlChannelDelegate
    void mediaControlChannelDidCompleteLoadWithSessionID(OCMediaControlChannel& channel,
                                                         int64_t sessionID) override;
    void mediaControlChannelDidUpdateStatus(OCMediaControlChannel& channel) override;

private:
    explicit OCDefaultMediaReceiverController(const std::string& protocolNamespace);
    // The first entry for chromecastAppID_; callers hold mutex_.
    OCMediaReceiverApplication* findApplicationLocked();

    const std::string senderId_;
    const std::shared_ptr<OCMediaControlChannel> mediaChannel_;

    mutable std::mutex mutex_;
    OCMediaReceiverStatus status_;
    std::string chromecastAppID_;
    bool applicationHasLaunched_ = false;
    std::string transportId_;
    std::weak_ptr<OCDefaultMediaReceiverControllerDelegate> delegate_;
};

}  // namespace orv
