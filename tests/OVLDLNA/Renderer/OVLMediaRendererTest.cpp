/*
 * Checks OVLMediaRenderer through RendererHarness, whose fake controller records each UPnP request
 * as a string and answers it when the test calls answerUntilIdle or run. Each test builds a fresh
 * harness and renderer and drives it through its public commands or through notifications posted
 * on the gateway. It then asserts on the recorded requests, the task manager's queue and polling
 * timer, and the calls logged by the fake app and registry. The construction test shows which
 * renderer kinds get a polling task and an initialisation step. The playlist tests cover how lists
 * are installed, replaced and cleared, and when a ready item starts playback.
 */
#include <gtest/gtest.h>

#include "OVLDLNA/Renderer/OVLPollingTask.h"
#include "fakes/RendererHarness.h"
#include "OVLModel/OVLMediaItemList.h"
#include "OVLModel/OVLMediaPlayList.h"

using namespace orv;
using orv::fakes::countOf;
using orv::fakes::RendererHarness;

namespace {

// Each case builds its own harness with settle false, so state is read right after construction,
// before any queued request is answered. Only the UPnP kind with alias HarnessTV gets device data
// and a queued Init task, whose first request is GetTransportInfo. The FireTVOON alias still gets
// a polling task, but neither of the other two.
TEST(OVLMediaRendererConstruction, GivesOnlyPolledUPnPRenderersPollingAndInitialisation) {
    struct Case {
        const char* name;
        OVLRendererKind kind;
        const char* alias;
        bool pollingTask, deviceData, initQueued;
    };
    const Case cases[] = {
        {"UPnP renderer", OVLRendererKind::UPnPRenderer, "HarnessTV", true, true, true},
        {"Fire TV over UPnP", OVLRendererKind::UPnPRenderer, "FireTVOON", true, false, false},
        {"Cast receiver", OVLRendererKind::Chromecast, "Chromecast", false, false, false},
        {"Roku player", OVLRendererKind::Roku, "Roku", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RendererHarness h;
        auto renderer = h.makeRenderer(h.makeDevice(c.kind, c.alias), /*settle=*/false);
        EXPECT_EQ(renderer->taskManager()->pollingTask() != nullptr, c.pollingTask);
        EXPECT_EQ(renderer->hasDeviceData(), c.deviceData);
        EXPECT_EQ(RendererHarness::queueText(*renderer->taskManager()), c.initQueued ? "Init" : "");
        EXPECT_EQ(h.controller->requests(),
                  c.initQueued ? std::vector<std::string>{"GetTransportInfo"} : std::vector<std::string>{});
        // The action timeouts are the same for every kind: index 0 gives 15.0 and index 6 gives
        // 10.0.
        EXPECT_EQ(renderer->timeoutForAction(0), 15.0);
        EXPECT_EQ(renderer->timeoutForAction(6), 10.0);
    }
}

TEST(OVLMediaRendererCommands, VolumeIsKnownAtOnceAndIgnoredWhileFinishing) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    // setVolume stores the value before any request is answered, so volume() reads 0.3 at once;
    // SetVolume reaches the fake device only after answerUntilIdle.
    renderer->setVolume(0.3f);
    EXPECT_FLOAT_EQ(renderer->volume(), 0.3f);
    h.answerUntilIdle();
    EXPECT_EQ(countOf(h.controller->requests(), "SetVolume 0.3"), 1u);
    EXPECT_FLOAT_EQ(h.controller->device().volume, 0.3f);

    // Requests seen so far are taken away so that only later ones count. After finish, the volume,
    // seek and pause commands send nothing, and the stored volume stays 0.3.
    renderer->finish();
    h.controller->takeRequests();
    renderer->setVolume(0.8f);
    renderer->addSeekTask(4);
    renderer->addPauseTask();
    h.answerUntilIdle();
    EXPECT_FLOAT_EQ(renderer->volume(), 0.3f);
    EXPECT_TRUE(h.controller->requests().empty());
}

TEST(OVLMediaRendererCommands, MissingRenderingControlClearsTheCapabilityAndAnswersAtOnce) {
    RendererHarness h;
    // With the rendering control service reported absent, construction clears both capabilities
    // and initialisation ends with an empty queue.
    h.controller->setRenderingControlMissing(true);
    auto device = h.makeDevice();
    auto renderer = h.makeRenderer(device);
    // The initialisation read 0 volume and "not muted" without waiting for any answer.
    EXPECT_FALSE(device->canControlVolume());
    EXPECT_FALSE(device->canMute());
    EXPECT_TRUE(renderer->taskManager()->taskQueue().empty());
    EXPECT_FLOAT_EQ(renderer->volume(), 0.0f);
}

TEST(OVLMediaRendererCommands, MuteToggleSetsTheOppositeAndTellsObserversOfRealChanges) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    std::vector<bool> told;
    // The subscription is kept for the whole test, so told records every mute value the renderer
    // reports to observers.
    auto subscription = renderer->observeMute([&](const bool& m) { told.push_back(m); });
    renderer->taskManager()->addToggleMuteTask();
    h.answerUntilIdle();
    EXPECT_TRUE(h.controller->device().mute);
    EXPECT_TRUE(renderer->mute());
    EXPECT_EQ(told, std::vector<bool>{true});
    // A volume change reads the mute state back; without the Sony workaround it stores NO.
    renderer->setVolume(0.5f);
    h.answerUntilIdle();
    EXPECT_FALSE(renderer->mute());
    EXPECT_EQ(told, std::vector<bool>{true});  // that store tells nobody
}

TEST(OVLMediaRendererCommands, FinishWindsDownOnceAndReportsFinishedWhenTheLastPollIsDone) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    renderer->addSeekTask(3);  // its poll is out
    // finish is called twice to show the wind-down runs once: copyState 2 is logged a single time.
    // The registry hears of the removal only after the outstanding seek poll is answered.
    renderer->finish();
    renderer->finish();
    EXPECT_TRUE(renderer->finishing());
    EXPECT_EQ(countOf(h.app->calls(), "copyState 2"), 1u);
    EXPECT_TRUE(h.registry->calls().empty());
    h.answerUntilIdle();
    EXPECT_EQ(h.registry->calls(), std::vector<std::string>{"removeMediaRendererWithUUID uuid-0"});
    // No further polls once finishing.
    h.controller->takeRequests();
    // Moving the clock on by 10 and running the loop gives any polling timer its chance to fire.
    h.advance(10);
    h.loop.runUntilIdle();
    EXPECT_TRUE(h.controller->requests().empty());
}

TEST(OVLMediaRendererCommands, LastRequestedItemPostsOnlyWhenItChanges) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    auto item = RendererHarness::item("http://h/a.mp4");
    // Setting the same item twice posts OVL_MEDIA_ITEM_PLAYBACK_STARTED once. The post is
    // delivered through the run loop, hence runUntilIdle before counting.
    renderer->setLastRequestedMediaItem(item);
    renderer->setLastRequestedMediaItem(item);
    h.loop.runUntilIdle();
    EXPECT_EQ(countOf(h.app->calls(), "posted OVL_MEDIA_ITEM_PLAYBACK_STARTED"), 1u);
    // A different URL counts as a change and brings the count to 2.
    renderer->setLastRequestedMediaItem(RendererHarness::item("http://h/b.mp4"));
    h.loop.runUntilIdle();
    EXPECT_EQ(countOf(h.app->calls(), "posted OVL_MEDIA_ITEM_PLAYBACK_STARTED"), 2u);
}

TEST(OVLMediaRendererCommands, SuccessorTakesTheMediaOfADroppedRenderer) {
    RendererHarness h;
    auto item = RendererHarness::item("http://h/kept.mp4");
    // The registry holds a URI and an item as a dropped renderer would leave them. Construction
    // moves both into the new renderer and leaves the registry empty.
    h.registry->setLastRequestedURI("http://h/kept.mp4");
    h.registry->setLastRequestedMediaItem(item);
    auto renderer = h.makeRenderer();
    EXPECT_EQ(renderer->lastRequestedURI(), "http://h/kept.mp4");
    EXPECT_EQ(renderer->lastRequestedMediaItem(), item);
    EXPECT_EQ(h.registry->lastRequestedURI(), "");
    EXPECT_EQ(h.registry->lastRequestedMediaItem(), nullptr);
}

// ---------------------------------------------------------------- playlists

std::shared_ptr<OVLMediaPlayList> oneItemPlaylist(const std::shared_ptr<OVLMediaItem>& item) {
    // As the facade's movie-player observer builds it.
    auto list = OVLMediaPlayList::init();
    list->addItem(item, true);
    list->setPlaylistType(0);
    list->setCurrentMediaIndex(0);
    list->setAllItems();
    return list;
}

TEST(OVLMediaRendererPlaylist, PlaylistNotificationPlaysOnlyOnTheCurrentRenderer) {
    // Runs once with the renderer as the registry's current one and once after clearing that,
    // posting the same kind of list on the gateway each time.
    for (const bool current : {true, false}) {
        SCOPED_TRACE(current ? "current" : "not current");
        RendererHarness h;
        auto renderer = h.makeRenderer();
        if (!current) h.registry->setCurrentMediaRenderer(nullptr);
        auto item = RendererHarness::item("http://h/a.mp4");
        auto list = oneItemPlaylist(item);
        h.gateway->Post(OVL_SET_RENDERER_PLAYLIST, list);
        h.answerUntilIdle();
        EXPECT_EQ(renderer->playlist() == list, current);
        EXPECT_EQ(countOf(h.controller->requests(), "SetAVTransportURI http://h/a.mp4"), current ? 1u : 0u);
        if (current) {
            // Installing makes the renderer the list's delegate, records the list as the
            // registry's current playlist and copies the registry's autoplay value into it.
            EXPECT_EQ(list->delegate().get(), static_cast<OVLMediaPlaylistDelegate*>(renderer.get()));
            EXPECT_EQ(h.registry->currentMediaPlaylist(), list);
            EXPECT_EQ(list->autoplay(), h.registry->autoplay());
        }
    }
}

// A plain OVLMediaItemList is wrapped in a new playlist rather than installed itself. The playlist
// type follows the single item's media type: Audio, Video and Photo map to the matching
// OVLPlaylistType.
TEST(OVLMediaRendererPlaylist, PlainListBecomesAPlaylistOfTheCurrentItemsKind) {
    struct Case {
        OVLMediaType type;
        OVLPlaylistType expected;
    };
    for (const auto& c : {Case{OVLMediaType::Audio, OVLPlaylistType::Audio}, Case{OVLMediaType::Video, OVLPlaylistType::Video},
                          Case{OVLMediaType::Photo, OVLPlaylistType::Photo}}) {
        SCOPED_TRACE(static_cast<int>(c.type));
        RendererHarness h;
        auto renderer = h.makeRenderer();
        auto list = std::make_shared<OVLMediaItemList>();
        list->addItem(RendererHarness::item("http://h/a", c.type));
        renderer->setMediaItemList(list);
        auto installed = renderer->playlist();
        ASSERT_NE(installed, nullptr);
        // Comparing raw pointers proves the installed playlist is a different object from the list
        // passed in.
        EXPECT_NE(static_cast<OVLMediaItemList*>(installed.get()), list.get());
        EXPECT_EQ(installed->playlistType(), static_cast<int32_t>(c.expected));
        EXPECT_EQ(installed->count(), 1u);
        EXPECT_EQ(installed->currentTrackPosition(), 0.0);
        EXPECT_EQ(installed->autoplay(), h.registry->autoplay());
        EXPECT_EQ(installed->delegate().get(), static_cast<OVLMediaPlaylistDelegate*>(renderer.get()));
    }
}

TEST(OVLMediaRendererPlaylist, RemovingTheListFinishesItAndStopsPolling) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    auto list = oneItemPlaylist(RendererHarness::item("http://h/a.mp4"));
    renderer->setMediaItemList(list);
    // Right after a list is installed, the polling timer is not armed.
    EXPECT_FALSE(renderer->taskManager()->pollingTimerArmed());
    renderer->addSeekTask(1);  // polling resumes when the next task ends
    h.answerUntilIdle();
    EXPECT_TRUE(renderer->taskManager()->pollingTimerArmed());
    // Passing nullptr finishes the old list, seen as its delegate becoming null, and disarms the
    // polling timer.
    renderer->setMediaItemList(nullptr);
    EXPECT_EQ(renderer->playlist(), nullptr);
    EXPECT_EQ(list->delegate(), nullptr);  // finished
    EXPECT_FALSE(renderer->taskManager()->pollingTimerArmed());
}

// playlistItemReady queues SetAVTransportURI and Play only when ok is true and the item is the
// list's current one by identity; a new item with the same URL does not count. A Seek to the
// stored position follows only when seekAtStart is set, so 42.0 without the flag gives no Seek.
TEST(OVLMediaRendererPlaylist, ItemReadyQueuesPlaybackOnlyForTheCurrentItem) {
    struct Case {
        const char* name;
        bool ok;
        bool currentItem;
        double position;
        bool seekAtStart;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"ready", true, true, 0, false, {"SetAVTransportURI http://h/a.mp4", "Play"}},
        {"not ok", false, true, 0, false, {}},
        {"not the current item", true, false, 0, false, {}},
        {"seek at start", true, true, 42.0, true, {"SetAVTransportURI http://h/a.mp4", "Play", "Seek 42"}},
        {"position without seek at start", true, true, 42.0, false, {"SetAVTransportURI http://h/a.mp4", "Play"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RendererHarness h;
        auto renderer = h.makeRenderer();
        auto list = oneItemPlaylist(RendererHarness::item("http://h/a.mp4"));
        renderer->setMediaItemList(list);
        list->setCurrentTrackPosition(c.position);
        list->setSeekAtStart(c.seekAtStart);
        renderer->playlistItemReady(c.currentItem ? list->currentMediaItem() : RendererHarness::item("http://h/a.mp4"),
                                    c.ok);
        h.answerUntilIdle();
        std::vector<std::string> commands;
        // Init and poll reads are filtered out so that only playback commands are compared.
        for (const auto& r : h.controller->requests())
            if (r != "GetTransportInfo" && r != "GetPositionInfo") commands.push_back(r);
        EXPECT_EQ(commands, c.expected);
        // Whenever playback was queued, seekAtStart must be cleared afterwards; in the other cases
        // the flag may stay as set.
        EXPECT_FALSE(list->seekAtStart() && c.ok && c.currentItem);
    }
}

TEST(OVLMediaRendererPlaylist, StopWithLogoOnlyWhenStoppedEndsInAStop) {
    // The controller answers by itself here. After playback starts, the scripted transport state
    // is changed and another half second runs so the renderer can read it.
    for (const char* reported : {"PLAYING", "STOPPED"}) {
        SCOPED_TRACE(reported);
        RendererHarness h;
        auto renderer = h.makeRenderer();
        h.controller->setAutoAnswer(true);
        renderer->addPlaybackTask(RendererHarness::item("http://h/a.mp4"), 1, nullptr);
        h.run(0.5);
        auto device = h.controller->device();
        device.transportState = reported;
        h.controller->setDevice(device);
        h.run(0.5);
        auto list = oneItemPlaylist(RendererHarness::item("http://h/b.mp4"));
        renderer->setMediaItemList(list);
        h.controller->takeRequests();
        const bool stopped = std::string(reported) == "STOPPED";
        // stopWithLogo returns true and clears the playlist only when the last known state is
        // STOPPED. In that case a single Stop request follows within the next half second.
        EXPECT_EQ(renderer->stopWithLogo(), stopped);
        EXPECT_EQ(renderer->playlist() == nullptr, stopped);
        h.run(0.5);
        EXPECT_EQ(countOf(h.controller->requests(), "Stop"), stopped ? 1u : 0u);
    }
}

// Without the relay, haltPlayback sends no request and keeps the installed playlist.
TEST(OVLMediaRendererPlaylist, HaltWithoutTheRelayOnlyLogs) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    auto list = oneItemPlaylist(RendererHarness::item("http://h/b.mp4"));
    renderer->setMediaItemList(list);
    renderer->haltPlayback();
    h.answerUntilIdle();
    EXPECT_EQ(renderer->playlist(), list);
    EXPECT_TRUE(h.controller->requests().empty());
}

}  // namespace
