#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OVLDLNA/Families/OVLFamilyNotifications.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppInfo.h"
#include "OVLSDK/OrvanelleDelegate.h"
#include "app/engine/DMRMirroringEngine.h"
#include "app/engine/MirroringEngineNotifications.h"
#include "app/engine/MirroringEngineState.h"
#include "app/engine/MirroringPipeline.h"
#include "app/pipeline/SessionConfig.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"
#include "platform/RunLoop.h"

namespace orv {

class OVLRendererDevice;

namespace platform {
class UserDefaults;
}

inline constexpr const auto& kOVLLGTVNoDataRestartMirroring = OVLLGTVNoDataRestartMirroring;

enum class MirroringEngineErrorCode : int32_t {
    TrackPositionsStopped = 101,
    DataRequestsStopped = 102,
    NoDataRequest = 103,
    NotPlaying = 104,
    PlaybackFailed = 105,
    ScreenCaptureFailed = 106,
    SoundCaptureFailed = 107,
};

// The process-wide controller of screen mirroring: one session at a time. It builds the
// session's pipeline, asks the SDK to play the live stream on the current receiver, watches
// the session every second and ends it with an error code when the receiver stops asking for
// data or never plays. As the SDK's delegate every byte of the live stream is pulled through
// it, and the SDK reports its status, playback failures and alerts here.
//
// The watchdog, the delayed stops and the stop block run on the main loop; pulls come from
// the server's threads and SDK observations from the thread that changed the value.
class MirroringEngine final : public OrvanelleDelegate,
                              public DMRMirroringEngine,
                              public std::enable_shared_from_this<MirroringEngine> {
public:
    using Device = std::shared_ptr<OVLRendererDevice>;
    using Time = platform::Clock::time_point;

    // What one session's pipeline is built from.
    struct PipelineSetup {
        uint32_t displayID = 0;
        int64_t windowNumber = -1;
        // The stream height the engine settled (defineTargetStreamResolution).
        uint32_t streamHeight = 1080;
        // The user's settings as they were when the session was asked for.
        MirroringSettingsSnapshot settings;
        // Asked once, when the session is built.
        std::function<std::string()> currentDeviceAlias;
        std::function<bool()> isCurrentDeviceCMAF;
        // The receiver manager's current receiver, for the receiver's own operations
        // (acceleration margin, playback URL, frame skips).
        std::function<std::shared_ptr<OVLRendererDevice>()> currentDevice;
        // The receiver plays the stream (the engine's mirroring state).
        std::function<bool()> isMirroring;
        // Reported by the pipeline when it cannot go on (encoder that cannot be opened).
        std::function<void(MirroringEngineErrorCode)> fail;
        // The window is gone: the session stops, then mirrors the display again.
        std::function<void()> windowLost;
        // The picture's height / width changed; receiver apps are told it.
        std::function<void(const std::string& ratio)> aspectRatioChanged;
    };

    // Everything the engine talks to; the application root hands the real ones.
    struct Dependencies {
        platform::RunLoop* mainLoop = nullptr;
        platform::NotificationCenter* notificationCenter = nullptr;
        platform::UserDefaults* userDefaults = nullptr;
        // Receiver manager.
        std::function<Device()> currentDevice;
        std::function<std::string()> currentDeviceAlias;
        std::function<bool()> isCurrentDeviceCMAF;
        // SDK facade: the observed playback values and the two commands.
        platform::Observable<int32_t>* transportState = nullptr;
        platform::Observable<double>* trackPosition = nullptr;
        platform::Observable<int32_t>* qualityTier = nullptr;
        platform::Observable<int32_t>* deviceCount = nullptr;
        std::function<double()> duration;
        std::function<void(const std::string& url, const Device& device)> playMedia;
        std::function<void(const Device& device)> stopMedia;
        // Capture facts for the stream height.
        std::function<int(uint32_t displayID)> maxCaptureResolutionForDisplay;
        std::function<bool()> isHardwareSuitableFor1080pStream;
        std::function<std::shared_ptr<MirroringPipeline>(const PipelineSetup&)> makePipeline;
        // Where the receiver apps' information is published (the picture's ratio); null: nowhere.
        std::shared_ptr<ReceiverAppInfoSource> receiverAppInfo;
    };

    static constexpr std::chrono::seconds kActivityCheckInterval{1};
    static constexpr std::chrono::seconds kStopCheckDelay{6};
    static constexpr std::chrono::seconds kDelayedStreamGenerationStop{4};
    static constexpr double kTrackPositionTimeout = 30;
    static constexpr double kDataRequestTimeout = 30;
    static constexpr double kNoDataRequestTimeout = 40;
    static constexpr double kStartTimeout = 40;
    static constexpr double kSamsung2013StartTimeout = 60;
    static constexpr uint64_t kNullTSPacketsSize = 18'800;
    static constexpr const char* kMirrorURL = "mirror://OurScreen";
    // The URL a session is played at: the software encoder's moves some receivers to DLNA.
    static std::string mirrorURL(bool usingX264Encoder);

    // Every member but userDefaults and receiverAppInfo is required: std::invalid_argument
    // names the first one missing.
    static std::shared_ptr<MirroringEngine> create(Dependencies dependencies);
    ~MirroringEngine() override;
    MirroringEngine(const MirroringEngine&) = delete;
    MirroringEngine& operator=(const MirroringEngine&) = delete;

    // ---- sessions (main loop) ----
    void startMirroring();
    void stopMirroring();
    void stopMirroringWithCompletionBlock(std::function<void()> completion) override;
    void stopMirroringWithError(int32_t code);
    void stopStreamGeneration();
    void stopStreamGenerationWithPossibleDelay();
    // Ends capture and encoding at once, with no state change and no message: for the owner's
    // teardown, since a pull still waiting on the stream may hold the engine a while longer.
    void releasePipeline();
    void restartMirroringOrStartIfIdle(bool startIfIdle);
    // Settles the stream height for the captured display and answers it; the next session
    // is built with it. Nothing is written to the settings.
    uint32_t defineTargetStreamResolution();
    uint32_t targetStreamHeight() const { return targetStreamHeight_.load(); }
    // The running session's picture height / width as text; empty before its first frame.
    std::optional<std::string> streamAspectRatio() const override;
    void checkActivityState();

    MirroringEngineState currentState() const override { return currentState_.get(); }
    platform::Observable<MirroringEngineState>& currentStateObservable() { return currentState_; }
    double mirroringDuration() const { return mirroringDuration_.get(); }
    platform::Observable<double>& mirroringDurationObservable() { return mirroringDuration_; }
    bool isIdle() const;
    bool isStartingMirroring() const;
    bool isMirroring() const;
    bool forceStopAndExit() const { return forceStopAndExit_.load(); }
    bool hasActivityCheckTimer() const;

    uint32_t capturedDisplayID() const { return capturedDisplayID_.load(); }
    void setCapturedDisplayID(uint32_t displayID) { capturedDisplayID_.store(displayID); }
    int64_t capturedWindowNumber() const { return capturedWindowNumber_.load(); }
    void setCapturedWindowNumber(int64_t windowNumber) { capturedWindowNumber_.store(windowNumber); }
    std::shared_ptr<MirroringPipeline> pipeline() const;

    // ---- the SDK delegate ----
    std::shared_ptr<OrvanelleDelegate> sdkDelegate() override { return shared_from_this(); }
    bool orvanelleStatusChanged(OVLSDKStatus status) override;
    bool playbackFailedWithError(int32_t code) override;
    std::optional<bool> showSDKAlertForType(int type) override;
    bool alertFromSDK(const std::string& title, const std::string& message, int errorType) override;
    bool rokuDeviceDidBecomeActive(const std::string& uuid) override;
    bool HLSInitialClear() override { return true; }
    // Live MPEG-TS: null packets while there is no transport-stream packager.
    bool readDataOfLength(uint64_t length, DataCompletion completion) override;
    std::optional<platform::Bytes> readDataSegmentOfDuration(double& duration) override;
    // Live CMAF: one fragment per call, the initialisation segment first. While no session
    // runs the call is answered at once with no data, which ends the receiver's stream.
    bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFCompletion completion) override;
    void willStartCMAFStream() override;
    // Asked by the live MPEG-TS route when a receiver connects.
    void resetStream();
    std::optional<bool> liveStreamIsIdle() override { return isIdle(); }
    void resetLiveStream() override { resetStream(); }
    void liveStreamNeedsKeyFrame() override;
    void liveStreamDownstreamBytes(uint64_t bytes) override;
    void liveStreamDownstreamDropped() override;

    // 100 null MPEG-TS packets per 18,800 bytes.
    static platform::Bytes nullTSPacketsOfSize(size_t size);
    static std::string transportStateString(int32_t state);

private:
    explicit MirroringEngine(Dependencies dependencies);
    void init();
    void changeCurrentStateTo(MirroringEngineState state);
    void prepareForMirroring();
    void runActivityCheckTimer();
    void stopActivityCheckTimer();
    void enableKVO();
    void disableKVO();
    void transportStateChanged(int32_t state);
    // The receiver ended the play asked for before it played: the user hears of it and the
    // receiver is told to stop, so that it pulls nothing more.
    void playDidNotStart(uint64_t generation);
    void trackPositionChanged(double position);
    void qualityTierChanged(int32_t tier);
    void noteDataRequest(const char* firstRequestLine);
    void startDeliveringIfNeeded(bool onlyWithWatchdog);
    double secondsSince(Time then) const;
    Time now() const;
    Device currentDevice() const;
    std::string currentDeviceName() const;
    void onMain(std::function<void()> task);

    Dependencies deps_;
    platform::RunLoop& mainLoop_;
    platform::NotificationCenter& center_;

    platform::Observable<MirroringEngineState> currentState_{MirroringEngineState::Idle};
    platform::Observable<double> mirroringDuration_{0};
    std::atomic<uint32_t> capturedDisplayID_{0};
    std::atomic<int64_t> capturedWindowNumber_{-1};
    std::atomic<bool> forceStopAndExit_{false};
    std::atomic<uint32_t> targetStreamHeight_{1080};
    platform::NotificationCenter::Subscription lgNoDataToken_;

    mutable std::mutex mutex_;  // guards the members below; never held across a call out
    // Counts sessions, so a delayed stop meant for an earlier session leaves a newer one be.
    uint64_t generation_ = 0;
    std::shared_ptr<MirroringPipeline> pipeline_;
    std::function<void()> stopDLNAPlaybackCompletionBlock_;
    std::optional<std::string> streamAspectRatio_;
    platform::TimerHandle activityCheckTimer_;
    std::optional<Time> startMirroringClickTime_;
    std::optional<Time> lastTrackPositionUpdateTime_;
    std::optional<Time> lastTvDataRequestTime_;
    uint64_t trackPositionUpdatesCount_ = 0;
    bool didTVStartPlaying_ = false;
    // The receiver reported taking up this session's play (transitioning, buffering, paused or
    // playing) at some point since the start; what the SDK remembers from before belongs to an
    // earlier session or renderer.
    bool receiverTookUpPlay_ = false;
    bool isDisabledKVO_ = true;
    platform::Observable<int32_t>::Subscription transportStateSubscription_;
    platform::Observable<double>::Subscription trackPositionSubscription_;
    platform::Observable<int32_t>::Subscription qualityTierSubscription_;
    platform::Observable<int32_t>::Subscription deviceCountSubscription_;
};

}  // namespace orv
