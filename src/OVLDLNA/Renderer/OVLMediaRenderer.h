#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Families/OVLFamilyFinders.h"
#include "OVLDLNA/Renderer/OVLMediaControllerActions.h"
#include "OVLModel/OVLDidlRenderer.h"
#include "OVLModel/OVLMediaPlaylistDelegate.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace orv {

class ChromecastController;

class OVLMediaController;
class OVLMediaControllerWrapper;
class OVLMediaItem;
class OVLMediaItemList;
class OVLMediaItemResource;
class OVLMediaPlayList;
class OVLMediaRendererTask;
class OVLPlaybackOptions;
class OVLProxyService;
class OVLRendererCapabilitiesManager;
class OVLRendererCapabilityList;
class OVLRendererDevice;
class OVLRendererDeviceState;
class OVLRendererResponseTimeouts;
class OVLRendererSequences;
class OVLRendererWorkarounds;
class OVLSDKAlertDelegate;
class OVLTaskManager;

// The controller of one receiver of any family: its command queue, playlist and polled
// state. For UPnP renderers it also sends the UPnP actions its tasks ask for and judges
// every poll. Runs on the main loop; the action wrappers and state reports may also be
// called from the control point's threads.
class OVLMediaRenderer : public OVLDidlRenderer,
                         public OVLMediaPlaylistDelegate,
                         public std::enable_shared_from_this<OVLMediaRenderer> {
public:
    using MuteSubscription = platform::Observable<bool>::Subscription;

    // What a renderer needs of the layers above it, handed to it by whoever makes it (the
    // registry, with what the SDK's root gave it). Every hook may be empty.
    struct Services {
        std::function<bool()> chromecastSupport;
        std::function<bool()> rokuSupport;
        // The facade's published transport state (2 stopped).
        std::function<void(int32_t)> copyState;
        // The media relay, which closes every connection from a host the renderer drops; null: none.
        std::shared_ptr<OVLProxyService> relay;
        // The SDK delegate's optional methods; they answer whether they are implemented.
        std::function<bool(int32_t)> playbackFailedWithError;
        std::function<bool(int32_t)> updateTransportStatus;
        std::function<std::shared_ptr<OVLSDKAlertDelegate>()> alertDelegate;
        // True when the host application is the test host.
        std::function<bool()> isTestHost;
        std::function<std::string(const std::string&)> localizedString;
        // The registry that lists the renderers; null without one.
        std::function<std::shared_ptr<OVLMediaControllerWrapper>()> registry;
        // Makes the playback task of a request, set up with the item and flags; without
        // it a play request is dropped.
        std::function<std::shared_ptr<OVLMediaRendererTask>(
            const std::shared_ptr<OVLMediaRenderer>&, const std::shared_ptr<const OVLPlaybackOptions>&,
            const std::shared_ptr<OVLMediaItem>&, uint32_t flags)>
            makePlaybackTask;
        // The families' finders and the Cast controller the tasks hand media to; none where
        // a family is off.
        OVLFamilyFinders finders;
        std::shared_ptr<ChromecastController> chromecastController;
        // Required: the receiver kind's sequences, workarounds and time-outs, also for the
        // renderer's tasks.
        std::shared_ptr<const OVLRendererCapabilitiesManager> capabilities;
        // Required: where the renderer and its tasks post.
        platform::NotificationCenter* center = nullptr;
        // Required: where the SDK's internal broadcasts go and are heard.
        std::shared_ptr<OVLNotifications> gateway;
        // Required: the main loop, whose clock dates the state and where the renderer, its
        // task queue and its tasks post their steps and timers.
        platform::RunLoop* mainLoop = nullptr;
    };

    static constexpr double kProxyResponseInterval = 8.0;
    static constexpr double kTestAppInterval = 10.0;
    static constexpr double kHLSStopDelay = 4.0;
    static constexpr int32_t kMaxRetries = 3;

    const Services& services() const { return services_; }
    std::string localizedString(const std::string& key) const;
    void closeAllRelayConnectionsFromHost(const std::string& host) const;

    ~OVLMediaRenderer() override;

    // --- construction and end of life ---
    static std::shared_ptr<OVLMediaRenderer> initWithRendererDevice(
        const std::shared_ptr<OVLRendererDevice>& device, std::shared_ptr<OVLMediaControllerActions> mediaController,
        OVLUPnPDeviceDataReference deviceData, Services services);
    // The same over the UPnP media controller itself.
    static std::shared_ptr<OVLMediaRenderer> initWithRendererDevice(const std::shared_ptr<OVLRendererDevice>& device,
                                                                    std::shared_ptr<OVLMediaController> mediaController,
                                                                    OVLUPnPDeviceDataReference deviceData,
                                                                    Services services);
    virtual void initRenderer(bool silent);
    virtual void finish();
    virtual bool finishing() const;
    void finished();
    void clear();

    // --- what the SDK's facade reads and drives ---
    virtual std::string uuid() const;
    virtual std::string friendlyName() const;
    std::shared_ptr<OVLRendererDevice> rendererDevice() const override;
    virtual std::shared_ptr<OVLMediaPlayList> playlist() const;
    virtual std::shared_ptr<OVLRendererDeviceState> state() const;
    virtual std::shared_ptr<OVLMediaItem> currentMediaItem() const;
    virtual std::string lastRequestedURI() const;
    virtual std::shared_ptr<OVLMediaItem> lastRequestedMediaItem() const;
    virtual std::shared_ptr<OVLTaskManager> taskManager() const;
    virtual float volume() const;  // 0 to 1
    // Stores the value and queues a volume task.
    virtual void setVolume(float volume);
    virtual bool mute() const;
    // Told of every change of `mute` made by setMute(task, mute), with the new value.
    [[nodiscard]] virtual MuteSubscription observeMute(std::function<void(const bool&)> observer);
    virtual void setStopRetry(bool stopRetry);
    virtual void setRetryFlag(bool retry);
    // False for names the renderer's workaround table does not hold.
    bool isWorkaroundEnabled(const std::string& name) const override;
    // The playlist's report that an item is ready (called on the caller's thread).
    void playlistItemReady(const std::shared_ptr<OVLMediaItem>& item, bool ok) override;
    // Hands a failure code (6 failed to start, 7 failed while playing) to the SDK's delegate.
    virtual void forwardErrorToEnclosingApp(int errorCode);

    // --- command front: nothing is queued while finishing ---
    void addPlaybackTask(const std::shared_ptr<OVLMediaItem>& item, uint32_t flags,
                         const std::shared_ptr<const OVLPlaybackOptions>& options);
    void addSeekTask(double seconds);
    // Seeks to the playlist's current track position.
    void addSeekTask();
    void addPauseTask();
    void addStopTask();
    void addUpdateTask();
    void toggleMute();

    // --- state reports ---
    void updateVolumeState(float volume);
    void updateMuteState(bool mute);
    void postRenderingControlUpdateNotification();
    void setLastStateUpdateTimeToNow();
    void timeoutError(const std::shared_ptr<OVLMediaRendererTask>& task);
    double timeoutForAction(int action) const;
    std::optional<platform::Value> valueForKeyValueSetting(const std::string& key) const;

    // --- UPnP action wrappers: each records the action on the task and sends it ---
    void setAVTransportURI(const std::shared_ptr<OVLMediaRendererTask>& task, const std::string& uri,
                           const std::string& metadata);
    void play(const std::shared_ptr<OVLMediaRendererTask>& task);
    void stop(const std::shared_ptr<OVLMediaRendererTask>& task);
    void pause(const std::shared_ptr<OVLMediaRendererTask>& task);
    void seek(const std::shared_ptr<OVLMediaRendererTask>& task, double position);
    void getCurrentTransportActions(const std::shared_ptr<OVLMediaRendererTask>& task);
    void getTransportInfo(const std::shared_ptr<OVLMediaRendererTask>& task);
    void getPositionInfo(const std::shared_ptr<OVLMediaRendererTask>& task);
    void getMediaInfo(const std::shared_ptr<OVLMediaRendererTask>& task);
    void setVolume(const std::shared_ptr<OVLMediaRendererTask>& task, float volume);
    void setMute(const std::shared_ptr<OVLMediaRendererTask>& task, bool mute);
    void getVolume(const std::shared_ptr<OVLMediaRendererTask>& task);
    void getMute(const std::shared_ptr<OVLMediaRendererTask>& task);
    void getProtocolInfo(const std::shared_ptr<OVLMediaRendererTask>& task);

    void didReceiveNotification(const platform::Notification& notification);

    // --- judging a poll ---
    void didUpdateRendererState();
    void updateCurrentMediaItem();
    void checkBuffering();
    void checkTaskAccomplished();
    int32_t getErrorState() const;
    void handleInitalisationComplete();
    void startProxyResponseTimer(double seconds);
    void stopProxyResponseTimer();
    void proxyResponseTimeout();
    void startTestAppTimer();
    void stopTestAppTimer();
    void testAppTimerTimeout();
    void sendDevicePlayed(const std::shared_ptr<OVLMediaItemResource>& resource, int64_t status);

    // --- playlist, logo and halt ---
    // Installs a playlist (an OVLMediaPlayList as it is, any other list as a new one), or
    // removes the installed one when given nothing.
    void setMediaItemList(const std::shared_ptr<OVLMediaItemList>& list);
    virtual void setPlaylist(std::shared_ptr<OVLMediaPlayList> playlist);
    void playCurrent();
    void playNext();
    void playPrevious();
    void playAtIndex(int64_t position);
    bool shouldDisplayLogo() const;
    bool stopWithLogo();
    void stopWithLogoForced() {}
    void resetRenderer();
    void stopRenderer();
    void haltPlayback();
    bool isUsingProxy() const { return usingProxy_.load(); }
    bool isPlaying() const;

    // --- accessors ---
    int32_t taskToFinish() const { return taskToFinish_.load(); }
    void setTaskToFinish(int32_t type) { taskToFinish_.store(type); }
    bool loggingOut() const { return loggingOut_.load(); }
    void setLoggingOut(bool v) { loggingOut_.store(v); }
    bool usingProxy() const { return usingProxy_.load(); }
    void setUsingProxy(bool v) { usingProxy_.store(v); }
    bool isStopRetry() const { return isStopRetry_.load(); }
    bool isRetryFlagSet() const { return isRetryFlagSet_.load(); }
    bool initializing() const { return initializing_.load(); }
    int32_t lastError() const { return lastError_.load(); }
    int32_t retryCount() const { return retryCount_.load(); }
    bool proxyTimerStarted() const { return proxyTimerStarted_.load(); }
    bool supportsNativeHLS() const { return supportsNativeHLS_; }
    int32_t maxDLNAURLLength() const { return maxDLNAURLLength_; }
    void setMaxDLNAURLLength(int32_t v) { maxDLNAURLLength_ = v; }
    bool testApp() const { return testApp_.load(); }
    bool shouldStopHLSPlayback() const { return shouldStopHLSPlayback_.load(); }
    std::string currentURI() const;
    std::shared_ptr<const OVLRendererSequences> sequences() const { return sequences_; }
    std::shared_ptr<const OVLRendererCapabilityList> capabilities() const { return capabilities_; }
    std::shared_ptr<const OVLRendererResponseTimeouts> timeouts() const { return timeouts_; }
    void setLastRequestedMediaItem(std::shared_ptr<OVLMediaItem> item);
    void setLastRequestedURI(std::string uri);
    bool hasDeviceData() const { return deviceData_ != nullptr; }

protected:
    // For test doubles of the facade: no device, no queue, no state.
    OVLMediaRenderer() = default;

private:
    OVLMediaRenderer(const std::shared_ptr<OVLRendererDevice>& device,
                     std::shared_ptr<OVLMediaControllerActions> mediaController, Services services);
    void setUp(OVLUPnPDeviceDataReference deviceData);
    std::shared_ptr<OVLMediaControllerWrapper> registry() const;
    platform::TimerHandle scheduleOnMain(double seconds, std::function<void(OVLMediaRenderer&)> job);
    void postStopNotification(const char* name);
    void autoplayAfterEnd();
    bool isCurrentRenderer() const;

    const Services services_{};
    std::shared_ptr<OVLRendererDevice> rendererDevice_;
    std::shared_ptr<OVLRendererDeviceState> state_;
    std::shared_ptr<OVLTaskManager> taskManager_;
    std::shared_ptr<OVLMediaControllerActions> mediaController_;
    OVLUPnPDeviceDataReference deviceData_;

    mutable std::recursive_mutex mutex_;  // the fields below without their own guard
    std::shared_ptr<OVLMediaItem> currentMediaItem_;
    std::shared_ptr<OVLMediaItem> lastRequestedMediaItem_;
    std::string currentURI_;
    std::string lastRequestedURI_;
    std::shared_ptr<OVLMediaPlayList> playlist_;
    double lastTrackPosition_ = 0;
    platform::Clock::time_point lastStateUpdateTime_{};
    platform::TimerHandle proxyResponseTimer_;
    double proxyStartInterval_ = 0;
    platform::TimerHandle testAppTimer_;
    float volume_ = 0;

    std::shared_ptr<const OVLRendererCapabilityList> capabilities_;
    std::shared_ptr<const OVLRendererSequences> sequences_;
    std::shared_ptr<const OVLRendererWorkarounds> workarounds_;
    std::shared_ptr<const OVLRendererResponseTimeouts> timeouts_;
    std::optional<platform::ValueDictionary> keyValueSettings_;

    std::atomic<bool> initializing_{false};
    std::atomic<bool> loggingOut_{false};
    bool neverBuffering_ = false;
    bool silent_ = false;
    std::atomic<bool> proxyTimerStarted_{false};
    std::atomic<bool> usingProxy_{false};
    std::atomic<bool> testApp_{false};
    std::atomic<bool> shouldStopHLSPlayback_{false};
    std::atomic<bool> isRetryFlagSet_{false};
    std::atomic<bool> isStopRetry_{false};
    bool supportsNativeHLS_ = false;
    int32_t maxDLNAURLLength_ = 0;
    std::atomic<int32_t> taskToFinish_{-1};
    std::atomic<int32_t> lastError_{0};
    std::atomic<int32_t> retryCount_{0};
    std::atomic<bool> muteValue_{false};
    platform::Observable<bool> mute_{false};  // told only of the changes setMute(task, mute) makes
};

}  // namespace orv
