/*
 * Drives one screen-mirroring session at a time to the current receiver. startMirroring builds or
 * reuses a capture pipeline, asks the SDK to play the mirror URL on the device, and arms a
 * repeating watchdog on the main loop. Receivers then pull stream data through readDataOfLength,
 * readDataSegmentOfDuration or readCMAFFragmentsOfMaxLength, and each pull stamps the request time
 * that the watchdog checks. Observed SDK values move the state from Starting to Mirroring, or from
 * Stopping toward stopStreamGeneration, which drops the pipeline, queues any pending completion
 * block and sets Idle. A generation counter, bumped at each start, lets delayed tasks from an
 * earlier session see that they are stale; mutex_ guards the shared fields, and pipeline calls and
 * subscription teardown happen outside it.
 */
#include "app/engine/MirroringEngine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/MirroringSettingsKeys.h"
#include "app/pipeline/CaptureEngine.h"
#include "app/pipeline/MPEG2TSDataProvider.h"
#include "platform/UserDefaults.h"

namespace orv {

namespace {

// These transport values match the numbers that transportStateString names.
constexpr int32_t kTransportStatePlaying = 1;
constexpr int32_t kTransportStateUndefined = 0;
constexpr int32_t kTransportStateStopped = 3;
constexpr int32_t kTransportStateNoMedia = 5;
// The fixed ErrorCode posted with every SDK alert notification.
constexpr int kSdkAlertErrorCode = 101;
// Only the first ten counted track-position updates are logged.
constexpr size_t kLoggedTrackPositions = 10;

// Streaming std::thread::id is the portable way to turn it into text.
std::string threadDescription() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

}  // namespace

// Checks every required dependency before building anything and throws std::invalid_argument
// naming the first one missing. The engine must be owned by a shared_ptr before init runs, because
// weak_from_this is empty until then.
std::shared_ptr<MirroringEngine> MirroringEngine::create(Dependencies dependencies) {
    const auto& d = dependencies;
    const std::pair<bool, const char*> required[] = {
        {d.mainLoop != nullptr, "mainLoop"},
        {d.notificationCenter != nullptr, "notificationCenter"},
        {bool(d.currentDevice), "currentDevice"},
        {bool(d.currentDeviceAlias), "currentDeviceAlias"},
        {bool(d.isCurrentDeviceCMAF), "isCurrentDeviceCMAF"},
        {d.transportState != nullptr, "transportState"},
        {d.trackPosition != nullptr, "trackPosition"},
        {d.qualityTier != nullptr, "qualityTier"},
        {d.deviceCount != nullptr, "deviceCount"},
        {bool(d.duration), "duration"},
        {bool(d.playMedia), "playMedia"},
        {bool(d.stopMedia), "stopMedia"},
        {bool(d.maxCaptureResolutionForDisplay), "maxCaptureResolutionForDisplay"},
        {bool(d.isHardwareSuitableFor1080pStream), "isHardwareSuitableFor1080pStream"},
        {bool(d.makePipeline), "makePipeline"},
    };
    for (const auto& [given, name] : required)
        if (!given) throw std::invalid_argument(fmt::format("MirroringEngine needs {}", name));
    std::shared_ptr<MirroringEngine> engine(new MirroringEngine(std::move(dependencies)));
    engine->init();
    return engine;
}

// Dereferences the loop and center pointers, which create has already checked for null.
MirroringEngine::MirroringEngine(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      mainLoop_(*deps_.mainLoop),
      center_(*deps_.notificationCenter) {}

void MirroringEngine::init() {
    std::weak_ptr<MirroringEngine> weak = weak_from_this();
    // Listens to the notification from any sender; the sender object is compared with the current
    // device later, on the main loop.
    lgNoDataToken_ =
        center_.addObserver(kOVLLGTVNoDataRestartMirroring, nullptr, [weak](const platform::Notification& note) {
            auto self = weak.lock();
            if (!self) return;
            // Held weakly so the queued task does not keep the sender alive; if the sender is gone
            // by then, its null pointer never equals the device and the task returns.
            std::weak_ptr<void> tv = note.object;
            self->onMain([weak, tv] {
                auto engine = weak.lock();
                if (!engine) return;
                // A file on that TV, or a session to another receiver, is left alone.
                auto device = engine->currentDevice();
                if (engine->isIdle() || !device || static_cast<void*>(device.get()) != tv.lock().get()) return;
                OVLLogMessage(engine.get(), "restartMirroringDueToNodata");
                // The engine is known not to be idle here, so this stops the session and starts it
                // again from the stop's completion block.
                engine->restartMirroringOrStartIfIdle(false);
            });
        });
}

// The observer token goes first so no new notification callback arrives. The subscriptions are
// moved out under the lock and destroyed when the body ends, outside it, after the pipeline is
// released.
MirroringEngine::~MirroringEngine() {
    lgNoDataToken_.reset();
    platform::Observable<int32_t>::Subscription transport, tier, count;
    platform::Observable<double>::Subscription track;
    {
        std::lock_guard lock(mutex_);
        transport = std::move(transportStateSubscription_);
        track = std::move(trackPositionSubscription_);
        tier = std::move(qualityTierSubscription_);
        count = std::move(deviceCountSubscription_);
    }
    releasePipeline();
}

// The pipeline is taken out under the lock and stopped after the lock is released, so its stop
// never runs with mutex_ held.
void MirroringEngine::releasePipeline() {
    std::shared_ptr<MirroringPipeline> pipeline;
    {
        std::lock_guard lock(mutex_);
        activityCheckTimer_.cancel();
        pipeline = std::move(pipeline_);
    }
    if (pipeline) pipeline->stopStreamGeneration();
}

// ---- small helpers ------------------------------------------------------------------------

MirroringEngine::Time MirroringEngine::now() const { return mainLoop_.clock().now(); }

// Seconds on the main loop's clock; a time 1.5 s before now gives 1.5.
double MirroringEngine::secondsSince(Time then) const {
    return std::chrono::duration<double>(now() - then).count();
}

MirroringEngine::Device MirroringEngine::currentDevice() const { return deps_.currentDevice(); }

std::string MirroringEngine::currentDeviceName() const {
    auto device = currentDevice();
    // Empty when there is no device or the device has no friendly name.
    return device ? device->friendlyName().value_or("") : "";
}

// Runs the task inline when already on the main loop, otherwise queues it, so callers cannot count
// on it having run when onMain returns.
void MirroringEngine::onMain(std::function<void()> task) {
    if (mainLoop_.isCurrent())
        task();
    else
        mainLoop_.post(std::move(task));
}

std::shared_ptr<MirroringPipeline> MirroringEngine::pipeline() const {
    std::lock_guard lock(mutex_);
    return pipeline_;
}

bool MirroringEngine::hasActivityCheckTimer() const {
    std::lock_guard lock(mutex_);
    return activityCheckTimer_.isValid();
}

void MirroringEngine::changeCurrentStateTo(MirroringEngineState state) { currentState_.set(state); }

// The state alone decides the answer; a live timer or a pending completion block while idle is
// only logged.
bool MirroringEngine::isIdle() const {
    if (currentState() != MirroringEngineState::Idle) return false;
    bool timer = false;
    bool block = false;
    {
        std::lock_guard lock(mutex_);
        timer = activityCheckTimer_.isValid();
        block = static_cast<bool>(stopDLNAPlaybackCompletionBlock_);
    }
    if (timer) OVLLogMessage(this, "WARNING: activityCheckTimer is defined when idle!");
    if (block) OVLLogMessage(this, "WARNING: stopDLNAPlaybackCompletionBlock is defined when idle!");
    return true;
}

bool MirroringEngine::isStartingMirroring() const {
    if (currentState() != MirroringEngineState::Starting) return false;
    if (!hasActivityCheckTimer())
        OVLLogMessage(this, "WARNING: activityCheckTimer is not defined when starting mirroring!");
    return true;
}

// As in isIdle, the extra checks only log. A missing timer, an SDK state other than Playing, or no
// data request yet is logged on every call made in Mirroring.
bool MirroringEngine::isMirroring() const {
    if (currentState() != MirroringEngineState::Mirroring) return false;
    bool timer = false;
    bool pulled = false;
    {
        std::lock_guard lock(mutex_);
        timer = activityCheckTimer_.isValid();
        pulled = lastTvDataRequestTime_.has_value();
    }
    if (!timer) OVLLogMessage(this, "WARNING: activityCheckTimer is not defined when mirroring!");
    const int32_t transport = deps_.transportState->get();
    if (transport != kTransportStatePlaying)
        OVLLogMessage(this, "WARNING: The SDK state is not Playing when mirroring!");
    if (!pulled) OVLLogMessage(this, "WARNING: The TV never requested stream data when mirroring!");
    return true;
}

// Values outside 1 to 6, including 0, are named Undefined.
std::string MirroringEngine::transportStateString(int32_t state) {
    switch (state) {
        case 1:
            return "OVLDeviceTransportStatePlaying";
        case 2:
            return "OVLDeviceTransportStatePaused";
        case 3:
            return "OVLDeviceTransportStateStopped";
        case 4:
            return "OVLDeviceTransportStateTransitioning";
        case 5:
            return "OVLDeviceTransportStateNoMediaPresent";
        case 6:
            return "OVLDeviceTransportStateBuffering";
        default:
            return "OVLDeviceTransportStateUndefined";
    }
}

platform::Bytes MirroringEngine::nullTSPacketsOfSize(size_t size) {
    return MPEG2TSDataProvider::nullTSPacketsOfSize(size);
}

// ---- sessions -----------------------------------------------------------------------------

void MirroringEngine::startMirroring() {
    OVLLogMessage(this, fmt::format("{} called on {} thread {}", "-[MirroringEngine startMirroring]",
                                    mainLoop_.isCurrent() ? " the main" : "", threadDescription()));
    // The state becomes Starting before any check, so each failure below has to bring it back to
    // Idle, either directly or through stopStreamGeneration.
    changeCurrentStateTo(MirroringEngineState::Starting);
    auto device = currentDevice();
    if (device) device->setPlaybackURL(std::nullopt);
    if (!device) {
        OVLLogMessage(this, "ERROR: Cannot start mirroring - no target device is defined");
        changeCurrentStateTo(MirroringEngineState::Idle);
        return;
    }
    const std::string name = device->friendlyName().value_or("");
    OVLLogMessage(this, fmt::format("Start mirroring at {}", name));
    {
        std::lock_guard lock(mutex_);
        // Bumping the generation marks stop checks, delayed stops, watchdog setups and
        // playDidNotStart tasks from earlier sessions as stale. The per-session counters and flags
        // are reset in the same locked step.
        ++generation_;
        startMirroringClickTime_ = now();
        lastTrackPositionUpdateTime_.reset();
        trackPositionUpdatesCount_ = 0;
        didTVStartPlaying_ = false;
        receiverTookUpPlay_ = false;
        lastTvDataRequestTime_.reset();
        stopDLNAPlaybackCompletionBlock_ = nullptr;
    }
    forceStopAndExit_.store(false);
    mirroringDuration_.setAlways(0);

    prepareForMirroring();
    auto pipeline = this->pipeline();
    // Having no pipeline counts as a screen capture failure.
    const int result = pipeline ? pipeline->startCapture() : CaptureEngine::kScreenCaptureFailed;
    if (result != CaptureEngine::kStartOK) {
        // Any result other than kStartOK and kScreenCaptureFailed is reported as an audio failure.
        const bool screen = result == CaptureEngine::kScreenCaptureFailed;
        OVLLogMessage(this, fmt::format("WARNING: Cannot start mirroring - {}",
                                        screen ? "Screen capture failed" : "Audio capture failed"));
        const auto code = screen ? MirroringEngineErrorCode::ScreenCaptureFailed
                                 : MirroringEngineErrorCode::SoundCaptureFailed;
        platform::ValueDictionary info;
        info.set("ErrorCode", platform::Value(int64_t(code)));
        center_.post(kMirroringEngineErrorNotification, shared_from_this(), std::move(info));
        // No play is sent for a failed capture; stopStreamGeneration drops the pipeline and
        // returns the state to Idle.
        stopStreamGeneration();
        return;
    }

    // Subscribed before the play request, so transport changes caused by that play reach
    // transportStateChanged.
    enableKVO();
    const std::string url = mirrorURL(pipeline->isUsingX264Encoder());
    OVLLogMessage(this, fmt::format("Play {} on {}", url, name));
    deps_.playMedia(url, device);
    // The watchdog is armed from a posted task, so it exists only after this call has returned.
    runActivityCheckTimer();
}

std::string MirroringEngine::mirrorURL(bool usingX264Encoder) {
    // With x264 in use the result is kMirrorURL followed by "?noHWEncoder=true"; otherwise it is
    // kMirrorURL unchanged.
    return usingX264Encoder ? std::string(kMirrorURL) + "?noHWEncoder=true" : std::string(kMirrorURL);
}

void MirroringEngine::prepareForMirroring() {
    OVLLogMessage(this, fmt::format("{} called on {} thread {}", "-[MirroringEngine prepareForMirroring]",
                                    mainLoop_.isCurrent() ? " the main" : "", threadDescription()));
    // Runs on every start, before the reuse check. setup.streamHeight reads its result only when a
    // new pipeline is built.
    defineTargetStreamResolution();
    if (this->pipeline()) return;  // reused
    std::weak_ptr<MirroringEngine> weak = weak_from_this();
    // Every setup callback holds the engine weakly, so the pipeline never keeps the engine alive.
    PipelineSetup setup;
    setup.displayID = capturedDisplayID();
    setup.windowNumber = capturedWindowNumber();
    setup.streamHeight = targetStreamHeight();
    if (auto* settings = deps_.userDefaults) {
        setup.settings.fillTvScreen = settings->boolForKey(kFillTvScreenKey);
        setup.settings.enableAudio = settings->boolForKey(kEnableAudioKey);
    }
    setup.currentDeviceAlias = deps_.currentDeviceAlias;
    setup.currentDevice = deps_.currentDevice;
    setup.isCurrentDeviceCMAF = deps_.isCurrentDeviceCMAF;
    setup.isMirroring = [weak] {
        auto self = weak.lock();
        return self && self->currentState() == MirroringEngineState::Mirroring;
    };
    // Pipeline errors are handled on the main loop and ignored once the engine is idle or already
    // stopping, so repeated failures do not start a second stop.
    setup.fail = [weak](MirroringEngineErrorCode code) {
        auto self = weak.lock();
        if (!self) return;
        self->onMain([weak, code] {
            auto engine = weak.lock();
            if (engine && !engine->isIdle() && engine->currentState() != MirroringEngineState::Stopping)
                engine->stopMirroringWithError(int32_t(code));
        });
    };
    setup.aspectRatioChanged = [weak](const std::string& ratio) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            // Stored for streamAspectRatio(), which may be read from another thread.
            self->streamAspectRatio_ = ratio;
        }
        // The families hear of it from here, with no lock held: they tell their apps.
        if (auto& info = self->deps_.receiverAppInfo) {
            // Read, change, write: the published record keeps all its other fields.
            auto published = info->get();
            published.aspectRatio = ratio;
            info->set(published);
        }
    };
    // The session stops first, and the window number is set to -1 only in the stop's completion.
    // defineTargetStreamResolution then takes the display path on the next start.
    setup.windowLost = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->onMain([weak] {
            auto engine = weak.lock();
            if (!engine) return;
            engine->stopMirroringWithCompletionBlock([weak] {
                if (auto again = weak.lock()) again->setCapturedWindowNumber(-1);
            });
        });
    };
    // Made outside the lock: building the pipeline calls back into the engine's answers.
    auto made = deps_.makePipeline(setup);
    std::lock_guard lock(mutex_);
    // Another caller may have installed a pipeline while this one was being built; the one already
    // installed is kept and the new one is dropped.
    if (!pipeline_) pipeline_ = std::move(made);
}

// A window capture starts at 1080. A display capture takes the display's maximum: 1440 is capped
// to 1080, while 900 stays 900. Hardware unfit for 1080p then lowers any height of 721 or more to
// 720, so 900 becomes 720 and 600 stays 600.
uint32_t MirroringEngine::defineTargetStreamResolution() {
    uint32_t height = 1080;
    if (capturedWindowNumber() == -1)
        height = uint32_t(deps_.maxCaptureResolutionForDisplay(capturedDisplayID()));
    height = std::min<uint32_t>(height, 1080);
    if (!deps_.isHardwareSuitableFor1080pStream() && height >= 721) height = 720;
    OVLLogMessage(this, fmt::format("Set the video stream resolution {}p", height));
    // Stored atomically for targetStreamHeight(), which prepareForMirroring reads just after.
    targetStreamHeight_.store(height);
    return height;
}

std::optional<std::string> MirroringEngine::streamAspectRatio() const {
    std::lock_guard lock(mutex_);
    return streamAspectRatio_;
}

// A second call replaces a pending completion block, and the replaced block never runs.
void MirroringEngine::stopMirroringWithCompletionBlock(std::function<void()> completion) {
    {
        std::lock_guard lock(mutex_);
        stopDLNAPlaybackCompletionBlock_ = std::move(completion);
    }
    stopMirroring();
}

// The error notification goes out at once when idle. Otherwise it goes out as the completion
// block, which stopStreamGeneration queues on the main loop.
void MirroringEngine::stopMirroringWithError(int32_t code) {
    OVLLogMessage(this, fmt::format("Stop mirroring with error code {}", code));
    std::weak_ptr<MirroringEngine> weak = weak_from_this();
    auto report = [weak, code] {
        auto self = weak.lock();
        if (!self) return;
        platform::ValueDictionary info;
        info.set("ErrorCode", platform::Value(int64_t(code)));
        self->center_.post(kMirroringEngineErrorNotification, self, std::move(info));
    };
    // No session to stop (a file's play failed): nothing to wait for, the failure is told now.
    if (currentState() == MirroringEngineState::Idle) {
        report();
        return;
    }
    stopMirroringWithCompletionBlock(std::move(report));
}

void MirroringEngine::stopMirroring() {
    OVLLogMessage(this, fmt::format("Stop mirroring to {}", currentDeviceName()));
    // Teardown itself comes later: the transport observer seeing Stopped leads to
    // stopStreamGenerationWithPossibleDelay, or else the delayed check below runs it.
    changeCurrentStateTo(MirroringEngineState::Stopping);
    stopActivityCheckTimer();
    mirroringDuration_.setAlways(0);
    const int32_t transport = deps_.transportState->get();
    // If the SDK already reads Stopped, no stop is sent and no change will arrive, so only the
    // delayed check ends the stream.
    if (transport != kTransportStateStopped) deps_.stopMedia(currentDevice());

    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
    }
    // For receivers that never report Stopped.
    std::weak_ptr<MirroringEngine> weak = weak_from_this();
    // After kStopCheckDelay, the stream is torn down anyway if this session is not yet Idle. If
    // the SDK still is not Stopped at that point, forceStopAndExit_ is raised.
    mainLoop_.scheduleAfter(kStopCheckDelay, [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            // A live watchdog or a changed generation means a later start has taken over, so this
            // check is stale.
            if (self->activityCheckTimer_.isValid() || self->generation_ != generation) return;
        }
        if (self->currentState() == MirroringEngineState::Idle) return;
        self->stopStreamGenerationWithPossibleDelay();
        const int32_t state = self->deps_.transportState->get();
        if (state != kTransportStateStopped) {
            self->forceStopAndExit_.store(true);
            OVLLogMessage(self.get(), "forceStopAndExit == YES");
        }
    });
}

void MirroringEngine::stopStreamGenerationWithPossibleDelay() {
    // Unsubscribing first stops further transport changes from re-entering this path. Receiver
    // kinds with readsOnAfterStopped keep the pipeline for kDelayedStreamGenerationStop so they
    // can still read; all other kinds stop at once.
    disableKVO();
    OVLLogMessage(this, "stopStreamGenerationWithPossibleDelay");
    const std::string alias = deps_.currentDeviceAlias();
    if (!OVLReceiverKinds::kind(alias).readsOnAfterStopped) {
        stopStreamGeneration();
        return;
    }
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
    }
    std::weak_ptr<MirroringEngine> weak = weak_from_this();
    mainLoop_.scheduleAfter(kDelayedStreamGenerationStop, [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            // A session started meanwhile is not this stop's to end.
            std::lock_guard lock(self->mutex_);
            if (self->generation_ != generation) return;
        }
        self->stopStreamGeneration();
    });
}

// Every stop path ends here. The pipeline and completion block are taken out under the lock, the
// pipeline is stopped outside it, the block is queued and the state is set to Idle. Because the
// block is posted rather than called, it runs after Idle is set, even on the main loop.
void MirroringEngine::stopStreamGeneration() {
    OVLLogMessage(this, "stopStreamGeneration");
    if (hasActivityCheckTimer()) stopActivityCheckTimer();
    std::shared_ptr<MirroringPipeline> pipeline;
    std::function<void()> block;
    {
        std::lock_guard lock(mutex_);
        startMirroringClickTime_.reset();
        pipeline = std::move(pipeline_);
        block = std::move(stopDLNAPlaybackCompletionBlock_);
        // Cleared explicitly, because a moved-from std::function is left in a valid but
        // unspecified state.
        stopDLNAPlaybackCompletionBlock_ = nullptr;
    }
    if (pipeline) pipeline->stopStreamGeneration();
    if (block) mainLoop_.post(std::move(block));
    changeCurrentStateTo(MirroringEngineState::Idle);
}

void MirroringEngine::restartMirroringOrStartIfIdle(bool startIfIdle) {
    // When not idle, the restart is a stop whose completion starts again once teardown is done;
    // when idle, a session starts only if startIfIdle is set.
    if (currentState() != MirroringEngineState::Idle) {
        OVLLogMessage(this, "Restart screen mirroring");
        std::weak_ptr<MirroringEngine> weak = weak_from_this();
        stopMirroringWithCompletionBlock([weak] {
            if (auto self = weak.lock()) self->startMirroring();
        });
        return;
    }
    if (startIfIdle) startMirroring();
}

// ---- watchdog -----------------------------------------------------------------------------

void MirroringEngine::runActivityCheckTimer() {
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
    }
    std::weak_ptr<MirroringEngine> weak = weak_from_this();
    // Posted rather than run inline. By the time it runs, the session may have failed or been
    // replaced, hence the checks on state, generation and an existing timer.
    mainLoop_.post([weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        const auto state = self->currentState();
        if (state != MirroringEngineState::Starting && state != MirroringEngineState::Mirroring) return;
        {
            std::lock_guard lock(self->mutex_);
            if (self->generation_ != generation || self->activityCheckTimer_.isValid()) return;
            // Created while holding the lock, so two queued setups cannot both install a timer. It
            // calls checkActivityState every kActivityCheckInterval.
            self->activityCheckTimer_ = self->mainLoop_.scheduleRepeating(kActivityCheckInterval, [weak] {
                if (auto engine = weak.lock()) engine->checkActivityState();
            });
        }
        OVLLogMessage(self.get(), "Activity check timer is configured");
    });
}

void MirroringEngine::stopActivityCheckTimer() {
    bool wasValid = false;
    {
        std::lock_guard lock(mutex_);
        wasValid = activityCheckTimer_.isValid();
        activityCheckTimer_.cancel();
        // Reset after the cancel, so isValid() reads false for isIdle, the stop check and
        // runActivityCheckTimer.
        activityCheckTimer_ = {};
    }
    if (wasValid) OVLLogMessage(this, "Stop the activity check timer");
}

void MirroringEngine::checkActivityState() {
    // The fields are copied under the lock and judged outside it. Several checks may match, but
    // only one stop is made per tick, with the code of the last check that matched; NotPlaying
    // therefore overrides the data checks.
    std::optional<Time> clickTime, lastTrack, lastRequest;
    uint64_t trackUpdates = 0;
    bool playing = false;
    {
        std::lock_guard lock(mutex_);
        clickTime = startMirroringClickTime_;
        lastTrack = lastTrackPositionUpdateTime_;
        lastRequest = lastTvDataRequestTime_;
        trackUpdates = trackPositionUpdatesCount_;
        playing = didTVStartPlaying_;
    }
    // With no start time (after teardown) the duration is 0, so only the two data checks can
    // match.
    const double duration = clickTime ? secondsSince(*clickTime) : 0;
    mirroringDuration_.setAlways(duration);

    std::optional<int32_t> code;
    // Stalls count only after at least five updates; for example, the fifth update followed by
    // more than kTrackPositionTimeout seconds of silence.
    if (trackUpdates >= 5 && lastTrack && secondsSince(*lastTrack) > kTrackPositionTimeout) {
        code = int32_t(MirroringEngineErrorCode::TrackPositionsStopped);
        OVLLogMessage(this, fmt::format("ERROR {}: TrackPosition updates timeout after {:.2f} sec", *code,
                                        kTrackPositionTimeout));
    }
    // Once any pull has come, a gap longer than kDataRequestTimeout fails the session.
    if (lastRequest && secondsSince(*lastRequest) > kDataRequestTimeout) {
        code = int32_t(MirroringEngineErrorCode::DataRequestsStopped);
        OVLLogMessage(this,
                      fmt::format("ERROR {}: New TV data requests timeout - requests stopped appearing since "
                                  "{:.2f} sec ago",
                                  *code, kDataRequestTimeout));
    }
    // Fails when no pull at all has come within kNoDataRequestTimeout of the start.
    if (duration > kNoDataRequestTimeout && !lastRequest) {
        code = int32_t(MirroringEngineErrorCode::NoDataRequest);
        OVLLogMessage(this, fmt::format("ERROR {}: No TV data requests timeout after {:.2f} sec", *code,
                                        kNoDataRequestTimeout));
    }
    double limit = kStartTimeout;
    // A receiver kind with slowStartProductCap gets the longer limit only when the device's
    // product caps contain that text.
    if (const char* slow = OVLReceiverKinds::kind(deps_.currentDeviceAlias()).slowStartProductCap) {
        auto device = currentDevice();
        const auto caps = device ? device->productCap() : std::nullopt;
        if (caps && caps->find(slow) != std::string::npos) limit = kSamsung2013StartTimeout;
    }
    if (duration > limit && !playing) {
        code = int32_t(MirroringEngineErrorCode::NotPlaying);
        OVLLogMessage(this,
                      fmt::format("ERROR {}: Start TV playback timeout after {:.2f} sec", *code, limit));
    }
    if (code) stopMirroringWithError(*code);
}

// ---- observing the SDK --------------------------------------------------------------------

void MirroringEngine::enableKVO() {
    // New subscriptions are made before the lock is taken. After the swap the old ones sit in the
    // locals, which are destroyed after the lock_guard because they were declared before it.
    auto* transport = deps_.transportState;
    auto* track = deps_.trackPosition;
    auto* tier = deps_.qualityTier;
    auto* count = deps_.deviceCount;
    std::weak_ptr<MirroringEngine> weak = weak_from_this();
    auto transportSub = transport->subscribe([weak](const int32_t& state) {
        if (auto self = weak.lock()) self->transportStateChanged(state);
    });
    auto trackSub = track->subscribe([weak](const double& position) {
        if (auto self = weak.lock()) self->trackPositionChanged(position);
    });
    auto tierSub = tier->subscribe([weak](const int32_t& value) {
        if (auto self = weak.lock()) self->qualityTierChanged(value);
    });
    auto countSub = count->subscribe([](const int32_t&) {});
    // Swapped in, so that earlier subscriptions end after the lock is released.
    std::lock_guard lock(mutex_);
    // Clearing the flag lets the next disableKVO drop these subscriptions.
    isDisabledKVO_ = false;
    std::swap(transportStateSubscription_, transportSub);
    std::swap(trackPositionSubscription_, trackSub);
    std::swap(qualityTierSubscription_, tierSub);
    std::swap(deviceCountSubscription_, countSub);
}

void MirroringEngine::disableKVO() {
    platform::Observable<int32_t>::Subscription transport, tier, count;
    platform::Observable<double>::Subscription track;
    {
        std::lock_guard lock(mutex_);
        // A repeated call returns here until enableKVO runs again.
        if (isDisabledKVO_) return;
        isDisabledKVO_ = true;
        transport = std::move(transportStateSubscription_);
        track = std::move(trackPositionSubscription_);
        tier = std::move(qualityTierSubscription_);
        count = std::move(deviceCountSubscription_);
    }
    // The subscriptions end here, outside the lock.
}

void MirroringEngine::transportStateChanged(int32_t state) {
    OVLLogMessage(this, fmt::format("Transport state has changed to {}", transportStateString(state)));
    bool startedOnIt = false;
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Any state other than Stopped, NoMedia or Undefined means the receiver took up this
        // session's play; startMirroring resets the flag.
        if (state != kTransportStateStopped && state != kTransportStateNoMedia && state != kTransportStateUndefined) {
            receiverTookUpPlay_ = true;
        }
        startedOnIt = receiverTookUpPlay_;
        generation = generation_;
    }
    if (state == kTransportStateStopped && currentState() == MirroringEngineState::Starting) {
        // Stopped before the receiver did anything with this session's play is its first
        // word (a new renderer, a TV that only loaded the URI), not an end: the SDK's stopped
        // after an earlier session that ended unconfirmed must not end this one.
        if (!startedOnIt) return;
        std::weak_ptr<MirroringEngine> weak = weak_from_this();
        // Runs on the main loop with the generation seen here, so a session started in between is
        // not failed.
        onMain([weak, generation] {
            if (auto self = weak.lock()) self->playDidNotStart(generation);
        });
        return;
    }
    // Playing moves the state to Mirroring. Stopped outside Starting tears the stream down. Other
    // values only log and mark the receiver's uptake.
    if (state == kTransportStatePlaying) {
        {
            std::lock_guard lock(mutex_);
            didTVStartPlaying_ = true;
        }
        changeCurrentStateTo(MirroringEngineState::Mirroring);
    } else if (state == kTransportStateStopped) {
        stopStreamGenerationWithPossibleDelay();
    }
}

void MirroringEngine::playDidNotStart(uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        // Time has passed since the task was queued, so both the generation and the Starting state
        // are checked again.
        if (generation_ != generation) return;
    }
    if (currentState() != MirroringEngineState::Starting) return;
    OVLLogMessage(this, "WARNING: The TV stopped before it played");
    stopMirroringWithError(int32_t(MirroringEngineErrorCode::PlaybackFailed));
    // The SDK says stopped, so the stop above told the receiver nothing; its play may still
    // be on its way, and a stop queued behind it ends the receiver's pull.
    deps_.stopMedia(currentDevice());
}

void MirroringEngine::trackPositionChanged(double position) {
    bool counted = false;
    uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        // Updates before the first pull are ignored, so checkActivityState's five-update threshold
        // counts only updates made after the receiver began pulling.
        if (lastTvDataRequestTime_) {
            counted = true;
            count = ++trackPositionUpdatesCount_;
            lastTrackPositionUpdateTime_ = now();
        }
    }
    const double duration = deps_.duration();
    if (!counted) {
        OVLLogMessage(this,
                      fmt::format("WARNING: Ignore a trackPosition update received before any data requests: "
                                  "value is {:f}, duration is {:f}",
                                  position, duration));
        return;
    }
    if (count <= kLoggedTrackPositions)
        OVLLogMessage(
            this, fmt::format("Received trackPosition update # {} with the value of {:f}. Duration is {:f}",
                              count, position, duration));
    // Positions reach the pipeline only in Mirroring, and isMirroring also logs any inconsistency
    // it finds.
    if (!isMirroring()) return;
    if (auto pipeline = this->pipeline()) pipeline->updateCurrentTrackPosition(position);
}

void MirroringEngine::qualityTierChanged(int32_t tier) {
    if (auto pipeline = this->pipeline()) pipeline->setSamsungNativeQualityTier(uint32_t(tier), false);
}

// ---- pulls --------------------------------------------------------------------------------

void MirroringEngine::noteDataRequest(const char* firstRequestLine) {
    // Stamps every pull for the watchdog. The line is logged only for the first pull of a session,
    // since startMirroring clears the time.
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = !lastTvDataRequestTime_;
        lastTvDataRequestTime_ = now();
    }
    if (first && firstRequestLine) OVLLogMessage(this, firstRequestLine);
}

void MirroringEngine::startDeliveringIfNeeded(bool onlyWithWatchdog) {
    // TS pulls turn delivery on only while a watchdog runs, not before it is armed or after a
    // stop. Segment and CMAF pulls turn it on regardless.
    if (onlyWithWatchdog && !hasActivityCheckTimer()) return;
    auto pipeline = this->pipeline();
    if (pipeline && !pipeline->isDeliveringMediaData()) pipeline->setIsDeliveringMediaData(true);
}

bool MirroringEngine::readDataOfLength(uint64_t length, DataCompletion completion) {
    const std::string first = fmt::format("Received the first TV data request asking for {} bytes", length);
    noteDataRequest(first.c_str());
    startDeliveringIfNeeded(true);
    auto pipeline = this->pipeline();
    platform::Bytes data = pipeline ? pipeline->readTSData(length) : platform::Bytes{};
    // Nothing from the packager: the receiver's connection is kept busy.
    if (data.empty()) data = nullTSPacketsOfSize(kNullTSPacketsSize);
    if (data.empty()) OVLLogMessage(this, "WARNING: delivering a zero-sized TS data chunk");
    // The receiver kind's timestampedPackets flag is passed to the completion along with the data.
    const bool timestamped = OVLReceiverKinds::kind(deps_.currentDeviceAlias()).transportStream.timestampedPackets;
    // The completion is called before this returns, and the result is true whether or not a
    // completion was given.
    if (completion) completion(std::move(data), timestamped);
    return true;
}

// duration is in and out: it carries the requested length in and the delivered length out, set to
// 0 when nothing came. The optional is engaged even when empty.
std::optional<platform::Bytes> MirroringEngine::readDataSegmentOfDuration(double& duration) {
    startDeliveringIfNeeded(false);
    const std::string first =
        fmt::format("Received the first HLS segment request asking for the duration of {:.2f} sec", duration);
    noteDataRequest(first.c_str());
    auto pipeline = this->pipeline();
    platform::Bytes data = pipeline ? pipeline->readTSDataSegment(duration) : platform::Bytes{};
    if (data.empty()) duration = 0;  // nothing delivered
    OVLLogMessage(this, fmt::format("WARNING: delivering a TS data segment of size {} and duration {:f} sec",
                                    data.size(), duration));
    return data;
}

bool MirroringEngine::readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFCompletion completion) {
    // Without a completion there is no one to answer, and the pull is simply accepted.
    if (!completion) return true;
    const auto state = currentState();
    auto pipeline = this->pipeline();
    if (!pipeline || state == MirroringEngineState::Idle || state == MirroringEngineState::Stopping) {
        // No session to wait for: the receiver's stream ends at once.
        completion(CMAFPullStatus::Finished, {});
        return true;
    }
    const std::string first =
        fmt::format("Received the first TV CMAF data request asking for {} bytes", maxLength);
    noteDataRequest(first.c_str());
    startDeliveringIfNeeded(false);
    // The pipeline now owns the completion; true says only that the pull was accepted.
    pipeline->readCMAFFragments(std::move(completion));
    return true;
}

void MirroringEngine::willStartCMAFStream() {
    // Called before a CMAF stream begins, and does nothing without a pipeline.
    if (auto pipeline = this->pipeline()) pipeline->restartCMAFStream();
}

void MirroringEngine::resetStream() {
    OVLLogMessage(this, "Got a TV GET request");
    // The reader starts where the stream goes on, so the stream starts again for it: a pull
    // still waiting for a reader gone meanwhile (a Fire TV's app keeps its connection across
    // sessions) would otherwise take the new session's key frame. Receivers that read each
    // connection from the stream's start replay what was sent and need nothing new.
    if (OVLReceiverKinds::kind(deps_.currentDeviceAlias()).readsStreamFromStartPerConnection) return;
    if (auto pipeline = this->pipeline()) pipeline->restartTSStream();
}

void MirroringEngine::liveStreamNeedsKeyFrame() {
    // This and the next two forward to the pipeline and do nothing without one.
    if (auto pipeline = this->pipeline()) pipeline->requestKeyFrame();
}

void MirroringEngine::liveStreamDownstreamBytes(uint64_t bytes) {
    if (auto pipeline = this->pipeline()) pipeline->setDownstreamBytes(bytes);
}

void MirroringEngine::liveStreamDownstreamDropped() {
    if (auto pipeline = this->pipeline()) pipeline->noteDownstreamDrop();
}

// ---- SDK reports --------------------------------------------------------------------------

bool MirroringEngine::orvanelleStatusChanged(OVLSDKStatus status) {
    // Only logs the status; the result is true for every status.
    OVLLogMessage(
        this, fmt::format("{} - new status: {}", "-[MirroringEngine orvanelleStatusChanged:]", int(status)));
    return true;
}

bool MirroringEngine::playbackFailedWithError(int32_t code) {
    OVLLogMessage(this, fmt::format("{} - error: {}", "-[MirroringEngine playbackFailedWithError:]", code));
    std::weak_ptr<MirroringEngine> weak = weak_from_this();
    // The stop runs on the main loop with PlaybackFailed, whatever the SDK's code was; that code
    // appears only in the log.
    onMain([weak] {
        if (auto self = weak.lock())
            self->stopMirroringWithError(int32_t(MirroringEngineErrorCode::PlaybackFailed));
    });
    return true;
}

// Returns false for every alert type.
std::optional<bool> MirroringEngine::showSDKAlertForType(int) { return false; }

bool MirroringEngine::alertFromSDK(const std::string& title, const std::string& message, int errorType) {
    OVLLogMessage(
        this, fmt::format("{} receives error of type {}: \"{}\" \"{}\"",
                          "-[MirroringEngine alertFromSDK:message:errorType:]", errorType, title, message));
    // Every alert is posted with the fixed code and the SDK's title and message; errorType appears
    // only in the log.
    platform::ValueDictionary info;
    info.set("ErrorCode", platform::Value(int64_t(kSdkAlertErrorCode)));
    info.set("ErrorTitle", platform::Value(title));
    info.set("ErrorMessage", platform::Value(message));
    center_.post(kSdkErrorNotification, shared_from_this(), std::move(info));
    return true;
}

bool MirroringEngine::rokuDeviceDidBecomeActive(const std::string& uuid) {
    // Logs only when the uuid is the current device's; the result is true either way.
    auto device = currentDevice();
    if (device && device->uuid() == uuid)
        OVLLogMessage(this, fmt::format("Roku device \"{}\" became active (the player app is installed)",
                                        device->friendlyName().value_or("")));
    return true;
}

}  // namespace orv
