/*
 * Checks that quitting ends the application exactly once: when the scripted mirroring or file
 * playback confirms its stop, or at a three-second deadline, whichever comes first.
 * ScriptedActivities answers each stop request by scheduling its completion on a ManualRunLoop
 * after a set delay, or never. CountingHooks counts the will-terminate calls to
 * stopStreamGeneration. Each table case builds a fresh loop, controller and delegate, calls quit,
 * then steps the manual clock to just before and then exactly at the expected time, recording when
 * the terminator ran.
 */
#include <gtest/gtest.h>

#include <optional>

#include "fakes/QtTestApplication.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/engine/AnalyticsTracker.h"
#include "app/engine/AppDelegate.h"
#include "app/ui/MainViewController.h"
#include "fakes/TestReceiverManager.h"
#include "platform/ManualRunLoop.h"

using namespace orv;
using namespace std::chrono_literals;
using platform::Clock;
using platform::ManualRunLoop;

namespace {

// Mirroring or file playback that stops after a given time, or never.
class ScriptedActivities final : public MainViewHooks {
public:
    // An empty stopAfter means neither stop completion ever runs, so only the deadline can end the
    // quit.
    ScriptedActivities(ManualRunLoop& loop, bool mirroring, bool playingFile, std::optional<Clock::duration> stopAfter)
        : loop_(loop), mirroring_(mirroring), playingFile_(playingFile), stopAfter_(stopAfter) {}

    // Reports busy whenever the case mirrors, so the quit has to wait for a mirroring stop.
    bool isMirroringEngineIdle() override { return !mirroring_; }
    bool isPlayingFile() override { return playingFile_; }
    void stopMirroringWithCompletionBlock(Completion completion) override { finishLater(std::move(completion)); }
    void stopPlayingFileWithCompletionBlock(Completion completion) override { finishLater(std::move(completion)); }
    // Counted so the final check can see whether temporary media was removed after a confirmed
    // file stop.
    void deleteTemporaryMediaFiles() override { ++deletions; }

    int deletions = 0;

private:
    // With a zero delay the completion is due at once, so runUntilIdle alone finishes the quit;
    // the zero-second cases rely on that and never advance the clock.
    void finishLater(Completion completion) {
        if (!stopAfter_) return;  // the receiver never confirms the stop
        loop_.scheduleAfter(*stopAfter_, std::move(completion));
    }
    ManualRunLoop& loop_;
    bool mirroring_;
    bool playingFile_;
    std::optional<Clock::duration> stopAfter_;
};

class CountingHooks final : public AppDelegateHooks {
public:
    void stopStreamGeneration() override { ++stops; }
    int stops = 0;
};

}  // namespace

// terminatesAt is the time from quit() to the terminator call on the manual clock, compared for
// exact equality.
struct QuitCase {
    const char* name;
    bool mirroring;
    bool playingFile;
    std::optional<Clock::duration> stopAfter;
    Clock::duration terminatesAt;
};
// The 4 s receiver ends at 3 s because the deadline comes before its confirmation; the
// mirroring-and-file case ends at 2500 ms, when both stops come in.
const QuitCase kQuitCases[] = {
    {"nothing runs", false, false, std::nullopt, 0s},
    {"mirroring stops after 1 s", true, false, 1s, 1s},
    {"mirroring never stops", true, false, std::nullopt, 3s},
    {"receiver with the delayed 4 s stop", true, false, 4s, 3s},
    {"file playback stops at once", false, true, 0s, 0s},
    {"mirroring and a file, mirroring slower", true, true, 2500ms, 2500ms},
};

TEST(AppDelegateQuit, TerminatesWhenActivitiesStopOrAtTheThreeSecondDeadline) {
    fakes::qtTestApplication();
    for (const auto& c : kQuitCases) {
        SCOPED_TRACE(c.name);
        ManualRunLoop loop;
        auto activities = std::make_shared<ScriptedActivities>(loop, c.mirroring, c.playingFile, c.stopAfter);
        auto hooks = std::make_shared<CountingHooks>();
        AnalyticsTracker analytics;
        auto devicesAndMedia = Orvanelle_DevicesAndMedia::create({{}, {}, {}, &platform::NotificationCenter::defaultCenter(), nullptr, nullptr});
        auto controller =
            MainViewController::create(loop, *devicesAndMedia,
                                       {.hooks = activities,
                                        .center = &platform::NotificationCenter::defaultCenter(),
                                        .settings = &platform::UserDefaults::standard()});
        auto delegate = AppDelegate::create(loop, analytics, hooks, platform::UserDefaults::standard());
        delegate->setMainViewController(controller);
        const auto start = loop.clock().now();
        std::vector<Clock::duration> terminations;
        // Elapsed time is read from the manual clock, so durations are exact and comparable with
        // ==.
        delegate->setTerminator([&] { terminations.push_back(loop.clock().now() - start); });

        delegate->quit();
        loop.runUntilIdle();
        // For a nonzero case such as 1 s, it advances 999 ms and expects no termination, then 1 ms
        // more and expects exactly one, at 1 s.
        if (c.terminatesAt > 0s) {
            EXPECT_TRUE(terminations.empty());
            loop.advance(c.terminatesAt - 1ms);
            EXPECT_TRUE(terminations.empty());
            loop.advance(1ms);
        }
        ASSERT_EQ(terminations.size(), 1u);
        EXPECT_EQ(terminations[0], c.terminatesAt);
        EXPECT_EQ(hooks->stops, 1);  // the will-terminate handler ran before the end

        // A late stop confirmation or the deadline does not end the application twice.
        loop.advance(10s);
        EXPECT_EQ(terminations.size(), 1u);
        EXPECT_EQ(hooks->stops, 1);
        // Deletion happens only where a file was playing and its stop was confirmed, so both cases
        // that never confirm expect zero.
        EXPECT_EQ(activities->deletions, c.playingFile && c.stopAfter ? 1 : 0);
    }
}
