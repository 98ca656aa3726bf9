#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Families/ReceiverApp/ReceiverAppDevice.h"
#include "OVLDLNA/Families/RegistryPort.h"
#include "OVLModel/OVLRendererDevice.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace orv {

namespace platform {
class HttpClient;
class NotificationCenter;
}

class FireTVDevice;
class WSServer;
class ZUZDevice;

// Told by a Fire TV device about itself; the Fire TV finder.
class FireTVDeviceDelegate {
public:
    virtual ~FireTVDeviceDelegate() = default;
    virtual void FireTVDeviceDetected(const std::shared_ptr<FireTVDevice>& device, bool isActive) = 0;
    virtual void FireTVDeviceRemoved(const std::shared_ptr<FireTVDevice>& device) = 0;
    virtual void FireTVDeviceDidBecomeActive(const std::shared_ptr<FireTVDevice>& device) = 0;
};

// One Fire TV that can run our receiver app, known from its DIAL record, from the app's own
// DLNA renderer, or from a cloud relay player. The app is checked and launched over DIAL and
// driven through the websocket server. DIAL requests are asynchronous; state changes and
// timers run on the environment's loop.
class FireTVDevice : public OVLRendererDevice,
                     public ReceiverAppDevice,
                     public std::enable_shared_from_this<FireTVDevice> {
public:
    static constexpr const char* kNoIP = "FireTVFlingNoIP";
    // Set while a Fire TV's receiver app is the current receiver.
    static constexpr const char* kAliasFireTVKey = "AliasFireTV";
    static constexpr const char* kDialAlias = "FIRETVDIAL";
    static constexpr const char* kRendererAlias = "FireTV";
    static constexpr const char* kRelayAlias = "FireTVOON";
    static constexpr auto kReadinessTick = std::chrono::microseconds(1'000'000 / 60);
    static constexpr int kReadinessTicks = 60 * 20;
    static constexpr auto kServerRetryDelay = std::chrono::milliseconds(500);
    // How long a launch waits for the receiver-app server to start, so that the app finds it
    // published; past this the launch goes ahead (it is published once the server starts).
    static constexpr int kLaunchServerRetries = 10;
    static constexpr auto kDialTimeout = std::chrono::seconds(60);

    struct Environment {
        std::shared_ptr<platform::HttpClient> http;
        // Required: where timers, retries and registry changes run.
        platform::RunLoop* loop = nullptr;
        // The receiver-app server, made and started by its first call; none: no app session.
        std::function<std::shared_ptr<WSServer>()> server;
        // The receiver app's DIAL application name.
        std::string dialAppName;
        std::function<bool()> fireTVSupport;
        // Where the device files itself, and whose current device it stops being; null: nowhere.
        RegistryPort* registry = nullptr;
        std::function<void(const std::string& key, bool value)> setUserDefaultBool;
        // Whether an address is private or link-local on one of our own subnets.
        std::function<bool(const std::string& host)> isOnOwnSubnet;
        // The maker's connection-lookup service, where a launched app finds our websocket
        // server; nothing is published without one.
        std::string senderDirectoryURL;
        std::string fireTVID;
        // Required: where the app's playback reports go.
        platform::NotificationCenter* center = nullptr;
    };

    static std::shared_ptr<FireTVDevice> initFireTVDialDevice(const OVLRendererDevice& record,
                                                              std::weak_ptr<FireTVDeviceDelegate> delegate,
                                                              Environment env);
    static std::shared_ptr<FireTVDevice> initWithFireTVDMRDevice(const OVLRendererDevice& record, Environment env);
    static std::shared_ptr<FireTVDevice> initWithZUZDevice(const std::shared_ptr<ZUZDevice>& relayDevice,
                                                           std::weak_ptr<FireTVDeviceDelegate> delegate,
                                                           Environment env);

    void updateFireTVDialDevicePropertiesInDevice(const OVLRendererDevice& record);
    void updateFireTVDMRDevicePropertiesInDevice(const OVLRendererDevice& record);
    void resetBackToBaseDeviceState();

    // DIAL: the application resource is appUrl followed directly by dialAppName.
    void launchFireTVApp(std::function<void(bool)> done);
    void isFireTVAppRunningThroughDial(std::function<void(bool)> done);
    void isFireTVAppInstalledThroughDial(BoolCompletion done);

    void playMedia(const std::string& url, const std::optional<std::string>& contentType);
    // Tells the sender directory where our websocket server is, for the app to look up;
    // `then` once the directory has answered (or there is nothing to tell).
    void publishSenderInfo(std::function<void()> then = nullptr);
    void sendZUZDeviceConnectRequest(const std::shared_ptr<ZUZDevice>& relayDevice);

    // OVLRendererDevice
    std::optional<std::string> iconURL() const override { return std::nullopt; }
    std::optional<std::string> host() const override { return ipAddress(); }
    std::optional<std::string> uuid() const override;
    std::optional<std::string> alias() const override;
    OVLRendererKind mrType() const override;
    bool isActive() const override { return isActiveFireTVDevice(); }
    bool isIOSDevice() const override { return false; }
    bool supportsNativePlayer() const override { return true; }
    std::optional<bool> doesSupportNativePlayerForDevice() const override { return true; }
    std::optional<bool> isNativePlayerRequiredForDevice() const override { return true; }
    bool doesNativePlayerSupportAds(BoolCompletion completion) override;
    bool requestNativePlayerInstallation() override { return true; }
    bool isNativePlayerInstalled(BoolCompletion completion) override;
    // From the last DIAL state seen: readiness is never asked of the TV on the caller's thread.
    std::optional<bool> isNativePlayerReady() const override;
    bool launchNativePlayerIfRequired(BoolCompletion completion) override;
    bool sendAppInformationUpdate(const platform::ValueDictionary& information) override;
    // Publishes our server now when it runs, else once it starts while this device is current.
    bool startWSServer() override;
    std::optional<std::string> getDLNAUUID() const override { return dlnaUuid(); }
    // False once a DIAL check could not reach the TV, until the TV answers again.
    std::optional<bool> isConnected() const override;
    // The DIAL device too, under its own uuid.
    std::vector<std::string> uuidsKnownToUPnP() const override;
    platform::ValueDictionary descriptionDict() const override;

    // ReceiverAppDevice
    std::string receiverAppHost() const override { return ipAddress(); }
    void processMessage(const platform::ValueDictionary& message) override;
    bool routedByFinder() const override { return true; }
    void socketServerReady() override;

    std::string ipAddress() const;
    std::optional<std::string> dlnaUuid() const { return locked(dlnaUuid_); }
    std::optional<std::string> dialUuid() const { return locked(dialUuid_); }
    std::optional<std::string> firstAddedDeviceUuid() const { return dialUuid(); }
    std::optional<std::string> url() const { return locked(url_); }
    std::optional<std::string> appUrl() const { return locked(appUrl_); }
    std::string dialAppName() const { return locked(dialAppName_); }
    bool isZUZ() const { return isZUZ_; }
    bool isActiveFireTVDevice() const { return locked(isActiveFireTVDevice_); }
    void setIsActiveFireTVDevice(bool active) { store(isActiveFireTVDevice_, active); }
    double progress() const { return locked(progress_); }
    // The app said "connected" over a connection from the TV that is still open (not through a
    // renderer or the relay): the finder hands this on to a record rebuilt for the same TV.
    bool appIntroducedOverOpenConnection() const;

private:
    explicit FireTVDevice(Environment env);
    platform::RunLoop& loop() const;
    std::optional<std::string> applicationResource() const;
    void dialRequest(const std::string& method, const std::string& url,
                     std::function<void(std::optional<std::string>)> done);
    // The receiver-app server: asking for it makes and starts it.
    std::shared_ptr<WSServer> appServer() const;
    bool serverStarted() const;
    void launchOnceServerRuns(BoolCompletion completion, int retriesLeft);
    void launchAndAwaitReadiness(BoolCompletion completion);
    // The app answers us as a renderer, or has connected to our websocket server.
    bool appReachable() const { return dlnaUuid().has_value() || appConnected(); }
    // The app said "connected" and its connection from the TV is still open.
    bool appConnected() const;
    // Takes what a DIAL answer says of the app: running, or closed by the user.
    void noteDialState(const std::optional<std::string>& body);
    void tryPendingPlay(uint64_t generation, bool first);
    void sendPlay(std::string url);
    void readinessTick();
    void finishReadiness(bool ready);

    Environment env_;
    std::weak_ptr<FireTVDeviceDelegate> delegate_;
    std::optional<std::string> dlnaUuid_;
    std::optional<std::string> dialUuid_;
    std::optional<std::string> url_;
    std::optional<std::string> dialURL_;  // the DIAL description's location
    std::optional<std::string> appUrl_;
    std::string dialAppName_;
    bool isZUZ_ = false;
    bool isActiveFireTVDevice_ = false;
    double progress_ = 0;
    // Loop-owned.
    std::atomic<bool> dialRunning_{false};
    std::atomic<bool> dialUnreachable_{false};
    bool runningCheckInFlight_ = false;
    int readinessTicks_ = 0;
    platform::TimerHandle readinessTimer_;
    BoolCompletion readinessCompletion_;
    std::function<void()> socketServerReady_;
    // Loop-owned: the URL waiting for the app, and which play it belongs to.
    std::optional<std::string> pendingPlay_;
    uint64_t playGeneration_ = 0;
};

}  // namespace orv
