#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OVLDLNA/Cast/ChromecastConnection.h"
#include "OVLDLNA/Cast/ChromecastDevice.h"
#include "OVLDLNA/Cast/OCDeviceScanner.h"
#include "OVLDLNA/DeviceAddressRule.h"
#include "OVLDLNA/Registry/OVLCurrentDeviceChangedNotification.h"
#include "OVLCommon/OVLNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace orv {

class OVLPlaybackOptions;
class OVLMediaControllerWrapper;

inline constexpr char OVLChromecastRendererStateChangedNotification[] =
    "OVLChromecastRendererStateChangedNotificationForDeviceAndMedia";
inline constexpr char OVLChromecastRendererPlaybackFailureNotification[] =
    "OVLChromecastRendererPlaybackFailureNotificationForDeviceAndMedia";
inline constexpr char OVLChromecastRendererAvailabilityChangedNotification[] =
    "OVLChromecastRendererAvailabilityChangedNotificationForDeviceAndMedia";
// The process-wide controller of Cast receivers: discovery into renderer records that go to
// the registry, and playback on one receiver over a Cast connection, watched for 20 s.
class ChromecastController : public OCDeviceScannerListener,
                             public ChromecastConnectionDelegate,
                             public std::enable_shared_from_this<ChromecastController> {
public:

    // The receiver application launched until setAppID replaces it.
    static constexpr char kDefaultAppID[] = "9C07B3E5";
    static constexpr auto kStepDelay = std::chrono::seconds(1);
    static constexpr auto kWatchdogDelay = std::chrono::seconds(20);
    // No home network comes near this; receivers beyond it are ignored until some go.
    static constexpr size_t kMaxDevices = 256;
    // Descriptions read at a time (the rest wait their turn); a slot whose answer never
    // comes is given back after kDetailsFetchLimit, when the read itself ends. Receivers we
    // know (listed, or remembered where they answer now) and our looks go first, and devices
    // never listed leave them kReservedDetailsFetches slots and take at most
    // kMaxDetailsFetchesPerHost from one host.
    static constexpr size_t kMaxParallelDetailsFetches = 8;
    static constexpr size_t kReservedDetailsFetches = 2;
    static constexpr size_t kMaxDetailsFetchesPerHost = 2;
    static constexpr auto kDetailsFetchLimit = ChromecastDevice::kDescriptionTimeout;

    // What the controller reaches outside its own layer; the application fills it at start.
    struct Options {
        OCDeviceScanner::Options scanner;
        ChromecastDevice::Environment deviceEnvironment;
        ChromecastConnection::Factory connectionFactory;
        std::string clientPackageName;  // the application's bundle identifier
        platform::RunLoop* loop = nullptr;  // required: the main loop; also the scanner's and the receivers'
        // Required: where the controller posts and hears of the current receiver.
        platform::NotificationCenter* center = nullptr;
        // Required: where address changes are heard.
        std::shared_ptr<OVLNotifications> gateway;
        // `Orvanelle.HttpServerURL`; empty while the server does not run.
        std::function<std::optional<std::string>()> httpServerURL;
        // The token the live screen routes ask for, added to the stream URL.
        std::function<std::string()> liveStreamToken;
        // `HLSm3u8Proxy.encodeToLocalURL:checkforProxy:`; the URL itself when unset.
        std::function<std::string(const std::string&)> hlsProxyURL;
        // The registry the receivers found go to; none when unset.
        std::function<std::shared_ptr<OVLMediaControllerWrapper>()> registry;
    };

    // A controller that does nothing (fakes derive from it).
    ChromecastController();
    static std::shared_ptr<ChromecastController> create(Options options);
    ~ChromecastController() override;

    virtual void setAppID(const std::string& appID);
    std::string appID() const;

    // ---- receiver list ----
    // Accepts new Cast devices again and browses for them; found devices go to the registry.
    virtual void scanChromecastDevices();
    virtual void stopScanningChromecastDevices();
    // Withdraws every Cast receiver from the registry and browses for them anew.
    virtual void reloadChromecastDevice();
    void clearDeviceList();
    void deviceDidComeOnline(const std::shared_ptr<OCDevice>& device) override;
    void deviceDidGoOffline(const std::shared_ptr<OCDevice>& device) override;
    void didReceiveNotification(const platform::Notification& notification);
    int64_t indexOfOCDeviceWithfriendlyName(const std::shared_ptr<OCDevice>& device) const;
    std::shared_ptr<ChromecastDevice> deviceAtIndex(int64_t index) const;
    std::vector<std::shared_ptr<ChromecastDevice>> chromeCastDevices() const;
    bool allowNewDevices() const { return allowNewDevices_; }

    // ---- playback ----
    virtual void playOnDevice(const std::shared_ptr<ChromecastDevice>& device, const std::string& url,
                              const std::string& title, const std::shared_ptr<OVLPlaybackOptions>& options);
    void loadMedia(const std::string& url, const std::shared_ptr<OVLPlaybackOptions>& options);
    static bool isHLSURL(const std::string& url);
    void play();
    // PLAY when the last media status was PAUSED, else PAUSE.
    virtual void pause();
    virtual void seekToPosition(double seconds);
    // Ends the playback: media STOP on an open connection; a connection that is lost or still
    // opening is disconnected instead, so that nothing reconnects or launches afterwards.
    virtual void stop();
    // Ends the connection and every step pending for it (reconnect, launch, load); with a
    // connection, stops the receiver application first.
    virtual void disconnect();
    virtual void sendAppDetails(const std::string& json);
    // The failure notification; with an error the connection is also cleaned up 1 s later.
    void handlePlaybackFailure(const std::optional<std::string>& error);
    // With an error as handlePlaybackFailure, without one a cleanup 1 s later; then the
    // state notification without user info.
    void handleSessionFailure(const std::optional<std::string>& error);
    std::optional<std::string> convert2Json(const platform::ValueDictionary& dictionary) const;
    std::string getVideoTitle() const { return "Orvanelle"; }
    int32_t playbackAttempt() const { return playbackAttempt_; }
    std::optional<OCMediaStatus> status() const;

    // ChromecastConnectionDelegate
    void deviceManagerDidConnect() override;
    void deviceManagerDidFailToConnectWithError(const std::string& error) override;
    void deviceManagerDidDisconnectWithError(const std::optional<std::string>& error) override;
    void applicationDidLaunchSuccessfully() override;
    void mediaDidLoadSuccessfully(int64_t sessionID) override;
    void mediaStatusDidUpdate(const OCMediaStatus& status) override;

private:
    explicit ChromecastController(Options options);
    void start();
    void connectToDevice(const std::shared_ptr<OCDevice>& device, std::function<void()> completion,
                         bool startApplication);
    void launchApplication();
    void stopApplication();
    void cleanup();
    // Drops the connection only while it is still `connection`: a newer one stays.
    void cleanupConnection(const std::shared_ptr<ChromecastConnection>& connection);
    void updateStatus(const OCMediaStatus& status);
    void postFailure();
    void postStateWithoutInfo();
    std::shared_ptr<OVLMediaControllerWrapper> registry() const;
    platform::RunLoop& loop() const;
    std::shared_ptr<ChromecastConnection> connection() const;
    // A description read waiting for its slot; `start` reads and calls its argument once done.
    struct DetailsFetch {
        std::shared_ptr<ChromecastDevice> record;  // none for a look
        std::function<void(std::function<void()>)> start;
        std::string host;
        bool known = false;  // a look, or a receiver we know at `host`
    };
    // `known`: the receiver is listed or remembered at its address, so it goes first.
    void fetchDetailsInTurn(const std::shared_ptr<ChromecastDevice>& record, ChromecastDevice::DetailsCompletion done,
                            bool known);
    void fetchNextDetails();
    void detailsFetched(const std::shared_ptr<ChromecastDevice>& record, bool failed);
    // Reads the description where a remembered receiver lived, in turn before any stranger's:
    // when the read fails or the description no longer names that receiver, the memory goes
    // and `takeElsewhere` runs. Only a read decides: its time counts (kDetailsFetchLimit)
    // from when it starts, never while it waits for a slot.
    void lookWhereItLived(const std::string& key, const DeviceAddressRule::Former& former,
                          std::function<void()> takeElsewhere);

    Options options_;
    bool live_ = false;  // false for the do-nothing base of fakes
    std::shared_ptr<OCDeviceScanner> chromecastScanner_;
    std::atomic<bool> allowNewDevices_{false};
    platform::NotificationCenter::Subscription currentDeviceObserver_;

    mutable std::mutex listMutex_;  // the receiver list
    std::vector<std::shared_ptr<ChromecastDevice>> chromeCastDevices_;
    std::deque<DetailsFetch> detailsWaiting_;  // under listMutex_
    size_t detailsFetching_ = 0;               // under listMutex_
    std::map<std::string, size_t> strangersFetching_;  // by host; under listMutex_
    size_t strangerFetches_ = 0;               // under listMutex_
    bool capLogged_ = false;                   // under listMutex_
    std::set<std::string> looks_;              // keys looked for where they lived; under listMutex_
    // A listed receiver, by name, stays at its host until it goes offline; one a reload dropped
    // stays there, by name and by uuid, until our own look finds it gone.
    DeviceAddressRule foundAt_{this, "Cast"};

    mutable std::mutex mutex_;  // the session fields below
    std::string appID_ = kDefaultAppID;
    int32_t playbackAttempt_ = 0;
    bool disconnectReceived_ = false;
    int64_t sessionID_ = 0;
    std::function<void()> completion_;
    bool shouldStartApplication_ = false;
    std::shared_ptr<ChromecastConnection> deviceManager_;
    std::shared_ptr<OCDevice> device_;
    std::optional<OCMediaStatus> status_;
    std::string urlToPlay_;
    std::string previousURL_;
    // The user asked for a playback and has not stopped it: only then does a lost connection
    // reconnect, or a new one launch the receiver application.
    bool playbackRequested_ = false;
    bool connectionOpen_ = false;  // the current connection opened and has not failed since
    platform::TimerHandle reconnectTimer_;
    platform::TimerHandle launchTimer_;
    platform::TimerHandle completionTimer_;
    platform::TimerHandle watchdogTimer_;
};

}  // namespace orv
