/*
 * Tests the renderer task manager through a harness with a fake controller, app, registry and
 * virtual clock. On a polled renderer, commands wait behind one poll, and queue rules merge, drop
 * or invalidate tasks as they arrive. Renderer families without UPnP data get no polling task and
 * run commands at once. Further tests cover the poll interval for each media type, response
 * timeouts that end only a valid task, error text split into alert title and message, and the dead
 * list of two. Refused polls that finish the renderer, and the backoff and one-time logging of
 * repeated poll failures, are checked last.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "OVLDLNA/Renderer/OVLPollingTask.h"
#include "fakes/FakeRokuFinder.h"
#include "fakes/FakeZUZFinder.h"
#include "fakes/LogCapture.h"
#include "fakes/RendererHarness.h"

using namespace orv;
using orv::fakes::countOf;
using orv::fakes::RendererHarness;

namespace {

// Queues commands on an idle polled renderer while the poll that precedes the first one is
// still unanswered, so the queue holds exactly what the rules leave in it.
struct QueueCase {
    const char* name;
    std::vector<std::string> commands;
    // The queue as queueText prints it, in order; a trailing ! marks a task that has been
    // invalidated.
    const char* queue;
};

// The first command is current because it waits on the poll, and later ones queue behind it. A
// repeated pause or mute toggle cancels against the earlier waiting toggle, taking the task before
// it too unless that task is current, or is dropped if the earlier toggle is current. Seek and
// volume always stack. Stop and playback drop all waiting tasks and invalidate the current one,
// and playback of a null item is queued as a stop.
const QueueCase kQueueCases[] = {
    {"second pause while the first is current is dropped", {"pause", "pause"}, "Pause"},
    {"second pause removes the waiting one", {"seek", "pause", "pause"}, "Seek"},
    {"toggle further back takes its predecessor", {"seek", "volume", "pause", "pause"}, "Seek"},
    {"mute toggle at index 3 takes index 2", {"seek", "volume", "seek", "mute", "mute"}, "Seek,Volume"},
    {"pause and mute toggles are told apart", {"seek", "pause", "mute", "pause"}, "Seek,Mute"},
    {"seek and volume are neither merged nor removed", {"seek", "seek", "volume", "volume"}, "Seek,Seek,Volume,Volume"},
    {"stop invalidates the current task and drops the waiting ones", {"seek", "volume", "stop"}, "Seek!,Stop"},
    {"stop removes a waiting playback", {"seek", "play", "stop"}, "Seek!,Stop"},
    {"playback replaces everything waiting", {"seek", "volume", "pause", "play"}, "Seek!,Playback"},
    {"playback without an item becomes a stop", {"seek", "play-nil"}, "Seek!,Stop"},
};

TEST(OVLTaskManagerQueue, AppliesTheQueueRules) {
    for (const auto& c : kQueueCases) {
        SCOPED_TRACE(c.name);
        RendererHarness h;
        auto renderer = h.makeRenderer();
        auto manager = renderer->taskManager();
        for (const auto& command : c.commands) {
            // Mute is queued through the manager directly; the other commands go through the
            // renderer.
            if (command == "pause") renderer->addPauseTask();
            else if (command == "mute") manager->addToggleMuteTask();
            else if (command == "seek") renderer->addSeekTask(12.0);
            else if (command == "volume") renderer->setVolume(0.4f);
            else if (command == "stop") renderer->addStopTask();
            else if (command == "play") renderer->addPlaybackTask(RendererHarness::item("http://h/a.mp4"), 1, nullptr);
            else if (command == "play-nil") renderer->addPlaybackTask(nullptr, 1, nullptr);
        }
        EXPECT_EQ(RendererHarness::queueText(*manager), c.queue);
        // Only the poll that goes first has been sent.
        EXPECT_EQ(h.controller->requests(), std::vector<std::string>{"GetTransportInfo"});
    }
}

TEST(OVLTaskManagerQueue, PlaybackWhileInitialisingLetsInitialisationFinishFirst) {
    RendererHarness h;
    // Without settling, the initialisation task is still queued and its requests are answered by
    // hand below.
    auto renderer = h.makeRenderer(nullptr, /*settle=*/false);
    auto manager = renderer->taskManager();
    ASSERT_EQ(RendererHarness::queueText(*manager), "Init");
    // The start-up poll, then the initialisation's GetVolume goes out.
    ASSERT_TRUE(h.controller->answer("GetTransportInfo"));
    ASSERT_TRUE(h.controller->answer("GetPositionInfo"));
    h.loop.runUntilIdle();
    ASSERT_EQ(h.controller->pending(), std::vector<std::string>{"GetVolume"});

    // A playback queued now waits behind Init instead of replacing it, as it replaces other
    // waiting tasks.
    renderer->addPlaybackTask(RendererHarness::item("http://h/a.mp4"), 1, nullptr);
    EXPECT_EQ(RendererHarness::queueText(*manager), "Init,Playback");

    h.answerUntilIdle();
    const auto requests = h.controller->requests();
    const auto uriAt = std::find(requests.begin(), requests.end(), "SetAVTransportURI http://h/a.mp4");
    ASSERT_NE(uriAt, requests.end());
    // The initialisation's GetMute goes out before the playback's SetAVTransportURI, so the
    // playback only starts once Init is done.
    EXPECT_LT(std::find(requests.begin(), requests.end(), "GetMute"), uriAt);
    EXPECT_EQ(manager->taskQueue().size(), 0u);
}

TEST(OVLTaskManagerQueue, CommandOnIdlePolledRendererWaitsForOnePoll) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    // The seek becomes current at once but sends nothing until the poll started for it has both
    // answers.
    renderer->addSeekTask(42.0);
    EXPECT_EQ(h.controller->pending(), std::vector<std::string>{"GetTransportInfo"});
    h.controller->answer("GetTransportInfo");
    h.loop.runUntilIdle();
    EXPECT_EQ(h.controller->pending(), std::vector<std::string>{"GetPositionInfo"});
    h.controller->answer("GetPositionInfo");
    h.loop.runUntilIdle();
    EXPECT_EQ(h.controller->pending(), std::vector<std::string>{"Seek"});
    // While its action is out, taskToFinish reports the seek's task type.
    EXPECT_EQ(renderer->taskToFinish(), static_cast<int32_t>(OVLRendererTaskType::Seek));
    // Once the seek is out, a poll follows at once.
    h.controller->answer("Seek");
    h.loop.runUntilIdle();
    EXPECT_EQ(h.controller->pending(), std::vector<std::string>{"GetTransportInfo"});
    // The full request log: one poll, the seek with its 42 s target, then the poll that follows
    // straight after.
    EXPECT_EQ(h.controller->requests(),
              (std::vector<std::string>{"GetTransportInfo", "GetPositionInfo", "Seek 42", "GetTransportInfo"}));
}

// Receivers without UPnP device data: commands start at once and never wait for a poll.
struct FamilyStopCase {
    const char* name;
    OVLRendererKind kind;
    bool featureOn;
    // Null when the stop is expected to report no state to the app.
    const char* stateCopied;  // "copyState 2" when the stop reported its result
};

TEST(OVLTaskManagerFamilies, StopOfAConnectorFamilyFinishesAtOnce) {
    const FamilyStopCase cases[] = {
        {"Cast receiver", OVLRendererKind::Chromecast, true, "copyState 2"},
        {"Cast receiver, feature off", OVLRendererKind::Chromecast, false, nullptr},
        {"Roku player", OVLRendererKind::Roku, true, "copyState 2"},
        {"Roku player, feature off", OVLRendererKind::Roku, false, nullptr},
        {"cloud relay", OVLRendererKind::CloudRelay, true, "copyState 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RendererHarness h;
        // The feature switches and the finder gates both follow featureOn, so a disabled family
        // still has its finder registered but switched off.
        h.chromecastSupport = h.rokuSupport = c.featureOn;
        auto log = std::make_shared<fakes::CallLog>();
        const auto on = [&c] { return c.featureOn; };
        h.services.finders.add(&OVLFamilyFinders::roku,
                               std::shared_ptr<RokuFinder>(std::make_shared<fakes::FakeRokuFinder>(log)), on);
        h.services.finders.add(&OVLFamilyFinders::zuz,
                               std::shared_ptr<ZUZFinder>(std::make_shared<fakes::FakeZUZFinder>(log)), on);
        auto renderer = h.makeRenderer(h.makeDevice(c.kind, "Other"));
        // These families get no polling task, so nothing holds the stop behind a poll and no UPnP
        // request is sent.
        EXPECT_EQ(renderer->taskManager()->pollingTask(), nullptr);
        renderer->addStopTask();
        h.loop.runUntilIdle();
        EXPECT_TRUE(renderer->taskManager()->taskQueue().empty());
        EXPECT_TRUE(h.controller->requests().empty());
        // The stop reports its state to the app only when its family's feature is on; cloud relay
        // is tried only with the feature on.
        EXPECT_EQ(countOf(h.app->calls(), "copyState 2"), c.stateCopied ? 1u : 0u);
        // The queue moves on: a later seek is not held up (and ends, as nothing can answer it).
        renderer->addSeekTask(3);
        h.loop.runUntilIdle();
        EXPECT_TRUE(renderer->taskManager()->taskQueue().empty());
    }
}

TEST(OVLTaskManagerPolling, PollingGoesOnAfterAStop) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    h.controller->setAutoAnswer(true);
    renderer->addPlaybackTask(RendererHarness::item("http://h/a.mp4"), 1, nullptr);
    // With auto-answer on, one virtual second is enough for the playback's actions and the polls
    // around it to complete.
    h.run(1.0);
    renderer->addStopTask();
    h.run(1.0);
    ASSERT_EQ(countOf(h.controller->requests(), "Stop"), 1u);
    EXPECT_EQ(renderer->state()->transportState(), OVLRendererTransportState::Stopped);
    h.controller->takeRequests();
    // Eleven seconds after the stop still bring at least two polls, so stopping does not end
    // polling.
    h.run(11.0);
    EXPECT_GE(countOf(h.controller->requests(), "GetTransportInfo"), 2u);
}

TEST(OVLTaskManagerPolling, IntervalFollowsTheCurrentItem) {
    struct Case {
        const char* name;
        std::optional<OVLMediaType> type;
        int minPolls, maxPolls;  // in 10 s of virtual time
    };
    // Playing video or audio gives 60 to 101 polls in 10 s, about one every 0.1 s. With no item or
    // a photo there are only 1 to 3, at the slower idle pace.
    const Case cases[] = {
        {"no item", std::nullopt, 1, 3},
        {"video", OVLMediaType::Video, 60, 101},
        {"audio", OVLMediaType::Audio, 60, 101},
        {"photo", OVLMediaType::Photo, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RendererHarness h;
        auto renderer = h.makeRenderer();
        h.controller->setAutoAnswer(true);
        if (c.type) {
            renderer->addPlaybackTask(RendererHarness::item("http://h/x", *c.type), 1, nullptr);
            h.run(1.0);
            // The playback must have set a current item, or the idle interval would be measured
            // instead.
            ASSERT_NE(renderer->currentMediaItem(), nullptr);
        }
        h.controller->takeRequests();
        h.run(10.0);
        const auto polls = static_cast<int>(countOf(h.controller->requests(), "GetTransportInfo"));
        EXPECT_GE(polls, c.minPolls);
        EXPECT_LE(polls, c.maxPolls);
    }
}

TEST(OVLTaskManagerTimeouts, ResponseTimeoutEndsOnlyAValidTask) {
    for (const bool invalidated : {false, true}) {
        SCOPED_TRACE(invalidated ? "invalidated" : "valid");
        RendererHarness h;
        auto renderer = h.makeRenderer();
        renderer->addSeekTask(5);
        h.controller->answer("GetTransportInfo");
        h.loop.runUntilIdle();
        h.controller->answer("GetPositionInfo");
        h.loop.runUntilIdle();
        ASSERT_EQ(h.controller->pending(), std::vector<std::string>{"Seek"});
        auto seek = renderer->taskManager()->currentTask();
        EXPECT_DOUBLE_EQ(seek->actionResponseInterval(), 15.0);  // the default for Seek
        // Invalidating the seek makes its own timeout leave it in place.
        if (invalidated) renderer->taskManager()->invalidateCurrentTask();

        // 14.9 s stays under the 15 s response interval, and the next 0.2 s crosses it.
        h.advance(14.9);
        h.loop.runUntilIdle();
        EXPECT_TRUE(h.registry->calls().empty());
        h.advance(0.2);
        h.loop.runUntilIdle();
        if (!invalidated) {
            EXPECT_EQ(h.registry->calls(), std::vector<std::string>{"handleActionResponseTimeout"});
            // A timeout closes the connections to the device's host, counts one failure on the
            // task and leaves the queue empty.
            EXPECT_EQ(countOf(h.app->calls(), "closeAllConnectionsFromHost 10.0.0.7"), 1u);
            EXPECT_EQ(seek->actionFailureCount(), 1);
            EXPECT_TRUE(renderer->taskManager()->taskQueue().empty());
        } else {
            EXPECT_TRUE(h.registry->calls().empty());
            EXPECT_EQ(renderer->taskManager()->currentTask(), seek);
            // Its next answer ends it.
            h.controller->answer("Seek");
            h.loop.runUntilIdle();
            EXPECT_TRUE(renderer->taskManager()->taskQueue().empty());
        }
    }
}

TEST(OVLTaskManagerErrors, SplitsTheDescriptionIntoTitleAndMessage) {
    struct Case {
        const char* name;
        bool playback;
        const char* description;
        const char* alert;  // nullptr: no alert
        bool forwarded;     // playbackFailedWithError 6
    };
    // The description is split on bars: the first part becomes the title, the last part the
    // message, and a middle part is dropped. Without a bar, a seek raises no alert, while a
    // playback falls back to a generic alert naming the device. Only playback failures are
    // forwarded to the app.
    const Case cases[] = {
        {"three parts", false, "Title|middle|Message", "alert 1 Title | Message", false},
        {"two parts", false, "Title|Message", "alert 1 Title | Message", false},
        {"no bar, seek", false, "Bad things", nullptr, false},
        {"no bar, playback", true, "Bad things",
         "alert 1 Error occurred | There was a problem starting playback on Living Room. You may have to restart it and "
         "try again.",
         true},
        {"bars, playback", true, "T|M", "alert 1 T | M", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RendererHarness h;
        auto renderer = h.makeRenderer();
        if (c.playback) renderer->addPlaybackTask(RendererHarness::item("http://h/a.mp4"), 1, nullptr);
        else renderer->addSeekTask(5);
        h.controller->answer("GetTransportInfo");
        h.loop.runUntilIdle();
        h.controller->answer("GetPositionInfo");
        h.loop.runUntilIdle();
        // Fails the command's action with the case's text. In every case this closes the host's
        // connections and empties the queue.
        ASSERT_TRUE(h.controller->fail(c.playback ? "SetAVTransportURI" : "Seek", 716, c.description));
        h.loop.runUntilIdle();
        const auto calls = h.app->calls();
        size_t alerts = 0;
        // rfind from position 0 matches only calls that start with alert.
        for (const auto& call : calls) alerts += call.rfind("alert", 0) == 0;
        EXPECT_EQ(alerts, c.alert ? 1u : 0u);
        if (c.alert) {
            EXPECT_EQ(countOf(calls, c.alert), 1u);
        }
        EXPECT_EQ(countOf(calls, "playbackFailedWithError 6"), c.forwarded ? 1u : 0u);
        EXPECT_EQ(countOf(calls, "closeAllConnectionsFromHost 10.0.0.7"), 1u);
        EXPECT_TRUE(renderer->taskManager()->taskQueue().empty());
    }
}

TEST(OVLTaskManagerQueue, DeadListKeepsTheLastTwo) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    std::vector<std::shared_ptr<OVLMediaRendererTask>> seen;
    for (int i = 0; i < 4; ++i) {
        renderer->addSeekTask(i);
        h.controller->answer("GetTransportInfo");
        h.loop.runUntilIdle();
        h.controller->answer("GetPositionInfo");
        h.loop.runUntilIdle();
        seen.push_back(renderer->taskManager()->currentTask());
        h.answerUntilIdle();
        // The dead list is trimmed as each task ends, so it never holds more than two.
        EXPECT_LE(renderer->taskManager()->deadTasks().size(), 2u);
    }
    // Of the four finished seeks, only the last two remain, oldest first.
    EXPECT_EQ(renderer->taskManager()->deadTasks(),
              (std::vector<std::shared_ptr<OVLMediaRendererTask>>{seen[2], seen[3]}));
}

// A playback that has sent its actions and waits to be seen playing before it ends.
class LingeringPlaybackTask final : public OVLMediaRendererTask {
public:
    using OVLMediaRendererTask::OVLMediaRendererTask;
    // Reports itself as a playback, so the manager applies the playback rules to it.
    int taskType() const override { return static_cast<int32_t>(OVLRendererTaskType::Playback); }
    // Advances its state once and sends SetAVTransportURI; the renderer is checked first, and
    // nothing is sent without one.
    void start() override {
        OVLMediaRendererTask::start();
        incrementTaskState();
        if (auto renderer = mediaRenderer()) renderer->setAVTransportURI(shared_from_this(), "http://h/a.mp4", "");
    }
    // Marks its actions as sent on the URI answer but never ends, so it stays current while later
    // polls run.
    void onSetAVTransportURIResult() override { actionsSent(); }
};

TEST(OVLTaskManagerErrors, RefusedPollWhileACommandIsOutFinishesTheRenderer) {
    struct Case {
        const char* name;
        const char* productCap;
        int failures;
        uint64_t code;
        const char* description;
    };
    // One 401 refusal is enough; a refusal with no code needs five in a row and the listed product
    // cap.
    const Case cases[] = {
        {"401 Unauthorized", "", 1, 401, "Unauthorized"},
        {"fifth failure without code on a 2013 TV", "Y2013,Foo", 5, 0, "no answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RendererHarness h;
        // Swaps the harness's playback factory, so every playback queued below is a
        // LingeringPlaybackTask.
        h.services.makePlaybackTask = [](const auto& r, const auto&, const auto&,
                                         uint32_t) -> std::shared_ptr<OVLMediaRendererTask> {
            return std::make_shared<LingeringPlaybackTask>(r);
        };
        auto device = h.makeDevice();
        device->setProductCap(c.productCap);
        auto renderer = h.makeRenderer(device);
        // Earlier failures of the reused polling task (a good answer would reset the count).
        for (int i = 2; i < c.failures; ++i) {
            h.advance(5.1);
            h.loop.runUntilIdle();
            ASSERT_TRUE(h.controller->fail("GetTransportInfo", c.code, c.description));
            h.loop.runUntilIdle();
        }
        EXPECT_FALSE(renderer->finishing());
        // A command whose action is out, then the refused poll.
        renderer->addPlaybackTask(RendererHarness::item("http://h/a.mp4"), 1, nullptr);
        // With more than one failure, the poll ahead of the playback also fails. Otherwise it is
        // answered, so the count starts from zero.
        if (c.failures > 1) {
            ASSERT_TRUE(h.controller->fail("GetTransportInfo", c.code, c.description));
        } else {
            h.controller->answer("GetTransportInfo");
            h.loop.runUntilIdle();
            h.controller->answer("GetPositionInfo");
        }
        h.loop.runUntilIdle();
        h.controller->answer("SetAVTransportURI");
        h.loop.runUntilIdle();
        // This refusal arrives while the lingering playback is current, which is what finishes the
        // renderer.
        ASSERT_TRUE(h.controller->fail("GetTransportInfo", c.code, c.description));
        h.answerUntilIdle();
        EXPECT_TRUE(renderer->finishing());
        const auto calls = h.app->calls();
        // Finishing posts the unauthorised-device notification and has the registry remove the
        // renderer by its uuid.
        EXPECT_EQ(countOf(calls, "posted RendererUnauthorizedDeviceNotification"), 1u);
        EXPECT_EQ(countOf(h.registry->calls(), "removeMediaRendererWithUUID uuid-0"), 1u);
    }
}

TEST(OVLTaskManagerQueue, RefusedPollOnAnIdleQueueKeepsPolling) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    h.advance(5.1);
    h.loop.runUntilIdle();
    ASSERT_TRUE(h.controller->fail("GetTransportInfo", 401, "Unauthorized"));
    h.loop.runUntilIdle();
    // With nothing queued, a 401 on a poll does not finish the renderer, and the next interval
    // polls again.
    EXPECT_FALSE(renderer->finishing());
    h.advance(5.1);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.controller->pending(), std::vector<std::string>{"GetTransportInfo"});
}

// A TV that refuses connections for a minute while an item plays: its polls back off instead
// of going out ten times a second, the run of like failures is logged once and counted when it
// ends, and once the TV answers again the poll is back at its own pace.
TEST(OVLTaskManagerPolling, RefusedPollsBackOffAndARunOfLikeFailuresIsLoggedOnce) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    h.controller->setAutoAnswer(true);
    renderer->addPlaybackTask(RendererHarness::item("http://h/a.mp4"), 1, nullptr);
    h.run(1.0);
    ASSERT_NE(renderer->currentMediaItem(), nullptr);
    // Auto-answer is turned off so the polls below can be failed by hand; the pending requests are
    // answered first.
    h.controller->setAutoAnswer(false);
    h.answerUntilIdle();
    h.controller->takeRequests();

    // The log is captured only from here, so earlier playback logging is not counted.
    fakes::LogCapture log;
    const char* refused = "Action GetTransportInfo failed.";
    // 1200 steps of 0.05 s; each step fails every pending poll, so none is left waiting.
    for (int step = 0; step < 1200; ++step) {  // 60 s
        h.advance(0.05);
        h.loop.runUntilIdle();
        while (h.controller->fail("GetTransportInfo", 0, refused)) h.loop.runUntilIdle();
    }
    const auto refusedPolls = countOf(h.controller->takeRequests(), "GetTransportInfo");
    // 1, 2, 4 then 8 s apart: about ten in the minute.
    EXPECT_GE(refusedPolls, 5u);
    EXPECT_LE(refusedPolls, 15u);
    // Only the first refusal of the run is written to the log.
    EXPECT_EQ(log.count(refused), 1u) << log.text();
    EXPECT_FALSE(renderer->finishing());

    // Back: the waiting poll is answered, the run is counted once, and polling is fast again.
    h.controller->setAutoAnswer(true);
    h.run(10.0);
    EXPECT_GE(countOf(h.controller->requests(), "GetTransportInfo"), 10u);
    // The first refusal was logged on its own, so the closing line counts the other refusedPolls -
    // 1; ten refused polls would give "9 more times alike".
    EXPECT_EQ(log.count(fmt::format("the poll failed {} more times alike", refusedPolls - 1)), 1u) << log.text();
    EXPECT_EQ(log.count(refused), 2u) << log.text();
}

}  // namespace
