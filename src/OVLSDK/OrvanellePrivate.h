#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLCommon/OVLNotifications.h"
#include "OVLCommon/OVLVersionInfo.h"
#include "OVLSDK/OVLSDKStatus.h"
#include "platform/NotificationCenter.h"

namespace orv {

class FeatureProtocol;
class OVLCore;
class OVLNetworking;
class OVLServiceManager;
class OrvanelleDelegate;

// Internal broadcasts that the SDK relays as public ones.
inline constexpr char OVLDidCancelDeviceSelection[] = "OVLDidCancelDeviceSelection";
inline constexpr char OVLButtonNeedsLayoutNotification[] = "OVLButtonNeedsLayoutNotification";

// Public broadcasts on the default centre; the object is the SDK state, there
// is no user info.
inline constexpr char OrvanelleStatusChangedNotification[] = "OrvanelleStatusChangedNotification";
inline constexpr char OrvanelleDidCancelDeviceSelection[] = "OrvanelleDidCancelDeviceSelection";
inline constexpr char OrvanelleDidStartNetworkActivityNotification[] =
    "OrvanelleDidStartNetworkActivityNotification";
inline constexpr char OrvanelleDidStopNetworkActivityNotification[] =
    "OrvanelleDidStopNetworkActivityNotification";
inline constexpr char OrvanelleButtonNeedsLayoutNotification[] = "OrvanelleButtonNeedsLayoutNotification";

// The SDK behind the facade: its one-time start, its status, its delegate and features
// record, the extension-mode settings and the relays of internal broadcasts.
//
// Status: 8 while the start runs and 9 once the services run; whenever the local network
// is not available the status is 7 instead, and when it comes back the status is again
// the one of the start (8 or 9); 10 instead of 9 while the streaming server has no port.
// Every report goes to the delegate and out as
// OrvanelleStatusChangedNotification, also one that does not change the value.
class OrvanellePrivate : public std::enable_shared_from_this<OrvanellePrivate> {
public:
    // The renderer-capabilities database, reached through hooks so that the SDK start does
    // not depend on how the database is built.
    struct CapabilitiesHooks {
        // Seeds the database from the built-in list; used at creation while the user's
        // Library holds no "RendererCapabilities.plist".
        std::function<void()> setDevicesListFromBuiltInData;
        // The database's setDefaultDevicesList, first step of the services' start.
        std::function<void()> setDefaultDevicesList;
    };

    // What the SDK's root hands its SDK state.
    struct Edges {
        platform::NotificationCenter* notifications = nullptr;  // null: the default centre
        OVLNetworking* networking = nullptr;                      // required
        std::shared_ptr<OVLCore> networkActivity;                 // required
        CapabilitiesHooks capabilities;
    };
    // The SDK state of one root. Throws std::invalid_argument without networking or an
    // activity counter.
    static std::shared_ptr<OrvanellePrivate> create(Edges edges);

    // The service manager the start and the services' calls go to, made after this (it asks
    // this for the features record); until then the services' calls do nothing.
    void setServiceManager(std::weak_ptr<OVLServiceManager> manager);
    ~OrvanellePrivate();
    OrvanellePrivate(const OrvanellePrivate&) = delete;
    OrvanellePrivate& operator=(const OrvanellePrivate&) = delete;

    // The start. Only the first call of any variant runs; every later one logs
    // "Framework started twice!" and changes nothing.
    void startWithDelegate(std::shared_ptr<OrvanelleDelegate> delegate,
                           std::shared_ptr<FeatureProtocol> features);
    // An empty document root serves the user's Documents folder.
    void startWithDelegate(std::shared_ptr<OrvanelleDelegate> delegate, std::string documentRoot,
                           std::shared_ptr<FeatureProtocol> features);
    // These store the extra value in the service manager, also for a second start.
    void startWithDelegateAndName(std::shared_ptr<OrvanelleDelegate> delegate, std::string name,
                                  std::shared_ptr<FeatureProtocol> features);
    void startWithDelegateChromecastAppID(std::shared_ptr<OrvanelleDelegate> delegate, std::string appID,
                                          std::shared_ptr<FeatureProtocol> features);
    void startWithDelegateRokuChannelID(std::shared_ptr<OrvanelleDelegate> delegate, std::string channelID,
                                        std::shared_ptr<FeatureProtocol> features);

    // Stores the status, tells the delegate and posts OrvanelleStatusChangedNotification,
    // on the calling thread.
    void setStatus(OVLSDKStatus status);
    OVLSDKStatus status() const { return static_cast<OVLSDKStatus>(status_.load()); }

    void startServices();
    void refreshServices();
    void enterBackground();
    // Stops the service manager's services; status, delegate and start flag stay.
    void terminateAllServices();
    void reloadDevices();
    void loadDevices();
    void connectToZUZSession(const std::string& sessionID);

    void setExtension(bool extension);
    bool getExtension() const;
    void setPreferredDeviceUUID(std::optional<std::string> uuid);
    std::optional<std::string> preferredDeviceUuid() const;
    void setRunUPNPInExtension(bool run);
    bool runUPNPInExtension() const;

    std::string documentRoot() const;
    std::shared_ptr<OrvanelleDelegate> delegate() const;
    std::shared_ptr<FeatureProtocol> features() const;
    // The running HTTP server's URL; empty without one.
    std::string httpServerUrl() const;
    std::string SDKVersion() const { return OVLVersionInfo::sdkVersion(); }

    // The delegate's answers, for those who ask through the SDK.
    bool automaticDevicePicker() const;
    void willStartPlayURL() const;
    void goToNowPlayingView() const;
    void playOnSelectedDevice(const std::string& url) const;

    // Handlers of broadcasts, public for their observers.
    void wifiAvailabilityChanged(const platform::Notification& notification);
    void logSent(const platform::Notification& notification);
    void orvanelleDidCancelDeviceSelection();
    void orvanelleDidStartNetworkActivity();
    void orvanelleDidStopNetworkActivity();
    void orvanelleDidStopPlayingContent();
    void orvanelleButtonNeedsLayoutNotification();
    void orvanellePlaybackStarted();

#ifdef ORV_TESTING
    // The features record without a start.
    void setFeaturesForTesting(std::shared_ptr<FeatureProtocol> features);
#endif

private:
    explicit OrvanellePrivate(Edges edges);
    void init();
    // Seeds the capabilities database from the built-in list while the user's Library
    // holds no "RendererCapabilities.plist".
    void seedCapabilities();
    std::shared_ptr<OVLServiceManager> manager() const;
    OVLNetworking& networking() const;
    platform::NotificationCenter& notifications() const;
    void _configureLogging();
    void reportLifecycleStatus();
    void postPublic(const char* name);

    std::atomic<int32_t> status_{static_cast<int32_t>(OVLSDKStatus::NotStarted)};
    // Where the start has got to (0, 8 or 9), whatever the network.
    std::atomic<int32_t> lifecycleStatus_{static_cast<int32_t>(OVLSDKStatus::NotStarted)};
    // Computing and storing a report is one step, so that two threads reporting at once
    // cannot leave a stale value behind.
    std::mutex statusMutex_;

    mutable std::mutex mutex_;
    std::string documentRoot_;
    std::weak_ptr<OrvanelleDelegate> delegate_;  // not retained
    std::shared_ptr<FeatureProtocol> features_;
    bool extension_ = false;
    std::optional<std::string> preferredDeviceUuid_;
    bool runUPNPInExtension_ = true;

    // Null: the default centre, asked at each use (tests replace it).
    platform::NotificationCenter* const notifications_;
    OVLNetworking& networking_;
    const std::shared_ptr<OVLCore> networkActivity_;
    const CapabilitiesHooks capabilities_;
    std::weak_ptr<OVLServiceManager> manager_;
    // A second start is refused whatever happened to the services since.
    std::atomic<bool> started_{false};

    std::vector<platform::NotificationCenter::Subscription> relayTokens_;
    platform::NotificationCenter::Subscription wifiToken_;
    platform::NotificationCenter::Subscription serverToken_;
};

}  // namespace orv
