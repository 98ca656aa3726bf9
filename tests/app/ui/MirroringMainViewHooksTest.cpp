/*
 * Checks that MirroringMainViewHooks reports a MirroringEngine's state and mirroring duration, and
 * calls an observer on each change for as long as the returned observation is held. The engine is
 * built from stub dependencies over local observables, so nothing plays or streams. The test sets
 * the engine's own observables directly and counts the callbacks. A hooks object built without an
 * engine answers Idle and hands back a null observation.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/engine/AnalyticsTracker.h"
#include "app/engine/AudioDriverManager.h"
#include "app/engine/MirroringEngine.h"
#include "app/ui/MirroringMainViewHooks.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

using namespace orv;

// The status line hears of every change of the engine's state and duration, and only while
// the main view holds the observation.
TEST(MirroringMainViewHooks, FollowsTheEnginesPublishedStateAndDuration) {
    platform::ManualRunLoop loop;
    platform::NotificationCenter center;
    // The defaults file lives under the ORVANELLE_HOME directory, so the test needs that variable
    // set in its environment.
    platform::UserDefaults defaults(std::filesystem::path(getenv("ORVANELLE_HOME")) / "hooks-defaults.json");
    platform::Observable<int32_t> transportState{3}, qualityTier{4}, deviceCount{0};
    platform::Observable<double> trackPosition{0};
    MirroringEngine::Dependencies deps;
    deps.mainLoop = &loop;
    deps.notificationCenter = &center;
    deps.userDefaults = &defaults;
    deps.currentDevice = [] { return nullptr; };
    deps.currentDeviceAlias = [] { return std::string(); };
    deps.isCurrentDeviceCMAF = [] { return true; };
    deps.transportState = &transportState;
    deps.trackPosition = &trackPosition;
    deps.qualityTier = &qualityTier;
    deps.deviceCount = &deviceCount;
    deps.duration = [] { return 0.0; };
    deps.playMedia = [](const std::string&, const MirroringEngine::Device&) {};
    deps.stopMedia = [](const MirroringEngine::Device&) {};
    deps.maxCaptureResolutionForDisplay = [](uint32_t) { return 1080; };
    deps.isHardwareSuitableFor1080pStream = [] { return true; };
    // No pipeline is ever built, since the test never starts a session and only sets the engine's
    // observables.
    deps.makePipeline = [](const MirroringEngine::PipelineSetup&) { return nullptr; };
    auto engine = MirroringEngine::create(std::move(deps));

    AudioDriverManager::Options driverOptions;
    driverOptions.defaults = &defaults;
    driverOptions.installDriverWhenMissing = false;
    AudioDriverManager drivers(driverOptions);
    AnalyticsTracker analytics;
    MirroringMainViewHooks hooks(engine, drivers, analytics);
    EXPECT_EQ(hooks.mirroringEngineState(), MirroringEngineState::Idle);
    EXPECT_TRUE(hooks.isMirroringEngineIdle());
    int changes = 0;
    auto observation = hooks.observeMirroringEngine([&] { ++changes; });
    engine->currentStateObservable().set(MirroringEngineState::Mirroring);
    engine->mirroringDurationObservable().set(12.0);
    // One callback for the state change and one for the duration change gives 2.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(hooks.mirroringEngineState(), MirroringEngineState::Mirroring);
    EXPECT_EQ(hooks.mirroringDuration(), 12.0);
    // Dropping the observation ends the callbacks, so the next duration change leaves the count at
    // 2.
    observation.reset();
    engine->mirroringDurationObservable().set(13.0);
    EXPECT_EQ(changes, 2);
    engine->currentStateObservable().set(MirroringEngineState::Idle);

    MirroringMainViewHooks without(nullptr, drivers, analytics);
    EXPECT_EQ(without.mirroringEngineState(), MirroringEngineState::Idle);
    EXPECT_EQ(without.observeMirroringEngine([] {}), nullptr);
}
