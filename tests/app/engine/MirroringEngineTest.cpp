/*
 * Tests the mirroring engine against a fake pipeline and a fake receiver on a manual run loop,
 * where time moves only when a test advances it. EngineFixture wires the engine's dependencies to
 * observables the tests set (transport state, track position, quality tier) and to lambdas that
 * append each call to a shared log. FakePipeline stands for the session's stream generation and
 * records what the engine asks of it. A test calls makeEngine, then start, then drives receiver
 * reports and clock steps, and checks the engine's state, the order of the log and each posted
 * error code with the second it was posted at. Tables cover the watchdog, the stop delays and the
 * reports seen while starting, and one test feeds a real muxer through the slot.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/MirroringEngine.h"
#include "app/pipeline/FFmpegMuxerSlot.h"
#include "fakes/LogCapture.h"
#include "fakes/MuxerTestFeed.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using State = MirroringEngineState;

// The session's stream generation as the engine sees it; records what the engine asks.
class FakePipeline : public MirroringPipeline {
public:
    // Writes into the fixture's log, so its entries interleave in call order with the engine's
    // play and stop requests.
    explicit FakePipeline(std::vector<std::string>& log) : log_(log) {}
    // Returned by startCapture; the fixture copies captureResult_ here, and a non-zero value makes
    // the engine fail the start.
    int captureResult = 0;
    bool x264 = false;
    bool delivering = false;
    bool stopped = false;
    // Pulls held while no slot is set; stopStreamGeneration answers each one with Finished so no
    // pull is left waiting.
    std::vector<CMAFFragmentBlock> pulls;
    std::vector<uint32_t> tiers;
    std::vector<double> positions;
    // Stands in for the muxer slot when set.
    FFmpegMuxerSlot* slot = nullptr;

    int startCapture() override {
        log_.push_back("startCapture");
        return captureResult;
    }
    bool isUsingX264Encoder() const override { return x264; }
    bool isDeliveringMediaData() const override { return delivering; }
    void setIsDeliveringMediaData(bool deliver) override { delivering = deliver; }
    // With a slot set, the pull goes to the real muxer slot with a one-hour argument; otherwise it
    // is stored until the stream generation stops.
    void readCMAFFragments(CMAFFragmentBlock block) override {
        if (slot)
            slot->readCMAFFragments(std::move(block), 1h);
        else
            pulls.push_back(std::move(block));
    }
    void restartCMAFStream() override { log_.push_back("restartCMAFStream"); }
    void setSamsungNativeQualityTier(uint32_t tier, bool) override { tiers.push_back(tier); }
    void updateCurrentTrackPosition(double position) override { positions.push_back(position); }
    // Logged before the slot is finished and the stored pulls are answered, so a test sees the
    // stop even when answering a pull calls back into the engine.
    void stopStreamGeneration() override {
        log_.push_back("stopStreamGeneration");
        stopped = true;
        if (slot) slot->finish();
        for (auto& pull : pulls) pull(CMAFPullStatus::Finished, {});
        pulls.clear();
    }

private:
    std::vector<std::string>& log_;
};

// An engine on a manual loop, with the receiver, the facade's values and the pipelines of the
// test. The fake receiver reports Stopped when asked to stop, unless told not to.
class EngineFixture : public ::testing::Test {
protected:
    // Each test gets its own defaults file, so stored settings never leak between tests or between
    // parallel test processes.
    void SetUp() override {
        // The process id plus a counter that grows on each SetUp keeps the directory name unique,
        // e.g. orv-engine-1234-0, then orv-engine-1234-1.
        defaultsDir_ = std::filesystem::temp_directory_path() /
                       ("orv-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(defaultsDir_);
        defaults_ = std::make_unique<platform::UserDefaults>(defaultsDir_ / "defaults.json");
        device_ = std::make_shared<OVLRendererDevice>();
        device_->setFriendlyName("Living Room");
        device_->setAlias(alias_);
        device_->setUuid("uuid-1");
    }
    void TearDown() override {
        // The engine is dropped before its defaults directory is deleted; errors from the removal
        // are ignored through the error_code overload.
        engine_.reset();
        std::error_code ec;
        std::filesystem::remove_all(defaultsDir_, ec);
    }

    // Called once per case in the table tests, so each case gets a fresh engine, and the error
    // observer is made again for it.
    std::shared_ptr<MirroringEngine> makeEngine() {
        engine_ = MirroringEngine::create(dependencies());
        errorToken_ = center_.addObserver(
            kMirroringEngineErrorNotification, nullptr, [this](const platform::Notification& n) {
                // Stores the code with the seconds since startTime_, which is the time the tables
                // give in their at column.
                errors_.push_back({n.userInfo["ErrorCode"].integerValue(), elapsedSeconds()});
            });
        return engine_;
    }

    // Builds the dependency set freshly each time, so a test may clear one member without touching
    // the fixture's own copy.
    MirroringEngine::Dependencies dependencies() {
        MirroringEngine::Dependencies deps;
        deps.mainLoop = &loop_;
        deps.notificationCenter = &center_;
        deps.userDefaults = defaults_.get();
        deps.currentDevice = [this] { return device_; };
        // Reads the alias on each call, so setAlias between cases changes what the engine sees
        // without rebuilding anything.
        deps.currentDeviceAlias = [this] { return device_ ? device_->alias().value_or("") : "SamsungTV"; };
        deps.isCurrentDeviceCMAF = [] { return true; };
        deps.transportState = &transportState_;
        deps.trackPosition = &trackPosition_;
        deps.qualityTier = &qualityTier_;
        deps.deviceCount = &deviceCount_;
        deps.duration = [] { return 0.0; };
        // The URL is logged after "play " so tests can tell whether the hardware-encoder flag was
        // added to it.
        deps.playMedia = [this](const std::string& url, const MirroringEngine::Device&) {
            log_.push_back("play " + url);
        };
        deps.stopMedia = [this](const MirroringEngine::Device&) {
            log_.push_back("stopMedia");
            // Playing the receiver's Stopped report back at once is what lets a stop finish
            // without a timeout; with receiverReportsStopped_ false the engine has to wait.
            if (receiverReportsStopped_) transportState_.setAlways(3);
        };
        deps.maxCaptureResolutionForDisplay = [this](uint32_t) { return displayHeight_; };
        deps.isHardwareSuitableFor1080pStream = [this] { return hardwareSuitable_; };
        // Each pipeline copies the fixture's knobs at the moment it is made, so changing them
        // later affects only the next session.
        deps.makePipeline = [this](const MirroringEngine::PipelineSetup& setup) {
            log_.push_back("makePipeline");
            setups_.push_back(setup);
            auto pipeline = std::make_shared<FakePipeline>(log_);
            pipeline->captureResult = captureResult_;
            pipeline->x264 = x264_;
            pipeline->slot = slot_;
            pipelines_.push_back(pipeline);
            return pipeline;
        };
        return deps;
    }

    // The alias is kept in the fixture and on the device, since the engine reads it through
    // currentDeviceAlias from the device.
    void setAlias(const std::string& alias) {
        alias_ = alias;
        device_->setAlias(alias);
    }

    // Starts a session and lets the watchdog be set up.
    void start() {
        // The transport state before the start is the no-media report, so the engine starts from a
        // state that ends nothing.
        transportState_.setAlways(5);  // no media yet
        // Anchors the error times; tests that start by hand set startTime_ themselves for the same
        // reason.
        startTime_ = loop_.clock().now();
        engine_->startMirroring();
        // Runs the work the start posted to the loop, so the pipeline, the capture and the play
        // request exist when start returns.
        loop_.runUntilIdle();
    }

    double elapsedSeconds() const {
        // The loop's clock is reached through a const_cast because this method is const.
        return std::chrono::duration<double>(const_cast<platform::ManualRunLoop&>(loop_).clock().now() -
                                             startTime_)
            .count();
    }

    // Simulates one transport-stream pull by the receiver; the watchdog counts these as data
    // requests, and the answer is thrown away.
    void pullTS() {
        engine_->readDataOfLength(1000, [](platform::Bytes, bool) {});
    }

    // Shared across the fixture's instances so that each SetUp picks a new directory name.
    static inline int counter_ = 0;
    fakes::LogCapture logCapture_;  // keeps the engine's lines in the log file
    std::filesystem::path defaultsDir_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    platform::ManualRunLoop loop_;
    platform::NotificationCenter center_;
    // Starts at the value the fake receiver reports for Stopped; start overwrites it before every
    // session.
    platform::Observable<int32_t> transportState_{3};
    platform::Observable<double> trackPosition_{0};
    platform::Observable<int32_t> qualityTier_{4};
    platform::Observable<int32_t> deviceCount_{0};
    std::shared_ptr<OVLRendererDevice> device_;
    std::string alias_ = "CAST";
    int displayHeight_ = 1080;
    bool hardwareSuitable_ = true;
    int captureResult_ = 0;
    bool x264_ = false;
    bool receiverReportsStopped_ = true;
    FFmpegMuxerSlot* slot_ = nullptr;
    std::vector<std::string> log_;
    std::vector<MirroringEngine::PipelineSetup> setups_;
    std::vector<std::shared_ptr<FakePipeline>> pipelines_;
    std::vector<std::pair<int64_t, double>> errors_;  // code, seconds after the start
    platform::NotificationCenter::Subscription errorToken_;
    platform::Clock::time_point startTime_;
    std::shared_ptr<MirroringEngine> engine_;
};

// ---- watchdog ---------------------------------------------------------------------------------

struct WatchdogCase {
    const char* name;
    const char* alias;
    const char* productCap;
    // Pulls happen at seconds 0 through pullsUntil, before the clock advances, so pullsUntil 1
    // means two pulls and the last at second 1.
    int pullsUntil;      // the receiver pulls every second up to this second (-1: never)
    int playingAt;       // the SDK reports Playing at this second (-1: never)
    int positionsFrom;   // track positions every second from here ...
    int positionsUntil;  // ... up to here (inclusive; -1: none)
    int64_t code;        // 0: no error within the run
    double at;           // seconds after the start at which the error is posted
};

// Worked times: with nothing happening, code 104 comes at 41; the 2013 product cap moves that to
// 61. Pulling at seconds 0 and 1 only gives 102 at 32, 31 seconds after the last pull. Positions
// at seconds 2 to 6 give 101 at 37, 31 seconds after the last, while positions at 2 to 5, four of
// them, never time out.
const WatchdogCase kWatchdogCases[] = {
    {"never pulls, never plays", "CAST", nullptr, -1, -1, 0, -1, 104, 41},
    {"plays without pulling", "CAST", nullptr, -1, 2, 0, -1, 103, 41},
    {"pulled once then stopped", "CAST", nullptr, 1, 2, 0, -1, 102, 32},
    {"pulls but never plays", "CAST", nullptr, 100, -1, 0, -1, 104, 41},
    {"2013 Samsung pulls but never plays", "SamsungTV", "DMR,Y2013", 100, -1, 0, -1, 104, 61},
    {"2013 Samsung never pulls", "SamsungTV", "DMR,Y2013", -1, -1, 0, -1, 103, 41},
    {"other Samsung pulls but never plays", "SamsungTV", "DMR,Y2014", 100, -1, 0, -1, 104, 41},
    {"positions stop after five", "CAST", nullptr, 100, 2, 2, 6, 101, 37},
    {"four positions never time out", "CAST", nullptr, 100, 2, 2, 5, 0, 0},
    {"healthy session", "CAST", nullptr, 100, 2, 2, 100, 0, 0},
};

// No collaborator is looked up elsewhere when one is missing: the engine refuses to be made.
TEST_F(EngineFixture, EveryCollaboratorButTheOptionalOnesIsRequired) {
    using Deps = MirroringEngine::Dependencies;
    // Each case clears one member of a full dependency set, and the engine must refuse it by name.
    const std::pair<const char*, std::function<void(Deps&)>> cases[] = {
        {"mainLoop", [](Deps& d) { d.mainLoop = nullptr; }},
        {"notificationCenter", [](Deps& d) { d.notificationCenter = nullptr; }},
        {"currentDevice", [](Deps& d) { d.currentDevice = nullptr; }},
        {"transportState", [](Deps& d) { d.transportState = nullptr; }},
        {"deviceCount", [](Deps& d) { d.deviceCount = nullptr; }},
        {"duration", [](Deps& d) { d.duration = nullptr; }},
        {"playMedia", [](Deps& d) { d.playMedia = nullptr; }},
        {"stopMedia", [](Deps& d) { d.stopMedia = nullptr; }},
        {"maxCaptureResolutionForDisplay", [](Deps& d) { d.maxCaptureResolutionForDisplay = nullptr; }},
        {"makePipeline", [](Deps& d) { d.makePipeline = nullptr; }},
    };
    // A fresh dependency set per case, so only the one cleared member is missing.
    for (const auto& [name, clear] : cases) {
        SCOPED_TRACE(name);
        auto deps = dependencies();
        clear(deps);
        try {
            MirroringEngine::create(std::move(deps));
            ADD_FAILURE() << "made without " << name;
        } catch (const std::invalid_argument& e) {
            // The message has to name the missing member exactly, e.g. "MirroringEngine needs
            // makePipeline".
            EXPECT_EQ(std::string(e.what()), std::string("MirroringEngine needs ") + name);
        }
    }
    // userDefaults and receiverAppInfo may both be null and the engine is still made.
    auto deps = dependencies();
    deps.userDefaults = nullptr;
    deps.receiverAppInfo = nullptr;
    EXPECT_TRUE(MirroringEngine::create(std::move(deps)));
}

// Runs each table case on a new engine for up to 90 simulated seconds, stopping at the first error
// posted.
TEST_F(EngineFixture, WatchdogRaisesTheCodeOfTheReceiversBehaviourAtItsTime) {
    for (const auto& c : kWatchdogCases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        setAlias(c.alias);
        // The product cap is set, or cleared with nullopt, on every case, so a cap from an earlier
        // case never carries over.
        device_->setProductCap(c.productCap ? std::optional<std::string>(c.productCap) : std::nullopt);
        makeEngine();
        start();
        ASSERT_EQ(engine_->currentState(), State::Starting);
        // Each step does the second's pull, play report and position first, then advances one
        // second, so an error posted during the step carries the later time.
        for (int second = 0; second < 90 && errors_.empty(); ++second) {
            if (second <= c.pullsUntil) pullTS();
            if (second == c.playingAt) transportState_.setAlways(1);
            if (c.positionsUntil >= 0 && second >= c.positionsFrom && second <= c.positionsUntil)
                trackPosition_.setAlways(second);
            loop_.advance(1s);
        }
        // For the no-error cases the session must still be running after the 90 seconds, not
        // silently ended.
        if (c.code == 0) {
            EXPECT_TRUE(errors_.empty()) << errors_.front().first;
            EXPECT_NE(engine_->currentState(), State::Idle);
            continue;
        }
        // Exactly one error: a watchdog timeout stops the session, ends stream generation and
        // removes its timer, so nothing more is posted.
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0].first, c.code);
        EXPECT_DOUBLE_EQ(errors_[0].second, c.at);
        EXPECT_EQ(engine_->currentState(), State::Idle);
        EXPECT_TRUE(pipelines_.back()->stopped);
        EXPECT_FALSE(engine_->hasActivityCheckTimer());
    }
}

// When both the no-pull and the no-play limits run out on the same check, both lines are logged
// but only 104 is posted.
TEST_F(EngineFixture, NeverPullingNorPlayingLogsBothCodesButPostsOnlyTheHigher) {
    fakes::LogCapture capture;
    makeEngine();
    start();
    // At exactly 40 seconds nothing is posted; the error comes only at the check one second later.
    loop_.advance(40s);
    EXPECT_TRUE(errors_.empty());  // the limits are strict
    loop_.advance(1s);
    loop_.runUntilIdle();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].first, 104);
    const std::string text = capture.text();
    EXPECT_NE(text.find("ERROR 103: No TV data requests timeout after 40.00 sec"), std::string::npos);
    EXPECT_NE(text.find("ERROR 104: Start TV playback timeout after 40.00 sec"), std::string::npos);
}

// The duration is refreshed by the watchdog's ticks: three one-second advances give 3.0, and
// stopping resets it to 0.
TEST_F(EngineFixture, WatchdogRefreshesTheSessionDuration) {
    makeEngine();
    start();
    loop_.advance(3s);
    EXPECT_DOUBLE_EQ(engine_->mirroringDuration(), 3.0);
    engine_->stopMirroring();
    EXPECT_DOUBLE_EQ(engine_->mirroringDuration(), 0.0);
}

// ---- start --------------------------------------------------------------------------------

TEST_F(EngineFixture, StartBuildsThePipelineAsksForPlaybackAndWaitsForPlaying) {
    // With the x264 encoder the play URL gets noHWEncoder=true, and a 1440-pixel display is capped
    // to a 1080 stream height.
    x264_ = true;
    displayHeight_ = 1440;
    makeEngine();
    start();
    // The order matters: the pipeline is made and capture started before the receiver is asked to
    // play.
    EXPECT_EQ(log_, (std::vector<std::string>{"makePipeline", "startCapture",
                                              "play mirror://OurScreen?noHWEncoder=true"}));
    // The stream height goes to the session it settles, not into the settings.
    ASSERT_EQ(setups_.size(), 1u);
    EXPECT_EQ(setups_[0].streamHeight, 1080u);
    EXPECT_FALSE(defaults_->hasStoredValue("videoStreamHeight"));
    EXPECT_EQ(engine_->currentState(), State::Starting);
    EXPECT_TRUE(engine_->hasActivityCheckTimer());
    transportState_.setAlways(1);
    EXPECT_EQ(engine_->currentState(), State::Mirroring);
}

// Worked cases: a 1440 display gives 1080 and a 900 display gives 900 when the hardware is
// suitable, but 720 when it is not; 1080 on unsuitable hardware gives 720. Capturing window 42
// gives 1080 even on a 600 display.
TEST_F(EngineFixture, StreamHeightFollowsTheDisplayAndTheHardware) {
    struct Case {
        int display;
        int64_t window;
        bool suitable;
        int64_t height;
    };
    // Both defineTargetStreamResolution and targetStreamHeight must give the case's height, and
    // neither writes the height into the settings.
    const Case cases[] = {{1440, -1, true, 1080}, {900, -1, true, 900},  {900, -1, false, 720},
                          {720, -1, false, 720},  {600, 42, true, 1080}, {1080, -1, false, 720}};
    makeEngine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        displayHeight_ = c.display;
        hardwareSuitable_ = c.suitable;
        engine_->setCapturedWindowNumber(c.window);
        EXPECT_EQ(engine_->defineTargetStreamResolution(), c.height);
        EXPECT_EQ(engine_->targetStreamHeight(), c.height);
    }
    EXPECT_FALSE(defaults_->hasStoredValue("videoStreamHeight"));
}

// A failed capture start ends the session before any play request, so the receiver is never asked
// to play.
TEST_F(EngineFixture, CaptureFailurePostsItsCodeAtOnceAndNeverAsksTheReceiver) {
    // Capture result 1 posts 106 and result 2 posts 107, both at second 0.
    for (auto [result, code] : {std::pair{1, 106}, std::pair{2, 107}}) {
        SCOPED_TRACE(code);
        errors_.clear();
        log_.clear();
        captureResult_ = result;
        makeEngine();
        start();
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0].first, code);
        EXPECT_DOUBLE_EQ(errors_[0].second, 0);
        EXPECT_EQ(engine_->currentState(), State::Idle);
        EXPECT_EQ(log_, (std::vector<std::string>{"makePipeline", "startCapture", "stopStreamGeneration"}));
        EXPECT_FALSE(engine_->hasActivityCheckTimer());
    }
}

// With no current device, starting builds no pipeline, asks nothing of the receiver and posts no
// error.
TEST_F(EngineFixture, StartWithoutAReceiverBuildsNothing) {
    device_.reset();
    makeEngine();
    start();
    EXPECT_EQ(engine_->currentState(), State::Idle);
    EXPECT_TRUE(log_.empty());
    EXPECT_TRUE(errors_.empty());
}

// ---- stop -----------------------------------------------------------------------------------

struct StopCase {
    const char* alias;
    bool reportsStopped;
    int idleAfter;  // seconds after the stop request
    bool forceStop;
};
// A receiver that reports Stopped idles at once under the CAST alias and after 4 seconds under the
// other aliases; a silent one adds 6 seconds, so CAST idles at 6 and the SonyTV alias at 10, and
// only these two report a forced stop.
const StopCase kStopCases[] = {
    {"CAST", true, 0, false},      {"SonyTV", true, 4, false}, {"ROKU", true, 4, false},
    {"HisenseTV", true, 4, false}, {"CAST", false, 6, true},   {"SonyTV", false, 10, true},
};

TEST_F(EngineFixture, StopEndsStreamGenerationWhenTheReceiverStopsOrSixSecondsLater) {
    for (const auto& c : kStopCases) {
        SCOPED_TRACE(std::string(c.alias) + (c.reportsStopped ? " reports Stopped" : " stays silent"));
        setAlias(c.alias);
        receiverReportsStopped_ = c.reportsStopped;
        makeEngine();
        start();
        transportState_.setAlways(1);
        bool blockRan = false;
        // The activity check timer is gone as soon as the stop is requested, so no watchdog error
        // can come during the stop.
        engine_->stopMirroringWithCompletionBlock([&] { blockRan = true; });
        EXPECT_FALSE(engine_->hasActivityCheckTimer());
        int waited = 0;
        // While waiting, the engine must stay Stopping with the pipeline still running; the
        // 20-second cap only stops a hang.
        while (engine_->currentState() != State::Idle && waited < 20) {
            EXPECT_EQ(engine_->currentState(), State::Stopping);
            EXPECT_FALSE(pipelines_.back()->stopped);
            loop_.advance(1s);
            ++waited;
        }
        EXPECT_EQ(waited, c.idleAfter);
        EXPECT_TRUE(pipelines_.back()->stopped);
        // forceStopAndExit reports whether the stop had to be forced because the receiver never
        // said it stopped.
        EXPECT_EQ(engine_->forceStopAndExit(), c.forceStop);
        loop_.runUntilIdle();
        EXPECT_TRUE(blockRan);
        EXPECT_TRUE(engine_->isIdle());
    }
}

// A Stopped report after Playing ends the session at once and posts no error; later reports have
// no effect.
TEST_F(EngineFixture, ReceiverStoppingOnItsOwnEndsTheSessionWithoutAnError) {
    makeEngine();
    start();
    transportState_.setAlways(1);
    transportState_.setAlways(3);
    EXPECT_EQ(engine_->currentState(), State::Idle);
    EXPECT_TRUE(pipelines_.back()->stopped);
    loop_.advance(10s);
    EXPECT_TRUE(errors_.empty());
    // Observation ended with the session.
    transportState_.setAlways(1);
    EXPECT_EQ(engine_->currentState(), State::Idle);
}

// What the SDK reports while a session starts, after what it said before the start (an earlier
// session's last word, which a renderer that vanished never corrected).
struct StartingReportsCase {
    const char* name;
    int32_t before;
    std::vector<int32_t> reports;
    State state;        // the engine's state after the reports
    int64_t error;      // posted once the session stopped; 0: none
    bool receiverStopped;  // the receiver was told to stop
};

// A Stopped report ends a starting session only after a report showing the receiver took up the
// play, such as 4 or 6 in these cases; then stopMedia is called once and 105 is posted. A stale
// Playing from before the start does not count.
const StartingReportsCase kStartingReportsCases[] = {
    {"a new renderer's first stopped after a session that ended playing", 1, {3}, State::Starting, 0, false},
    {"no media, then the URI loaded", 3, {5, 3}, State::Starting, 0, false},
    {"stopped, then playing", 1, {3, 1}, State::Mirroring, 0, false},
    {"the TV gave up on the stream before it played", 3, {4, 3}, State::Idle, 105, true},
    {"the connection ended while buffering", 3, {6, 3}, State::Idle, 105, true},
    {"buffering, then no media, then stopped", 3, {6, 5, 3}, State::Idle, 105, true},
};

// Each case sets the state before the start by hand instead of calling start, so an earlier
// session's last report can be set.
TEST_F(EngineFixture, OnlyAStopAfterTheReceiverTookUpThePlayEndsAStartingSession) {
    for (const auto& c : kStartingReportsCases) {
        SCOPED_TRACE(c.name);
        pipelines_.clear();
        log_.clear();
        errors_.clear();
        makeEngine();
        transportState_.setAlways(c.before);
        startTime_ = loop_.clock().now();
        engine_->startMirroring();
        loop_.runUntilIdle();
        for (int32_t report : c.reports) {
            // Each report is followed by running the loop, so any work it posts is done before the
            // next report arrives.
            transportState_.set(report);
            loop_.runUntilIdle();
        }
        loop_.advance(11s);  // the stop check and a delayed stop
        EXPECT_EQ(engine_->currentState(), c.state);
        EXPECT_EQ(errors_.size(), c.error ? 1u : 0u);
        if (c.error && !errors_.empty()) {
            EXPECT_EQ(errors_.front().first, c.error);
        }
        // The receiver is told to stop only in the cases that end the session, and only once.
        EXPECT_EQ(std::count(log_.begin(), log_.end(), "stopMedia"), c.receiverStopped ? 1 : 0);
        // The pipeline is stopped exactly when the session ended in Idle.
        EXPECT_EQ(pipelines_.back()->stopped, c.state == State::Idle);
        // Clears a session that is still running so the next case starts from Idle.
        engine_->stopStreamGeneration();
        loop_.runUntilIdle();
    }
}

// Stopping stream generation with no session touches no pipeline and no receiver.
TEST_F(EngineFixture, StreamGenerationStopOnAnIdleEngineIsHarmless) {
    makeEngine();
    engine_->stopStreamGeneration();
    loop_.runUntilIdle();
    EXPECT_EQ(engine_->currentState(), State::Idle);
    EXPECT_TRUE(log_.empty());
}

// The delayed stream-generation stop of an ended session must not stop a session started before it
// fires.
TEST_F(EngineFixture, LateDelayedStopLeavesANewerSessionRunning) {
    setAlias("SonyTV");
    makeEngine();
    start();
    transportState_.setAlways(1);
    // With this alias the stream generation of a receiver that stopped ends 4 seconds later, not
    // at once.
    transportState_.setAlways(3);  // the receiver stops: stream generation ends in 4 s
    loop_.advance(2s);
    ASSERT_EQ(engine_->currentState(), State::Mirroring);
    engine_->stopStreamGeneration();  // e.g. the application tears down, then the user starts again
    start();
    ASSERT_EQ(pipelines_.size(), 2u);
    // Five seconds after the receiver stopped: the first session's delayed stop has come due while
    // the second session runs.
    loop_.advance(3s);  // the first session's 4 s are over
    EXPECT_FALSE(pipelines_[1]->stopped);
    EXPECT_EQ(engine_->currentState(), State::Starting);
    EXPECT_TRUE(engine_->hasActivityCheckTimer());
}

// A restart stops the receiver and the old stream generation before a new pipeline is made and the
// receiver is asked to play again.
TEST_F(EngineFixture, RestartStartsTheNewSessionOnlyAfterTheOldPipelineIsGone) {
    makeEngine();
    start();
    transportState_.setAlways(1);
    log_.clear();
    engine_->restartMirroringOrStartIfIdle(false);
    loop_.runUntilIdle();
    EXPECT_EQ(log_, (std::vector<std::string>{"stopMedia", "stopStreamGeneration", "makePipeline",
                                              "startCapture", "play mirror://OurScreen"}));
    ASSERT_EQ(pipelines_.size(), 2u);
    EXPECT_NE(pipelines_[0], pipelines_[1]);
    EXPECT_EQ(engine_->currentState(), State::Starting);
    EXPECT_TRUE(engine_->hasActivityCheckTimer());
}

// The no-data notification restarts only a running session whose device is the one posted; another
// device or no object leaves it alone.
TEST_F(EngineFixture, LGNoDataReportRestartsOnlyASessionToThatTVAndNeverStartsOne) {
    makeEngine();
    // Posted while Idle: nothing is started, since the notification only restarts.
    center_.post(kOVLLGTVNoDataRestartMirroring, device_);
    loop_.runUntilIdle();
    EXPECT_EQ(engine_->currentState(), State::Idle);
    EXPECT_TRUE(log_.empty());

    start();
    auto otherTV = std::make_shared<OVLRendererDevice>();
    center_.post(kOVLLGTVNoDataRestartMirroring, otherTV);
    center_.post(kOVLLGTVNoDataRestartMirroring);
    loop_.runUntilIdle();
    EXPECT_EQ(pipelines_.size(), 1u);

    // The matching device makes a second pipeline and the engine is Starting again.
    center_.post(kOVLLGTVNoDataRestartMirroring, device_);
    loop_.runUntilIdle();
    EXPECT_EQ(pipelines_.size(), 2u);
    EXPECT_EQ(engine_->currentState(), State::Starting);
}

// 105 is posted only after the pipeline has stopped and the engine is Idle.
TEST_F(EngineFixture, PlaybackFailurePostsCode105AfterTheSessionStopped) {
    makeEngine();
    start();
    transportState_.setAlways(1);
    engine_->playbackFailedWithError(6);
    loop_.runUntilIdle();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].first, 105);
    EXPECT_TRUE(pipelines_.back()->stopped);
    EXPECT_EQ(engine_->currentState(), State::Idle);
}

// The SDK's failure of a file's play reaches the engine with no session to stop: the popover
// hears of it at once, even for a TV whose sessions end late, and the engine never leaves Idle.
TEST_F(EngineFixture, APlaybackFailureWithNoSessionIsToldAtOnceAndLeavesTheEngineIdle) {
    // An alias whose sessions end late, to show the error is posted at once anyway.
    setAlias("LGTVNative");
    makeEngine();
    std::vector<MirroringEngineState> states;
    // Records each state change, to prove the engine never leaves Idle and back.
    auto watch = engine_->currentStateObservable().subscribe([&](const auto& s) { states.push_back(s); });
    startTime_ = loop_.clock().now();
    engine_->playbackFailedWithError(6);
    loop_.runUntilIdle();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].first, 105);
    EXPECT_DOUBLE_EQ(errors_[0].second, 0);
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(log_.empty()) << "no session was made, none is stopped";
    // Waiting for the stop check and a delayed stop brings no second error and no state change.
    loop_.advance(MirroringEngine::kStopCheckDelay + MirroringEngine::kDelayedStreamGenerationStop);
    EXPECT_EQ(errors_.size(), 1u);
    EXPECT_EQ(engine_->currentState(), State::Idle);
}

TEST_F(EngineFixture, PipelineFailureStopsTheSessionWithItsCode) {
    makeEngine();
    start();
    // The pipeline's failure callback stops the session with the code it is given;
    // ScreenCaptureFailed posts 106.
    setups_.back().fail(MirroringEngineErrorCode::ScreenCaptureFailed);
    loop_.runUntilIdle();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].first, 106);
    EXPECT_EQ(engine_->currentState(), State::Idle);
}

// Losing the captured window ends the session without an error and returns capture to the whole
// display, window number -1.
TEST_F(EngineFixture, LostWindowStopsTheSessionAndGoesBackToTheDisplay) {
    makeEngine();
    engine_->setCapturedWindowNumber(77);
    start();
    EXPECT_EQ(setups_.back().windowNumber, 77);
    setups_.back().windowLost();
    loop_.runUntilIdle();
    EXPECT_EQ(engine_->currentState(), State::Idle);
    EXPECT_EQ(engine_->capturedWindowNumber(), -1);
    EXPECT_TRUE(errors_.empty());
}

// ---- SDK delegate ---------------------------------------------------------------------------

TEST_F(EngineFixture, SdkAlertIsPostedWithCode101AndAnEmptyMessageKept) {
    makeEngine();
    std::vector<platform::ValueDictionary> alerts;
    auto token = center_.addObserver(kSdkErrorNotification, nullptr,
                                     [&](const platform::Notification& n) { alerts.push_back(n.userInfo); });
    // showSDKAlertForType answers false for type 3; alertFromSDK then posts the alert itself under
    // code 101, keeping an empty message as an empty string.
    EXPECT_EQ(engine_->showSDKAlertForType(3), std::optional<bool>(false));
    EXPECT_TRUE(engine_->alertFromSDK("No network", "", 3));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["ErrorCode"].integerValue(), 101);
    EXPECT_EQ(alerts[0]["ErrorTitle"].stringValue(), "No network");
    ASSERT_TRUE(alerts[0].contains("ErrorMessage"));
    EXPECT_EQ(alerts[0]["ErrorMessage"].stringValue(), "");
}

// A quality tier set during a session reaches the pipeline once.
TEST_F(EngineFixture, QualityTierReachesTheSessionsStreamSettings) {
    makeEngine();
    start();
    qualityTier_.set(2);
    EXPECT_EQ(pipelines_.back()->tiers, (std::vector<uint32_t>{2}));
}

// The pump measures the receiver's delay only from positions of a stream it is playing.
TEST_F(EngineFixture, TrackPositionsReachTheSessionOnlyWhileMirroring) {
    // Positions reach the pipeline only while the engine is Mirroring; setups_[0].isMirroring
    // follows the same state.
    makeEngine();
    start();
    ASSERT_EQ(setups_.size(), 1u);
    trackPosition_.setAlways(0.5);  // before any pull
    pullTS();
    trackPosition_.setAlways(1.0);  // pulled, but the receiver is not playing yet
    EXPECT_FALSE(setups_[0].isMirroring());
    transportState_.setAlways(1);
    ASSERT_EQ(engine_->currentState(), State::Mirroring);
    EXPECT_TRUE(setups_[0].isMirroring());
    trackPosition_.setAlways(2.0);
    trackPosition_.setAlways(3.0);
    // Only the positions after the Playing report arrived; 0.5 and 1.0 came before it.
    EXPECT_EQ(pipelines_.back()->positions, (std::vector<double>{2.0, 3.0}));
    engine_->stopMirroring();
    loop_.runUntilIdle();
    // After the stop, positions no longer reach the pipeline.
    trackPosition_.setAlways(4.0);
    EXPECT_EQ(pipelines_.back()->positions, (std::vector<double>{2.0, 3.0}));
    EXPECT_FALSE(setups_[0].isMirroring());
}

// ---- pulls ----------------------------------------------------------------------------------

TEST_F(EngineFixture, TransportStreamPullWithoutAPackagerAnswersNullPackets) {
    // Without a packager a transport-stream pull is answered at once with null packets, for both a
    // plain and a timestamping alias.
    for (const char* alias : {"CAST", "SonyTV"}) {
        SCOPED_TRACE(alias);
        setAlias(alias);
        makeEngine();
        start();
        platform::Bytes data;
        bool perPacket = false;
        int calls = 0;
        EXPECT_TRUE(engine_->readDataOfLength(5000, [&](platform::Bytes d, bool p) {
            data = std::move(d);
            perPacket = p;
            ++calls;
        }));
        EXPECT_EQ(calls, 1);
        // A 5000-byte request gives 18,800 bytes, 100 packets of 188 bytes.
        ASSERT_EQ(data.size(), 18'800u);
        for (size_t i = 0; i < data.size(); i += 188) {
            ASSERT_EQ(data[i], 0x47);
            // Each packet begins with the 0x47 sync byte and carries the MPEG-TS null-packet PID
            // 0x1FFF in its 13 PID bits.
            ASSERT_EQ(((data[i + 1] & 0x1F) << 8) | data[i + 2], 0x1FFF);
        }
        // The per-packet flag is set only for the SonyTV alias.
        EXPECT_EQ(perPacket, std::string(alias) == "SonyTV");
        EXPECT_TRUE(pipelines_.back()->delivering);  // the first pull starts the frame pump
    }
}

// A CMAF pull with no session is answered once with Finished, so the receiver never waits on
// nothing.
TEST_F(EngineFixture, CMAFPullWithoutASessionEndsAtOnce) {
    makeEngine();
    int calls = 0;
    bool finished = false;
    engine_->readCMAFFragmentsOfMaxLength(1000, [&](CMAFPullStatus status, CMAFFragment) {
        ++calls;
        finished = status == CMAFPullStatus::Finished;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(finished);

    // While stopping, too.
    start();
    // A silent receiver keeps the engine Stopping, and a pull made then is also answered at once.
    receiverReportsStopped_ = false;
    engine_->stopMirroring();
    calls = 0;
    engine_->readCMAFFragmentsOfMaxLength(1000, [&](CMAFPullStatus, CMAFFragment) { ++calls; });
    EXPECT_EQ(calls, 1);
}

// A receiver connecting to the live CMAF stream restarts the session's fragments; with no session
// nothing is restarted.
TEST_F(EngineFixture, ReceiverConnectingToTheLiveStreamRestartsItsFragments) {
    makeEngine();
    engine_->willStartCMAFStream();  // no session: nothing to restart
    start();
    log_.clear();
    engine_->willStartCMAFStream();
    EXPECT_EQ(log_, (std::vector<std::string>{"restartCMAFStream"}));
}

// A pull made during a session waits in the fake pipeline, turning on media delivery, until the
// stream generation stops and answers it with Finished.
TEST_F(EngineFixture, CMAFPullWaitingForTheMuxerEndsWhenTheSessionStops) {
    makeEngine();
    start();
    int calls = 0;
    bool finished = false;
    engine_->readCMAFFragmentsOfMaxLength(1000, [&](CMAFPullStatus status, CMAFFragment) {
        ++calls;
        finished = status == CMAFPullStatus::Finished;
    });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(pipelines_.back()->delivering);
    engine_->stopStreamGeneration();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(finished);
}

// A pull made before the first frame has created the muxer waits for it and then gets the
// initialisation segment first, from a real muxer fed with real H.264 and AAC.
TEST_F(EngineFixture, CMAFPullBeforeTheMuxerExistsGetsTheInitialisationSegmentFirst) {
    // The slot gets its own manual loop, separate from the engine's.
    platform::ManualRunLoop timerLoop;
    FFmpegMuxerSlot slot(timerLoop);
    slot_ = &slot;
    makeEngine();
    start();

    struct Pulled {
        platform::Bytes data;
        uint64_t flags = 0;
        uint64_t sequence = 0;
    };
    std::vector<Pulled> pulled;
    // Keeps only Fragment answers, with their data, flags and sequence number.
    auto pull = [&] {
        engine_->readCMAFFragmentsOfMaxLength(1 << 20, [&](CMAFPullStatus status, CMAFFragment f) {
            if (status == CMAFPullStatus::Fragment)
                pulled.push_back({std::move(f.data), uint64_t(f.flags), uint64_t(f.sequenceNumber)});
        });
    };
    // No muxer yet: the pull waits and gets nothing.
    pull();
    EXPECT_TRUE(pulled.empty());

    fakes::MuxerTestFeed feed;
    slot.setFfmpegMuxer(feed.muxer);
    // Frames are pushed and both muxer queues run until a fragment arrives, at most 30 frames.
    for (int i = 0; i < 30 && pulled.empty(); ++i) {
        feed.pushVideoFrame();
        feed.inQueue->runUntilIdle();
        feed.outQueue->runUntilIdle();
    }
    ASSERT_EQ(pulled.size(), 1u);
    // The first answer carries the flag the test checks for the initialisation segment, and its
    // first box has the ftyp type in bytes 4 to 8.
    EXPECT_EQ(pulled[0].flags & 4, 4u);
    ASSERT_GE(pulled[0].data.size(), 8u);
    EXPECT_EQ(std::string(pulled[0].data.begin() + 4, pulled[0].data.begin() + 8), "ftyp");

    // A second pull then gets a media fragment without that flag and with a higher sequence
    // number.
    pull();
    for (int i = 0; i < 30 && pulled.size() < 2; ++i) {
        feed.pushVideoFrame();
        feed.inQueue->runUntilIdle();
        feed.outQueue->runUntilIdle();
    }
    ASSERT_EQ(pulled.size(), 2u);
    EXPECT_EQ(pulled[1].flags & 4, 0u);
    EXPECT_GT(pulled[1].sequence, pulled[0].sequence);
    engine_->stopStreamGeneration();
    // The real muxer is finalised after stream generation stopped.
    feed.muxer->finilizeFile();
}

}  // namespace
}  // namespace orv
