#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orv {

// The process-wide Cast controller as the rest of the SDK drives it: discovery of Cast
// devices and control of the media on the connected one.
class ChromecastController {
public:
    using Provider = std::function<std::shared_ptr<ChromecastController>()>;

    // The receiver application launched until setAppID replaces it.
    static constexpr char kDefaultAppID[] = "9C07B3E5";

    virtual ~ChromecastController() = default;

    // The one controller, created on first use by the installed provider (the Cast
    // connector's, or a test's); null without one.
    static std::shared_ptr<ChromecastController> sharedInstance();
    static void setSharedInstanceProvider(Provider provider);

    virtual void setAppID(const std::string& appID) = 0;
    // Accepts new Cast devices again and browses for them; found devices go to the registry.
    virtual void scanChromecastDevices() = 0;
    virtual void stopScanningChromecastDevices() = 0;
    // Withdraws every Cast receiver from the registry and browses for them anew.
    virtual void reloadChromecastDevice() = 0;
    // PLAY when the last media status was PAUSED, else PAUSE.
    virtual void pause() = 0;
    virtual void seekToPosition(double seconds) = 0;
    // When connected: stops the receiver application and closes the connection.
    virtual void disconnect() = 0;
};

}  // namespace orv
