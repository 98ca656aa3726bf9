#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Families/LG/LGSRWebSocket.h"
#include "OVLDLNA/Families/LG/OVLLGTVWSDeviceControl.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppDevice.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppMessages.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppServerPort.h"
#include "OVLDLNA/Families/RegistryPort.h"
#include "OVLModel/OVLRendererDevice.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace orv {

namespace platform {
class SecretStore;
}

class ServiceDescription;
class ZUZDevice;

enum class LGTVLaunchState : int32_t { NotLaunched = 0, Launched = 1 };
enum class LGTVInstallationState : int32_t { Installed = 0, NotInstalled = 1, Undetermined = 2 };
enum class LGTVConnectionState : int32_t { Registered = 0, NotRegistered = 1, Denied = 2 };

// One LG webOS TV: a receiver whose identity follows its playback path (the maker's
// receiver app, or the TV's own DLNA renderer), and the TV's control link (pairing, app
// list, launch, close, store page). Everything runs on the main loop.
class LGTVWSDevice : public OVLRendererDevice,
                     public OVLLGTVWSDeviceControl,
                     public LGSRWebSocketDelegate,
                     public ReceiverAppDevice,
                     public std::enable_shared_from_this<LGTVWSDevice> {
public:
    using StringCompletion = std::function<void(const std::optional<std::string>&)>;

    static constexpr uint16_t kTVPort = 3001;
    static constexpr const char* kAppCheckTimedOut = "App Check Timed Out";

    // What the device reaches outside itself; unset members do nothing.
    struct Services {
        platform::RunLoop* mainLoop = nullptr;
        // The control socket to the TV (host, port, pinned key); the client of this folder
        // on the SDK's network thread in the application.
        std::function<std::shared_ptr<LGSRWebSocket>(const std::string& host, uint16_t port,
                                                     const std::optional<std::string>& pinnedKey,
                                                     std::weak_ptr<LGSRWebSocketDelegate> delegate)>
            makeSocket;
        platform::SecretStore* secrets = nullptr;
        // Features.LGNativeID
        std::string receiverAppID;
        std::string applicationName;
        uint16_t tvPort = kTVPort;
        // Where the device files itself; null: nowhere.
        RegistryPort* registry = nullptr;
        // The LG finder; without one the device marks itself active.
        std::function<void(const std::shared_ptr<LGTVWSDevice>&)> deviceDidBecomeActive;
        std::function<bool(double)> isVersionAvailableForNativeApp;
        // The receiver-app websocket server: its announced address and port, and the texts
        // to the app, made and started by its first call; none: the device has no app session.
        // Asked at each use, never kept: the server is the root's and goes with the network
        // loop it posts to, which a device may outlive.
        std::function<std::shared_ptr<ReceiverAppServerPort>()> appServer;
        // OVLDeviceStateNotification
        std::function<void()> postDeviceState;

        // ---- the receiver-app session ----
        std::function<std::string()> httpServerURL;
        // The live routes answer only requests that carry the HTTP server's token.
        std::function<std::string()> liveStreamToken;
        // The device's own app information ("deviceType", "orientation", "ABTestScenario").
        std::function<platform::ValueDictionary()> appInformation;
        // OVLLGTVWSMediaPlaybackProgressNotification
        std::function<void(const std::shared_ptr<LGTVWSDevice>&, const platform::ValueDictionary&)> postProgress;
        // OVLLGTVNoDataRestartMirroring
        std::function<void(const std::shared_ptr<LGTVWSDevice>&)> noDataRestartMirroring;
        // Asks for the TV's renderer now (the finder's look-up); none: the device only waits.
        std::function<void(const std::shared_ptr<LGTVWSDevice>&)> rendererWanted;
    };

    // How long a Start that needs the TV's renderer waits for it, on the main loop's clock.
    static constexpr std::chrono::seconds kRendererWait{5};

    static constexpr std::chrono::seconds kSecondsBetweenHeartBeat{1};
    static constexpr std::chrono::seconds kLoadRepeat{4};
    static constexpr std::chrono::seconds kLoadGiveUp{60};
    static constexpr std::chrono::seconds kNoDataWatch{10};
    static constexpr std::chrono::milliseconds kRelayRetry{500};
    static constexpr std::chrono::seconds kRelayGiveUp{20};

    // Null unless "serviceId" is "webOS TV". start() opens the link.
    static std::shared_ptr<LGTVWSDevice> initWithDictionary(const platform::ValueDictionary& dictionary,
                                                            Services services);
    static std::shared_ptr<LGTVWSDevice> initWithService(const ServiceDescription& service, Services services);
    // A TV reported by the cloud relay: it starts registered and launched, and learns
    // through the relay where our websocket server listens.
    static std::shared_ptr<LGTVWSDevice> initWithZUZDevice(const std::shared_ptr<ZUZDevice>& relayDevice,
                                                           Services services);
    // The relay address for the relay device's host: its reported LAN address when known.
    static std::optional<std::string> relayDeviceAddress(const ZUZDevice& relayDevice);
    ~LGTVWSDevice() override;
    // A device not reached through the relay opens its socket (and registers when a key is stored).
    void start();

    // ---- identity and path ----
    static bool shouldForceDLNAwithURL(const std::optional<std::string>& url);
    OVLRendererKind mrType() const override;
    std::optional<std::string> alias() const override;
    std::optional<std::string> uuid() const override;
    std::string serviceUuid() const;
    std::optional<std::string> getDLNAUUID() const override { return DLNAuuid(); }
    std::optional<std::string> DLNAuuid() const;
    void setDLNAuuid(std::optional<std::string> uuid);
    bool matchesUUID(const std::optional<std::string>& uuid) const override;
    // Refuses (false) a URL that needs the TV's renderer before the renderer is known.
    std::optional<bool> setPlaybackURL(const std::optional<std::string>& url) override;
    // A URL that turns an active TV to the DLNA path waits for the TV's renderer, asked for at
    // once: yes when it is known, no after kRendererWait on the main loop's clock.
    bool isReadyToPlayURL(const std::optional<std::string>& url, BoolCompletion completion) override;
    void setIsActiveLGTVWSDevice(bool active);
    // Hands the device to the registry again after its identity changed from `previousUUID`;
    // the listing under the old uuid goes first, so the registry never holds it twice.
    void registerAgain(const std::optional<std::string>& previousUUID);
    // Whether the registry's current renderer is this TV.
    bool isCurrentRenderer() const;
    bool isActive() const override;
    bool isActiveLGTVWSDevice() const { return isActive(); }
    bool zuzDevice() const { return isZUZ_; }

    // ---- renderer-device answers ----
    std::optional<bool> isConnecting() const override { return connecting_; }
    std::optional<bool> isConnected() const override { return connected_; }
    std::optional<bool> isConnectionRequired() const override { return !connected_; }
    bool supportsNativePlayer() const override;
    void setSupportsNativePlayer(bool support) override;
    std::optional<bool> doesSupportNativePlayerForDevice() const override { return supportsNativePlayer(); }
    std::optional<bool> isNativePlayerRequiredForDevice() const override { return false; }
    bool doesNativePlayerSupportAds(BoolCompletion completion) override;
    bool isCurrentDevice() const override;
    void setIsCurrentDevice(bool current) override;
    std::optional<double> getDeviceOSVersion() const override { return deviceOSReleaseVersion_; }
    bool doesSupportCMAF() const override;
    bool isReceiverAppLaunched() const override { return launchState_ == LGTVLaunchState::Launched; }
    std::optional<bool> getIsNativeAppInstallOnDeviceCheckedFlag() const override {
        return isNativeAppInstallOnDeviceChecked_;
    }
    std::optional<std::string> iconURL() const override { return std::nullopt; }
    std::optional<std::string> ipAddress() const { return host(); }
    bool isIOSDevice() const override { return false; }
    platform::ValueDictionary descriptionDict() const override;
    bool setTVConnectionState(bool state) override;
    bool setTVInstallationState(bool state) override;
    bool setTVLaunchState(bool state) override;
    bool setMediaPlayUrl(const std::optional<std::string>& url) override;
    std::optional<std::string> getPlaybackWebServerInstanceIpAddress() const override;
    std::optional<std::string> getPlaybackWebServerInstancePort() const override;

    // ---- the receiver-app session ----
    void playMedia(const std::optional<std::string>& url, const std::optional<std::string>& contentType);
    void playMediaOnReceiverApp(const std::optional<std::string>& url, const std::optional<std::string>& contentType);
    void play();
    void pauseMedia();
    void resumeMedia() {}
    void seekMedia(uint64_t seconds);
    void stopMedia();
    // The lower-case "load" with a new URL; a mirroring URL becomes our "/spiegel" route.
    void loadMedia(const std::optional<std::string>& url);
    // The app is never asked: its own reports carry the position.
    void getPosition() {}
    // The websocket server failed: the app is told to wait for the new address, and the
    // heartbeat waits for it instead of declaring the app lost.
    void handleWebsocketServerFail(const std::string& error);
    bool waitsForNewWebSocketDetail() const { return sendNewWebSocketDetail_; }
    static constexpr const char* kServerFailParameter = "wsServer";
    bool sendAppInformationUpdate(const platform::ValueDictionary& information) override;
    void sendHeartBeat();
    bool isAlive() const;
    ReceiverPlaybackState playbackState() const { return playbackState_; }
    const std::optional<std::string>& sessionId() const { return sessionId_; }
    std::optional<std::string> alternateHost() const { return locked(alternateHost_); }
    void setAlternateHost(std::optional<std::string> host) { store(alternateHost_, std::move(host)); }
    bool connectedWithReceiverApp() const { return connectedWithReceiverApp_; }

    // ReceiverAppDevice
    std::string receiverAppHost() const override { return host().value_or(""); }
    void processMessage(const platform::ValueDictionary& message) override;
    bool acceptsAlternateIdentity(const std::string& uuid, const platform::ValueDictionary& message) override;
    void socketServerReady() override;
    bool restartsServerOnFail() const override { return true; }

    // ---- latency control (signed nanoseconds; an interval below zero counts as zero) ----
    struct Latency {
        int64_t buffer = 0;
        int64_t totalBuffer = 0;
        int64_t totalBufferCount = 0;
        int64_t lastKnownPosition = 0;
        int64_t lastPositionUpdateTime = 0;
        int64_t lastStalledTime = 0;
        int64_t lastDelayModificationTime = 0;
        int64_t acceptableDelay = 2'000'000'000;
        int64_t minAcceptableDelay = 1'000'000'000;
    };
    Latency latency() const;
    double playbackAccelerationMarginSec() const override;
    void setPlaybackAccelerationMarginSec(double seconds) override;
    std::optional<uint64_t> durationToSkipFrameInNanoSec(uint64_t playbackStartNs, uint64_t skippedNs, uint32_t fps,
                                                         uint32_t maxKeyFrameInterval) override;
    uint64_t durationToSkipFrameInNanoSecForCMAFStream(uint64_t playbackStartNs, uint64_t skippedNs, uint32_t fps,
                                                       uint32_t maxKeyFrameInterval) const;
    void updateMinAccepableDelay();

    // ---- the TV link ----
    void openSocket(BoolCompletion completion);
    void closeSocket();
    void connectAppWithKey(const std::optional<std::string>& key, BoolCompletion action);
    void connectApp(BoolCompletion completion);
    // Only digits are sent; anything else is refused (completion NO) without a message.
    bool sendPin(const std::string& pin, BoolCompletion completion) override;
    void fetchAPPListWithCompletion(StringCompletion waiter);
    bool isAppInstalledInDevice(BoolCompletion completion);
    // Always answers "I will answer": the completion gets the real answer once, after pairing.
    bool isNativePlayerInstalled(BoolCompletion completion) override;
    bool requestNativePlayerInstallation() override;
    void launchAppStoreIfNotInstalled() override;
    void launchAppStore();
    void launchAppWithCompletion(BoolCompletion completion, const platform::ValueDictionary& params);
    void launchAppWithCompletion(BoolCompletion completion);
    void closeAppWithCompletion(BoolCompletion completion);
    // The TV showed another key than the one trusted at pairing; pairAgain() forgets both
    // and starts a new pairing.
    bool hasCertificateMismatch() const { return certificateMismatch_; }
    // The TV's key as trusted at pairing, when it was paired.
    std::optional<std::string> pinnedKey() const;
    void pairAgain();

    static nlohmann::json manifest(const std::string& applicationName);
    static std::vector<std::string> permissions();
    static std::string pairingKeyName(const std::string& uuid) { return "key_for_" + uuid; }
    static std::string pinKeyName(const std::string& uuid) { return "certpin_for_" + uuid; }

    LGTVLaunchState launchState() const { return launchState_; }
    LGTVInstallationState installationState() const { return installationState_; }
    LGTVConnectionState conectionState() const { return conectionState_; }
    bool socketOpened() const { return socketOpened_; }
    size_t appListWaiterCount() const { return gotAppListCBs_.size(); }
    const std::optional<std::string>& curLaunchSessionId() const { return curLaunchSessionId_; }

    // LGSRWebSocketDelegate
    void webSocketDidReceiveMessage(LGSRWebSocket& socket, const std::string& message) override;
    void webSocketDidOpen(LGSRWebSocket& socket) override;
    void webSocketDidFailWithError(LGSRWebSocket& socket, const LGSRWebSocketError& error) override;
    void webSocketDidCloseWithCode(LGSRWebSocket& socket, int code, const std::string& reason, bool wasClean) override;
    void webSocketDidGetCertificates(LGSRWebSocket& socket, const std::vector<std::string>& records) override;

private:
    explicit LGTVWSDevice(Services services);
    // The receiver-app server: asking for it makes and starts it.
    std::shared_ptr<ReceiverAppServerPort> appServer() const;

    struct AppListWaiter {
        uint64_t id;
        StringCompletion completion;
        platform::TimerHandle timer;
    };

    void defaultActionsAfterConnectingResponse(bool ok);
    void afterRegistration(std::function<void(bool)> next);
    // The registration's one result, to its own block and then to everyone waiting on it.
    void finishRegistration(bool ok);
    void registrationRefused(bool invalidPin, const std::optional<std::string>& error);
    void appInstallationCheckTimedOut(uint64_t waiterId);
    void pollToCheckAppInstallationStatus();
    void becameActive();
    void sendZUZDeviceConnectRequest(std::weak_ptr<ZUZDevice> relayDevice);
    bool sendJSON(const std::string& text);
    void after(std::chrono::milliseconds delay, std::function<void(LGTVWSDevice&)> task);
    std::chrono::milliseconds nextBackoff(std::chrono::milliseconds& current);
    std::optional<std::string> storedKey() const;
    void noteSocketGone();
    bool sendToApp(const platform::ValueDictionary& message);
    bool sendTextToApp(const std::string& text);
    bool appConnectionEstablished() const;
    int64_t nowNanos() const;
    void failPlayback(const std::string& why);
    void scheduleHeartBeat();
    void latencyAtPlay(int64_t now);
    void stallResponse(int64_t now);
    void notePosition(double position, double buffer, int64_t time);
    std::string spiegelURL() const;
    // Playing `url` needs the TV's renderer, which is not known yet.
    bool needsRendererFor(const std::optional<std::string>& url) const;
    void rendererBecameKnown();

    Services services_;
    std::string ownUUID_;
    std::optional<std::string> DLNAuuid_;
    // Starts waiting for the renderer, on the main loop. The slot is shared with the bound's
    // timer, so whichever comes first answers, even after the device has gone.
    struct RendererWaiter {
        std::shared_ptr<BoolCompletion> completion;
        platform::TimerHandle timer;
    };
    std::vector<RendererWaiter> rendererWaiters_;
    std::optional<std::string> pURL_;
    std::optional<std::string> pStringUrl_;
    bool supportNativePlayer_ = true;
    bool isCurrentDevice_ = false;
    bool isActiveLGTVWSDevice_ = false;
    bool isZUZ_ = false;
    // Read by the facade and the interface from other threads; changed on the main loop.
    std::atomic<bool> isNativeAppInstallOnDeviceChecked_{false};
    std::atomic<bool> socketOpened_{false};
    bool socketOpening_ = false;
    std::atomic<bool> connecting_{false};
    std::atomic<bool> connected_{false};
    bool didReceiveInvalidPinError_ = false;
    bool certificateMismatch_ = false;
    std::atomic<LGTVLaunchState> launchState_{LGTVLaunchState::NotLaunched};
    std::atomic<LGTVInstallationState> installationState_{LGTVInstallationState::Undetermined};
    std::atomic<LGTVConnectionState> conectionState_{LGTVConnectionState::NotRegistered};
    std::atomic<double> deviceOSReleaseVersion_{0};
    // Latency control; the pipeline asks for skip advice from its own thread.
    mutable std::mutex latencyMutex_;
    Latency latency_;
    std::shared_ptr<LGSRWebSocket> socket_;
    std::optional<std::string> presentedKey_;
    BoolCompletion socketOpenCB_, registeredCB_, openedAppCB_, closedAppCB_;
    std::optional<std::string> registeredKey_;
    BoolCompletion registeredCompletion_;
    std::vector<std::function<void(bool)>> registrationWaiters_;
    std::vector<AppListWaiter> gotAppListCBs_;
    uint64_t nextWaiterId_ = 1;
    std::optional<std::string> curLaunchSessionId_;
    std::chrono::milliseconds reconnectDelay_{0}, registrationRetryDelay_{0}, pollDelay_{0};

    // Receiver-app session, on the main loop.
    ReceiverPlaybackState playbackState_ = ReceiverPlaybackState::None;
    std::optional<std::string> sessionId_;
    std::optional<std::string> alternateHost_;
    std::optional<std::string> pType_;
    std::atomic<bool> connectedWithReceiverApp_{false};
    bool shouldPlayOnReady_ = false;
    bool gotFirstSegment_ = false;
    bool sendNewWebSocketDetail_ = false;
    bool loadIsCMAFMirror_ = false;
    bool played_ = false;
    std::optional<int64_t> lastHearingTime_;
    int64_t loadStartedAt_ = -1;
    int64_t relayWaitStartedAt_ = -1;
    platform::TimerHandle heartBeatTimer_, loadRepeatTimer_, noDataTimer_, relayRetryTimer_;
};

}  // namespace orv
