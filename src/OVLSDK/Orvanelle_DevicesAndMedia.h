#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Families/OVLFamilyNotifications.h"
#include "OVLDLNA/Families/Roku/RokuDevice.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLCommon/OVLNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"

namespace orv {

class OVLMediaRenderer;
class OVLMoviePlayerObserver;
class OVLPlaybackOptions;
class OVLServiceManager;
class OrvanellePrivate;
class OVLRendererCapabilitiesManager;
class OVLRendererDevice;
struct OCMediaStatus;

// OVLDeviceTransportState: the transport state published for every receiver family.
enum class OVLDeviceTransportState : int32_t {
    Undefined = 0,
    Playing = 1,
    Paused = 2,
    Stopped = 3,
    Transitioning = 4,
    NoMediaPresent = 5,
    Buffering = 6,
};

// Notifications of the Cast connector and the TV families that the facade follows.
inline constexpr const auto& OVLChromecastRendererStateChangedNotificationForDeviceAndMedia =
    OVLChromecastRendererStateChangedNotification;
inline constexpr const auto& OVLChromecastRendererAvailabilityChangedNotificationForDeviceAndMedia =
    OVLChromecastRendererAvailabilityChangedNotification;
inline constexpr char OVLChromecastRendererVolumeChangedNotificationForDeviceAndMedia[] =
    "OVLChromecastRendererVolumeChangedNotificationForDeviceAndMedia";
inline constexpr char OVLChromecastMediaPlaybackProgressNotificationForDeviceAndMedia[] =
    "OVLChromecastMediaPlaybackProgressNotificationForDeviceAndMedia";
inline constexpr char OVLChromecastRendererImagePlaybackCompletedNotificationForDeviceAndMedia[] =
    "OVLChromecastRendererImagePlaybackCompletedNotificationForDeviceAndMedia";
inline constexpr const auto& OVLChromecastRendererPlaybackFailureNotificationForDeviceAndMedia =
    OVLChromecastRendererPlaybackFailureNotification;
inline constexpr char RokuAvailabilityChangedNotificationForDeviceAndMedia[] =
    "RokuAvailabilityChangedNotificationForDeviceAndMedia";
inline constexpr const auto& OVLRokuMediaPlaybackProgressNotificationForDeviceAndMedia = OVLRokuProgressNotification;
inline constexpr const auto& OVLWSMediaPlaybackProgressNotificationForDeviceAndMedia =
    OVLWSMediaPlaybackProgressNotification;
inline constexpr const auto& OVLLGTVWSMediaPlaybackProgressNotificationForDeviceAndMedia =
    OVLLGTVWSMediaPlaybackProgressNotification;

// The SDK's devices-and-media front. The class side finds receivers and drives playback on
// them, routed by receiver family; the one instance publishes the playback state that every
// family reports (transport state, position, duration, progress, volume, mute, device
// count, quality tier) as observable properties.
//
// "With notice" properties tell their observers only of a change; the ones set "always"
// tell them on every assignment.
class Orvanelle_DevicesAndMedia : public std::enable_shared_from_this<Orvanelle_DevicesAndMedia> {
public:
    using DevicePtr = std::shared_ptr<OVLRendererDevice>;
    using OptionsPtr = std::shared_ptr<const OVLPlaybackOptions>;

    static constexpr int32_t kInitialQualityTier = 4;
    static constexpr float kVolumeForDevice = 0.4f;
    // Alert type of a Cast playback failure.
    static constexpr int kCastPlaybackFailureAlertType = 7;

    // What the SDK's root hands the instance; held weakly, so that the instance keeps none of
    // them alive. Empty links (tests of the user interface) leave it a bare set of properties.
    struct Links {
        std::weak_ptr<OrvanellePrivate> sdk;
        std::weak_ptr<OVLServiceManager> services;
        std::weak_ptr<OVLMoviePlayerObserver> moviePlayer;
        // Where the renderers' and families' reports are heard; null: none is.
        platform::NotificationCenter* center = nullptr;
        // Where the SDK's internal broadcasts are heard; null: none is.
        std::shared_ptr<OVLNotifications> gateway;
        // Where state changes are published; without one (tests of the user interface) at once.
        platform::RunLoop* mainLoop = nullptr;
    };

    // ---- the instance: playback state ----
    // Made by the SDK's root once the service manager is, before the SDK starts.
    static std::shared_ptr<Orvanelle_DevicesAndMedia> create(Links links);
    // The current root's instance; a clear error without a root.
    static Orvanelle_DevicesAndMedia& sharedInstance();
    ~Orvanelle_DevicesAndMedia();
    Orvanelle_DevicesAndMedia(const Orvanelle_DevicesAndMedia&) = delete;
    Orvanelle_DevicesAndMedia& operator=(const Orvanelle_DevicesAndMedia&) = delete;

    // Developer checks of alias resolution against lists of known receivers shipped as
    // resources; the results are written into the data folder.
    // "detectedDevicesReferenceTestSet": the entries whose "referenceAlias" is missing or
    // differs from the resolved alias go to devicesFailed.plist / .csv. Aliases are resolved
    // by `capabilities`.
    void capabilitiesUnitTest(const OVLRendererCapabilitiesManager& capabilities);
    // "detectedDevices20182019": every entry with the resolved alias as its "referenceAlias"
    // goes to devicesMatchedAlias or devicesUnMatchedAlias (.plist / .csv).
    void capabilitiesUnitTestProduceTestSet(const OVLRendererCapabilitiesManager& capabilities);

    void changePlaybackCompleted(bool completed);
    void updateVolumeState();
    static int32_t relativePlaybackPositionForPostion(double position, double duration);
    // Queued to the main loop: renderer-driven transport states change there.
    void copyState(int32_t rendererState);
    void handleDeviceStateChange(const std::shared_ptr<OVLMediaRenderer>& renderer);
    void didReceiveNotification(const platform::Notification& notification);

    void chromecastRendererAvailabilityChanged(const platform::Notification& notification);
    void chromecastRendererVolumeChanged(const platform::Notification& notification);
    void chromecastRendererImagePlaybackCompleted(const platform::Notification& notification);
    void chromecastRendererStateChanged(const platform::Notification& notification);
    void chromecastRendererVideoProgress(const platform::Notification& notification);
    void chromecastAssignTransportStateForImage(int64_t state);
    void assignTransportState(const OCMediaStatus& status);
    void chromecastPlaybackFailure(const platform::Notification& notification);
    void RendererStatusUpdate(const platform::Notification& notification);
    void rokuRendererAvailabilityChanged(const platform::Notification& notification);
    void RendererStatusUpdateWS(const platform::Notification& notification);

    void registerURLProtocolHandler() {}

    const Links& links() const { return links_; }

    int32_t deviceCount() const { return deviceCount_.get(); }
    void setDeviceCount(int32_t count) { deviceCount_.set(count); }
    int32_t relativePlaybackPosition() const { return relativePlaybackPosition_.get(); }
    double trackPosition() const { return trackPosition_.get(); }
    bool mute() const { return mute_.get(); }
    float volume() const { return volume_.get(); }
    int32_t transportState() const { return transportState_.get(); }
    int32_t qualityTier() const { return qualityTier_.get(); }
    void setQualityTier(int32_t tier) { qualityTier_.set(tier); }
    bool playbackCompleted() const { return playbackCompleted_.get(); }
    bool playbackRequested() const { return playbackRequested_.load(); }
    double duration() const { return duration_.get(); }

    // Key-value observing of the published properties.
    platform::Observable<int32_t>& deviceCountObservable() { return deviceCount_; }
    platform::Observable<int32_t>& relativePlaybackPositionObservable() { return relativePlaybackPosition_; }
    platform::Observable<double>& trackPositionObservable() { return trackPosition_; }
    platform::Observable<bool>& muteObservable() { return mute_; }
    platform::Observable<float>& volumeObservable() { return volume_; }
    platform::Observable<int32_t>& transportStateObservable() { return transportState_; }
    platform::Observable<int32_t>& qualityTierObservable() { return qualityTier_; }
    platform::Observable<bool>& playbackCompletedObservable() { return playbackCompleted_; }
    platform::Observable<double>& durationObservable() { return duration_; }

    // ---- the class side: queries ----
    static std::vector<DevicePtr> detectedMediaRenderers();
    // One record per TV; an alias earlier in the list wins over a later one.
    static std::vector<DevicePtr> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases);
    static DevicePtr rendererByUUID(const std::string& uuid);
    static DevicePtr rendererByhostAndAlias(const std::string& host, const std::string& alias);
    static bool doesSupportCMAF(const DevicePtr& device);

    // ---- the class side: commands ----
    static void setVolume(float volume);
    static void setMute(bool mute);
    static void refreshDevices();
    static void resetRenderer();
    static void playImage(const std::string& uri, const DevicePtr& device, int64_t duration,
                          const OptionsPtr& options = nullptr);
    // playMedia:onDevice:fromLocation: and its variants; the location is the played
    // file's folder.
    static void playMediaFromLocation(const std::string& url, const DevicePtr& device, const std::string& location,
                                      double duration = 0, const OptionsPtr& options = nullptr);
    static void playMediaFromLocation(const std::string& url, const DevicePtr& device, const std::string& location,
                                      const OptionsPtr& options);
    // playMedia:onDevice:fromExtension: and its variants: the application's own stream.
    static void playMediaFromExtension(const std::string& url, const DevicePtr& device, bool fromExtension,
                                       int64_t duration = 0, const OptionsPtr& options = nullptr);
    static void playMediaFromExtension(const std::string& url, const DevicePtr& device, bool fromExtension,
                                       const OptionsPtr& options);
    static void stopMediaOnCurrentDevice();
    static void stopMediaOnDevice(const DevicePtr& device, bool forceReset = false);
    static void terminateAllServices();
    // A toggle: pauses or resumes.
    static void pauseMediaOnDevice(const DevicePtr& device);
    static void seekMedia(const DevicePtr& device, double position);
    static void volumeForDevice(const DevicePtr& device);
    static void lookForKnownDevices();
    static void installRokuPlayerOnDevice(const DevicePtr& device);
    static void installSamsungNativeAppOnDevice(const DevicePtr& device);
    static void launchLGAppstoreIfNotInstalled(const std::string& host);

    // The class side's queries and commands acting through one instance's links instead of
    // the current root's: what a caller holding its root uses. A null instance answers as
    // the class side does without a root.
    class Actions {
    public:
        explicit Actions(std::shared_ptr<Orvanelle_DevicesAndMedia> media);

        std::vector<DevicePtr> detectedMediaRenderers() const;
        std::vector<DevicePtr> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) const;
        DevicePtr rendererByUUID(const std::string& uuid) const;
        DevicePtr rendererByhostAndAlias(const std::string& host, const std::string& alias) const;
        bool doesSupportCMAF(const DevicePtr& device) const;

        void setVolume(float volume) const;
        void setMute(bool mute) const;
        void refreshDevices() const;
        void resetRenderer() const;
        void playImage(const std::string& uri, const DevicePtr& device, int64_t duration,
                       const OptionsPtr& options = nullptr) const;
        void playMediaFromLocation(const std::string& url, const DevicePtr& device, const std::string& location,
                                   double duration = 0, const OptionsPtr& options = nullptr) const;
        void playMediaFromLocation(const std::string& url, const DevicePtr& device, const std::string& location,
                                   const OptionsPtr& options) const;
        void playMediaFromExtension(const std::string& url, const DevicePtr& device, bool fromExtension,
                                    int64_t duration = 0, const OptionsPtr& options = nullptr) const;
        void playMediaFromExtension(const std::string& url, const DevicePtr& device, bool fromExtension,
                                    const OptionsPtr& options) const;
        void stopMediaOnCurrentDevice() const;
        void stopMediaOnDevice(const DevicePtr& device, bool forceReset = false) const;
        void terminateAllServices() const;
        void pauseMediaOnDevice(const DevicePtr& device) const;
        void seekMedia(const DevicePtr& device, double position) const;
        void volumeForDevice(const DevicePtr& device) const;
        void lookForKnownDevices() const;
        void installRokuPlayerOnDevice(const DevicePtr& device) const;
        void installSamsungNativeAppOnDevice(const DevicePtr& device) const;
        void launchLGAppstoreIfNotInstalled(const std::string& host) const;

    private:
        std::shared_ptr<Orvanelle_DevicesAndMedia> media_;
        Links links_;
    };
    // This instance's actions; the instance must be owned by a shared pointer (create()).
    Actions actions() { return Actions(weak_from_this().lock()); }

private:
    explicit Orvanelle_DevicesAndMedia(Links links);
    void init();
    // A receiver app's report, followed while a family that sends it is switched on.
    void receiverAppStatusUpdate(const platform::Notification& notification);
    void observeCurrentRenderer(const std::shared_ptr<OVLMediaRenderer>& renderer);
    void setTransportStateAlways(int32_t state) { transportState_.setAlways(state); }
    static void endHLSGrabbing(const Links& links);
    void publishStopOfCurrentRenderer(const std::shared_ptr<OVLMediaRenderer>& renderer);

    platform::Observable<int32_t> deviceCount_{0};
    platform::Observable<int32_t> relativePlaybackPosition_{0};
    platform::Observable<double> trackPosition_{0};
    platform::Observable<bool> mute_{false};
    platform::Observable<float> volume_{0};
    platform::Observable<int32_t> transportState_{static_cast<int32_t>(OVLDeviceTransportState::Stopped)};
    platform::Observable<int32_t> qualityTier_{kInitialQualityTier};
    platform::Observable<bool> playbackCompleted_{false};
    std::atomic<bool> playbackRequested_{false};
    platform::Observable<double> duration_{0};

    const Links links_;
    std::atomic<bool> rokuSessionLogged_{false};
    std::mutex subscriptionMutex_;
    OVLMediaControllerWrapper::DevicesListSubscription devicesListSubscription_;
    OVLMediaControllerWrapper::CurrentRendererSubscription currentRendererSubscription_;
    OVLMediaRenderer::MuteSubscription muteSubscription_;
    std::vector<platform::NotificationCenter::Subscription> tokens_;
};

}  // namespace orv
