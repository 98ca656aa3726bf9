#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Families/OVLFamilyNotifications.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppDevice.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppInfo.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppMessages.h"
#include "OVLDLNA/Families/RegistryPort.h"
#include "OVLDLNA/Families/Samsung/OVLSAMSUNGWSDeviceControl.h"
#include "OVLModel/OVLRendererDevice.h"
#include "platform/HttpClient.h"
#include "platform/LoopTarget.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace orv {

class WSDeviceDelegate;
class WSServer;

// A Samsung Tizen TV that can run the maker's receiver app. It stands in the registry in
// place of the TV's UPnP renderer: on the DLNA path it is that renderer, on the native path
// it checks, launches and installs the app over the TV's REST service and drives it over
// the websocket server.
class SAMSUNGWSDevice : public OVLRendererDevice,
                        public OVLSAMSUNGWSDeviceControl,
                        public ReceiverAppDevice,
                        public std::enable_shared_from_this<SAMSUNGWSDevice> {
public:
    enum class SamsungNativeAppState : int32_t { NotInstalled = 0, Installed = 1, Connected = 3, SocketClosed = 4 };

    static constexpr std::chrono::seconds kInstallCheckTimeout{3};
    static constexpr std::chrono::seconds kRequestTimeout{60};
    static constexpr std::chrono::seconds kInstallPollInterval{5};
    static constexpr uint64_t kMaxInstallPolls = 10;  // the counter's last value before a reset

    // Everything the device takes from the SDK; every callback is made on `mainLoop` (required).
    struct Services {
        platform::RunLoop* mainLoop = nullptr;
        std::shared_ptr<platform::HttpClient> http;
        // The receiver-app server, made and started by its first call; none: no app session.
        std::function<std::shared_ptr<WSServer>()> server;
        platform::NotificationCenter* center = nullptr;  // required
        uint16_t tvPort = 8001;
        // Base URL of the sender directory ("/write" is added); empty: not published.
        std::string senderDirectoryURL;
        std::string appId = "Kq7WdLx3Pe.Orvanelle";
        std::string appIdWAS = "3202604918357";
        // The local HTTP server ("http://address:port") and the token of its live routes.
        std::function<std::string()> httpServerURL;
        std::function<std::string()> liveStreamToken;
        // What the app is told about the sender and the picture; its changes go to a
        // connected app at once. Null: nothing but the defaults.
        std::shared_ptr<ReceiverAppInfoSource> receiverAppInfo;
        // Where the device files itself again when its path changes; null: nowhere.
        RegistryPort* registry = nullptr;
        // This machine's addresses: a relay player's twin never sends to them.
        std::function<std::vector<std::string>()> ownAddresses;
    };

    static std::shared_ptr<SAMSUNGWSDevice> initWithDevice(const OVLRendererDevice& device,
                                                           std::weak_ptr<WSDeviceDelegate> delegate,
                                                           Services services);
    ~SAMSUNGWSDevice() override;

    // Identity by path.
    std::optional<std::string> uuid() const override;
    std::optional<std::string> alias() const override;
    OVLRendererKind mrType() const override;
    bool isActive() const override { return isActiveWSDevice(); }
    bool canControlVolume() const override { return false; }
    bool canMute() const override { return false; }
    bool isIOSDevice() const override { return false; }
    std::optional<std::string> iconURL() const override { return std::nullopt; }
    std::optional<std::string> getDLNAUUID() const override { return DLNAuuid(); }
    bool doesSupportCMAF() const override { return isCMAF_.load(); }
    platform::ValueDictionary descriptionDict() const override;
    void initWithProperties(const platform::ValueDictionary& properties) override;

    std::string ownUUID() const;
    void setOwnUUID(std::string uuid);
    std::string DLNAuuid() const;
    void setDLNAuuid(std::string uuid);
    std::optional<std::string> appID() const;
    std::string ipAddress() const { return host().value_or(""); }

    bool isActiveWSDevice() const { return isActiveWSDevice_.load(); }
    void setIsActiveWSDevice(bool active);
    std::optional<bool> setPlaybackURL(const std::optional<std::string>& url) override;
    std::optional<std::string> playbackURL() const;

    // Receiver-app player operations.
    bool supportsNativePlayer() const override;
    void setSupportsNativePlayer(bool supports) override { supportNativePlayer_ = supports; }
    std::optional<bool> doesSupportNativePlayerForDevice() const override { return supportsNativePlayer(); }
    std::optional<bool> isNativePlayerRequiredForDevice() const override { return false; }
    std::optional<bool> doesNativePlayerNeedOriginalResolution() const override { return false; }
    bool isNativePlayerInstalled(BoolCompletion completion) override;
    bool requestNativePlayerInstallation() override;
    bool launchNativePlayerIfRequired(BoolCompletion completion) override;
    bool doesNativePlayerSupportAds(BoolCompletion completion) override;
    std::optional<bool> doesNativePlayerHandleStreamOrientation() const override { return isReceiverAppRotationEnabled_.load(); }
    std::optional<bool> isConnected() const override { return isConnectionAllowOnTV_.load(); }
    std::optional<bool> isNativeAppConnected() const override { return isConnectionNativeAppAllowOnTV_.load(); }
    std::optional<bool> getIsNativeAppInstallOnDeviceCheckedFlag() const override {
        return isNativeAppInstallOnDeviceChecked_.load();
    }
    bool sendAppInformationUpdate(const platform::ValueDictionary& information) override;
    bool isSamsungNativeAppInstalledOnTV() const;

    // Playback, from the finder.
    void playMedia(const std::string& url, const std::optional<std::string>& contentType);
    void play();
    void pauseMedia();
    void resumeMedia() {}
    void seekMedia(uint64_t seconds);
    void stopMedia();
    void getPosition();

    // REST steps.
    void checkWhetherAppInstalledInDevice(std::function<void()> completion);
    void checkReceiverAppInstalledOrNot();
    void setReceiverAppInstallStatusCB(BoolCompletion callback);
    void checkDeviceStateAfterInstallCommand();
    void connectAppAsync(BoolCompletion completion);
    void launchAppStoreInstallPage();
    void launchAppWithCompletion(BoolCompletion completion);
    void publishSenderInfo(std::function<void()> then);
    void sendInitialAppDetails();
    // Ends install polling and drops the work kept for later; the finder calls it when the
    // device goes.
    void cancelPendingWork();

    // ReceiverAppDevice
    std::string receiverAppHost() const override { return ipAddress(); }
    void processMessage(const platform::ValueDictionary& message) override;
    void wsServerSocketClosed() override;
    void socketServerReady() override;

    SamsungNativeAppState nativeAppState() const { return nativeAppState_.load(); }
    ReceiverPlaybackState playbackState() const { return playbackState_.load(); }
    bool isReceiverAppFound() const { return isReceiverAppFound_.load(); }
    bool isInstallPageLaunched() const { return isInstallPageLaunched_.load(); }
    uint64_t installationPollingFlag() const { return installationPollingFlag_.load(); }
    bool shouldPlayOnReady() const { return shouldPlayOnReady_.load(); }

private:
    SAMSUNGWSDevice(std::weak_ptr<WSDeviceDelegate> delegate, Services services);
    // The receiver-app server: asking for it makes and starts it.
    std::shared_ptr<WSServer> appServer() const;
    bool onNativePath() const;
    bool isThisTVCurrent() const;
    void sendInstruction(const platform::ValueDictionary& instruction);
    void postNotification(const std::string& name, platform::ValueDictionary userInfo);
    void postUnauthorized(int code);
    std::string appInstanceURL(const std::string& id) const;
    // A relay twin's request to an address of this machine, loopback or unspecified.
    bool refusesTarget(const std::string& url) const;
    // Sends on the shared client; the answer (or a time-out on the loop's clock) comes on the loop.
    void request(platform::HttpRequest request, std::chrono::milliseconds timeout,
                 std::function<void(const platform::HttpResponse&)> completion);
    platform::RunLoop& loop() const;
    ReceiverAppInfo receiverAppInfo() const;
    // The picture changed (its ratio): a connected app is told at once.
    void receiverAppInfoDidChange();
    std::shared_ptr<WSDeviceDelegate> delegateLocked() const { return delegate_.lock(); }

    std::weak_ptr<WSDeviceDelegate> delegate_;
    Services services_;

    // Guarded by the base's mutex_.
    std::string ownUUID_;
    std::string DLNAuuid_;
    std::optional<std::string> appID_;
    mutable std::optional<std::string> pURL_;

    std::atomic<bool> isActiveWSDevice_{false};
    std::atomic<bool> supportNativePlayer_{true};
    std::atomic<SamsungNativeAppState> nativeAppState_{SamsungNativeAppState::NotInstalled};
    std::atomic<ReceiverPlaybackState> playbackState_{ReceiverPlaybackState::None};
    std::atomic<bool> isReceiverAppFound_{false};
    std::atomic<bool> isNativeAppInstallOnDeviceChecked_{false};
    std::atomic<bool> isInstallPageLaunched_{false};
    std::atomic<uint64_t> installationPollingFlag_{0};
    std::atomic<bool> isConnectionAllowOnTV_{false};
    std::atomic<bool> isConnectionNativeAppAllowOnTV_{false};
    std::atomic<bool> isReceiverAppRotationEnabled_{false};
    std::atomic<bool> isCMAF_{false};
    std::atomic<bool> shouldPlayOnReady_{false};

    // On the main loop only.
    BoolCompletion connectionCompletionBlock_;
    std::function<void()> socketServerReady_;
    BoolCompletion receiverAppInstallStatusCB_;
    platform::TimerHandle pollTimer_;
    std::vector<platform::TimerHandle> requestTimers_;  // time-outs of the requests under way
    // Where the answers of the requests come; one that arrives after the device has gone is dropped.
    platform::LoopTargetOwner answers_;
    ReceiverAppInfoSource::Subscription appInfoSubscription_;
};

}  // namespace orv
