#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "OVLDLNA/Families/OVLFamilyFinders.h"
#include "OVLCommon/OVLNotifications.h"
#include "platform/LoopTarget.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace orv {

class OVLCore;
class OVLNetworking;

namespace platform {
class HttpClient;
}

// Posted (object: the manager, no user info) when the HTTP server starts or stops having a
// port, on the thread that started it.
inline constexpr char OVLHTTPServerAvailabilityChangedNotification[] =
    "OVLHTTPServerAvailabilityChangedNotification";

class ChromecastController;
class FeatureProtocol;
class OVLHLSHandler;
class OVLHTTPServerInterface;
class OVLMediaController;
class OVLMediaControllerWrapper;
class OVLProxyService;
class OVLUPnPServiceWrapper;

// Owns the SDK's long-lived services and starts and stops them in a fixed order: the local
// HTTP server, the media relay, the receiver finders switched on by the features record,
// and UPnP discovery last. Every service, the HTTP server included, lives as long as the
// manager and is started and stopped again on the same object.
class OVLServiceManager : public std::enable_shared_from_this<OVLServiceManager> {
public:
    // Life-cycle codes of state().
    static constexpr int32_t kStateStopped = 0;
    static constexpr int32_t kStateForeground = 1;
    static constexpr int32_t kStatePreparedForBackground = 3;
    static constexpr int32_t kStateBackground = 4;

    static constexpr std::chrono::seconds kDeviceListRefreshDelay{5};
    // How long refresh() waits for the HTTP server's answer before it counts as dead.
    static constexpr std::chrono::seconds kHealthCheckTimeout{10};
    // A server that found no free port tries again after this, then twice as long each
    // time up to the last.
    static constexpr std::chrono::seconds kHTTPServerFirstRetry{1};
    static constexpr std::chrono::seconds kHTTPServerLastRetry{30};

    // What the manager runs, built by the SDK's root; empty members are left out.
    struct Services {
        // The one HTTP server, started at every start and stopped at every stop.
        std::shared_ptr<OVLHTTPServerInterface> httpServer;
        // The live segment store behind the server's live routes.
        std::shared_ptr<OVLHLSHandler> hlsHandler;
        // What refresh() asks the HTTP server with; without one the server counts as dead.
        std::shared_ptr<platform::HttpClient> http;
        std::shared_ptr<OVLUPnPServiceWrapper> upnp;
        std::shared_ptr<OVLMediaControllerWrapper> registry;
        std::shared_ptr<OVLProxyService> relay;
        std::shared_ptr<ChromecastController> chromecastController;
        OVLFamilyFinders finders;
        // The features record the SDK started with (null before the start).
        std::function<std::shared_ptr<FeatureProtocol>()> features;
        // The SDK's network thread and address watch (the root's).
        OVLNetworking* networking = nullptr;
        // The root's network-activity counter, which a refresh counts on (required).
        std::shared_ptr<OVLCore> networkActivity;
        // Required: where the server's availability is told.
        platform::NotificationCenter* center = nullptr;
        // Where the manager's registrations for the SDK's internal broadcasts are dropped.
        std::shared_ptr<OVLNotifications> gateway;
        // Required: where the scans, health checks and retries run.
        platform::RunLoop* mainLoop = nullptr;
    };
    // Nothing is started; the network thread exists before. Throws std::invalid_argument
    // without an activity counter or a notification centre.
    static std::shared_ptr<OVLServiceManager> create(Services services);
    ~OVLServiceManager();
    OVLServiceManager(const OVLServiceManager&) = delete;
    OVLServiceManager& operator=(const OVLServiceManager&) = delete;

    // Once, until stop() or stopDeviceDiscovery(): runs the whole start on the caller's
    // thread. Waits for the network thread.
    void start();
    // Once started: stops the HTTP server (and drops it), UPnP discovery and the relay.
    void stop();
    // Checks on the main loop that the HTTP server still answers, without blocking; a
    // server that fails to answer within kHealthCheckTimeout is restarted. Then searches for
    // renderers again.
    void refresh();
    // Drops and reloads the UPnP renderers, with five seconds of network-activity indication.
    void refreshDevices();
    void scanForDevices();
    void lookForKnownDevices();
    void backgroundMode();
    // Stops UPnP searching and the Cast scan; the next start() runs the whole start again.
    void stopDeviceDiscovery();
    void deviceListRefreshed();

    // Background and foreground handling. Nothing registers these for application events.
    void enterBackgroundMode();
    void prepareForBackgroundMode();
    void cancelBackgroundTimers();
    void applicationDidBecomeActive();
    void applicationWillEnterForeground();
    void applicationWillResignActive();
    void applicationDidEnterBackground();
    // Queues the Cast controller's scan on the main loop.
    void _scanForCastDevices();

    int32_t state() const { return state_.load(); }
    bool isStarted() const { return started_.load(); }
    std::shared_ptr<OVLUPnPServiceWrapper> upnpManagerWrapper() const { return upnpManagerWrapper_; }
    // The TV families the root built.
    const OVLFamilyFinders& finders() const { return finders_; }
    std::shared_ptr<OVLMediaControllerWrapper> mediaControllerWrapper() const {
        return mediaControllerWrapper_;
    }
    std::shared_ptr<OVLMediaController> mediaController() const;
    std::shared_ptr<OVLProxyService> proxyService() const { return proxyService_; }
    const std::shared_ptr<OVLHLSHandler>& hlsHandler() const { return hlsHandler_; }
    std::shared_ptr<ChromecastController> chromecastController() const { return chromecastController_; }
    // Null before the start and after a stop; a server that failed to start stays here.
    std::shared_ptr<OVLHTTPServerInterface> httpServer() const;
    // What the HTTP server's last start reported; empty after a start that worked.
    std::string httpServerError() const;

    // Stored by the facade's start variants; nothing reads them.
    std::string applicationName() const;
    void setApplicationName(std::string name);
    std::string chromecastAppID() const;
    void setChromecastAppID(std::string appID);
    std::string rokuChannelID() const;
    void setRokuChannelID(std::string channelID);

private:
    explicit OVLServiceManager(Services services);
    void _startServices();
    void _stopServices();
    // Starts the server, stopping it first when it was in use, so that it gives up its port.
    void restartHTTPServer();
    void retryHTTPServerStart(const std::shared_ptr<OVLHTTPServerInterface>& server, std::chrono::seconds delay);
    // Keeps what the last start reported; tells the user and the SDK's status of a change.
    void recordHTTPServerStart(bool listening, const std::string& error);
    void finishHealthCheck(const std::shared_ptr<OVLHTTPServerInterface>& checked, bool failed);

    // start() and stop() exclude each other.
    std::mutex lifecycleMutex_;
    std::atomic<int32_t> state_{kStateStopped};
    std::atomic<bool> started_{false};

    // Made at creation, never replaced.
    const std::shared_ptr<OVLHTTPServerInterface> httpServerObject_;
    const std::shared_ptr<OVLHLSHandler> hlsHandler_;
    const std::shared_ptr<platform::HttpClient> http_;
    std::shared_ptr<OVLUPnPServiceWrapper> upnpManagerWrapper_;
    std::shared_ptr<OVLMediaControllerWrapper> mediaControllerWrapper_;
    std::shared_ptr<OVLProxyService> proxyService_;
    std::shared_ptr<ChromecastController> chromecastController_;
    OVLFamilyFinders finders_;
    std::function<std::shared_ptr<FeatureProtocol>()> features_;
    OVLNetworking* networking_ = nullptr;
    const std::shared_ptr<OVLCore> networkActivity_;
    platform::NotificationCenter& center_;
    const std::shared_ptr<OVLNotifications> gateway_;
    platform::RunLoop* mainLoop_ = nullptr;
    // Where health-check answers come; one that arrives after the manager has gone is dropped.
    platform::LoopTargetOwner answers_;

    mutable std::mutex mutex_;
    // Between a start and a stop.
    bool httpServerInUse_ = false;
    std::string httpServerError_;
    platform::TimerHandle httpServerRetry_;
    std::string applicationName_;
    std::string chromecastAppID_;
    std::string rokuChannelID_;
    platform::TimerHandle prepareForBackgroundTimer_;
};

}  // namespace orv
