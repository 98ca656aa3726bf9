#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Cast/OCMediaStatus.h"

namespace orv {

class OCDevice;

// What one Cast connection tells the controller, on the connection's work queue.
class ChromecastConnectionDelegate {
public:
    virtual ~ChromecastConnectionDelegate() = default;
    virtual void deviceManagerDidConnect() = 0;
    // The connection did not open, or was lost or closed by the receiver.
    virtual void deviceManagerDidFailToConnectWithError(const std::string& error) = 0;
    // Reported only by disconnect().
    virtual void deviceManagerDidDisconnectWithError(const std::optional<std::string>& error) = 0;
    virtual void applicationDidLaunchSuccessfully() = 0;
    virtual void mediaDidLoadSuccessfully(int64_t sessionID) = 0;
    virtual void mediaStatusDidUpdate(const OCMediaStatus& status) = 0;
};

// The controller's view of one Cast V2 connection and its receiver and media channels:
// the device manager with the default media receiver controller added as a channel.
class ChromecastConnection {
public:
    using Factory = std::function<std::shared_ptr<ChromecastConnection>(
        const std::shared_ptr<OCDevice>& device, const std::string& clientPackageName,
        std::weak_ptr<ChromecastConnectionDelegate> delegate)>;

    virtual ~ChromecastConnection() = default;

    virtual void connect() = 0;
    virtual void disconnect() = 0;
    virtual bool isConnected() const = 0;
    virtual void clearDelegate() = 0;
    // Adds the receiver channel that launches, recognises and joins `appID`.
    virtual void addReceiverChannel(const std::string& appID) = 0;
    virtual void launchApplication(const std::string& appID) = 0;
    virtual void stopApplication() = 0;

    // Receiver controller commands; they do nothing once the connection has ended.
    virtual void loadMedia(const std::string& url, const std::string& contentType, bool autoplay) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void seek(double seconds) = 0;
    // The APP_UPDATE stop message, then media STOP.
    virtual void stop() = 0;
    virtual void sendAppUpdate(const std::string& json) = 0;
    // Installs a status kept from an earlier connection and asks for the current one.
    virtual void requestMediaStatus(const std::optional<OCMediaStatus>& status) = 0;
    // The media channel's last status, if any.
    virtual std::optional<OCMediaStatus> mediaStatus() const = 0;
};

}  // namespace orv
