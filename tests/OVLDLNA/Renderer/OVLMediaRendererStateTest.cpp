/*
 * Checks how OVLMediaRenderer judges polled transport state, using RendererHarness's fake
 * controller. Tests set its device fields, and the renderer's requests are answered automatically
 * or one by one by hand. A fake app records alerts, failures and posted notifications. run and
 * advance move virtual time. The tests cover: the first poll, the start and end of playback, the
 * autoplay modes, retries of unplayable content, error alerts, buffering, stopping an HLS relay
 * item, holding back state publication during a retry, retries when the relay is silent, and the
 * test host's automatic stop.
 */
#include <gtest/gtest.h>

#include "fakes/RendererHarness.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLMediaPlayList.h"

using namespace orv;
using orv::fakes::countOf;
using orv::fakes::RendererHarness;

namespace {

// Reads the fake device, overwrites state, status and hold, and writes it back. A negative
// position (the default -1) keeps the previous track position.
void setDevice(RendererHarness& h, const char* state, const char* status = "OK", double position = -1,
               bool hold = false) {
    auto d = h.controller->device();
    d.transportState = state;
    d.transportStatus = status;
    if (position >= 0) d.trackPosition = position;
    d.holdState = hold;
    h.controller->setDevice(d);
}

// rfind(prefix, 0) == 0 is a starts-with test. For example, every "alert 1 …" entry counts under
// "alert".
size_t countPrefix(const std::vector<std::string>& calls, const std::string& prefix) {
    size_t n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
}

// A playing renderer whose current item is the playlist's current item, as after a play
// request from the facade.
std::shared_ptr<OVLMediaRenderer> playFromPlaylist(RendererHarness& h, const std::shared_ptr<OVLMediaItem>& item,
                                                   int autoplay = 0) {
    // Builds a one-item playlist with index 0 current and sets the registry's autoplay mode first.
    // It then turns on auto-answer and posts the playlist, so half a second of running leaves the
    // item playing.
    auto renderer = h.makeRenderer();
    h.registry->setAutoplay(autoplay);
    auto list = OVLMediaPlayList::init();
    list->addItem(item, true);
    list->setPlaylistType(0);
    list->setCurrentMediaIndex(0);
    list->setAllItems();
    h.controller->setAutoAnswer(true);
    h.gateway->Post(OVL_SET_RENDERER_PLAYLIST, list);
    h.run(0.5);
    return renderer;
}

TEST(OVLMediaRendererJudgement, FirstPollOnlyCompletesTheInitialisation) {
    RendererHarness h;
    setDevice(h, "STOPPED", "ERROR_OCCURRED");
    auto renderer = h.makeRenderer(nullptr, /*settle=*/false);
    EXPECT_TRUE(renderer->initializing());
    // Without auto-answer each request is answered by hand. Transport info comes first, then
    // position info, with the loop drained after each.
    h.controller->answer("GetTransportInfo");
    h.loop.runUntilIdle();
    h.controller->answer("GetPositionInfo");
    h.loop.runUntilIdle();
    EXPECT_FALSE(renderer->initializing());
    EXPECT_EQ(renderer->lastError(), 0);
    EXPECT_EQ(countPrefix(h.app->calls(), "alert"), 0u);
    EXPECT_EQ(countPrefix(h.app->calls(), "playbackFailedWithError"), 0u);
    // The next poll with the same error reports it.
    h.answerUntilIdle();
    // Moving 5.1 s on brings the next poll, whose unchanged error status is now reported once.
    h.advance(5.1);
    h.answerUntilIdle();
    EXPECT_EQ(countOf(h.app->calls(), "alert 1 Error occurred on device. | Please try again or reset your play-out device."),
              1u);
}

TEST(OVLMediaRendererJudgement, PlaybackSeenStartingAndEnding) {
    struct Case {
        const char* endStatus;
        size_t stopPosts;  // OrvanelleDidStopPlayingContent and OVLDidStopPlayingContent each
    };
    // OK after PLAYING counts as the end of playback: one post of each stop notification,
    // taskToFinish -1 and the proxy flag cleared. PREPARE does not: no posts, 8 kept and the proxy
    // still in use.
    for (const auto& c : {Case{"OK", 1}, Case{"PREPARE", 0}}) {
        SCOPED_TRACE(c.endStatus);
        RendererHarness h;
        auto renderer = h.makeRenderer();
        renderer->setUsingProxy(true);
        h.controller->setAutoAnswer(true);
        setDevice(h, "TRANSITIONING", "OK", 0, /*hold=*/true);
        renderer->addPlaybackTask(RendererHarness::item("http://h/a.mp4"), 1, nullptr);
        h.run(0.5);
        // A transitioning item played through the proxy starts the proxy timer. Seeing PLAYING
        // stops the timer and moves taskToFinish from 1 to 8.
        EXPECT_TRUE(renderer->proxyTimerStarted());
        EXPECT_EQ(renderer->taskToFinish(), 1);

        setDevice(h, "PLAYING", "OK", 3);
        h.run(0.5);
        EXPECT_FALSE(renderer->proxyTimerStarted());
        EXPECT_EQ(renderer->taskToFinish(), 8);
        EXPECT_EQ(countOf(h.app->calls(), "posted OrvanellePlaybackStarted"), 1u);

        setDevice(h, "STOPPED", c.endStatus, 0);
        h.run(0.5);
        const auto calls = h.app->calls();
        EXPECT_EQ(countOf(calls, "posted OrvanelleDidStopPlayingContent"), c.stopPosts);
        EXPECT_EQ(countOf(calls, "posted OVLDidStopPlayingContent"), c.stopPosts);
        EXPECT_EQ(renderer->taskToFinish(), c.stopPosts ? -1 : 8);
        EXPECT_EQ(renderer->usingProxy(), c.stopPosts == 0);
        // No proxy time-out was left running.
        h.run(9);
        // Nine more seconds still show only the first SetAVTransportURI.
        EXPECT_EQ(countOf(h.controller->requests(), "SetAVTransportURI http://h/a.mp4"), 1u);
    }
}

TEST(OVLMediaRendererJudgement, EndOfItemFollowsTheAutoplayMode) {
    struct Case {
        const char* name;
        int autoplay;
        bool emptyPlaylist;
        size_t replays;       // SetAVTransportURI after the end
        size_t stopWithLogo;  // OVLDidStopPlayingContent
    };
    // Autoplay 0 stops and posts one stop. Modes 1, 2 and 3 replay the single item once. Random
    // mode with an emptied playlist replays nothing and stops.
    const Case cases[] = {
        {"stop", 0, false, 0, 1},
        {"repeat", 1, false, 1, 0},
        {"next (wraps round in a one-item list)", 2, false, 1, 0},
        {"random", 3, false, 1, 0},
        {"random without items draws nothing", 3, true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RendererHarness h;
        auto renderer = playFromPlaylist(h, RendererHarness::item("http://h/a.mp4"), c.autoplay);
        setDevice(h, "PLAYING", "OK", 5);
        h.run(0.5);
        ASSERT_EQ(renderer->taskToFinish(), 8);
        if (c.emptyPlaylist) renderer->playlist()->removeAllItems();
        // Clears the requests so far, so the counts below only see what followed the end.
        h.controller->takeRequests();
        setDevice(h, "STOPPED", "OK", 0);
        h.run(0.5);
        EXPECT_EQ(countOf(h.controller->requests(), "SetAVTransportURI http://h/a.mp4"), c.replays);
        EXPECT_EQ(countOf(h.app->calls(), "posted OVLDidStopPlayingContent"), c.stopWithLogo);
    }
}

TEST(OVLMediaRendererJudgement, UnplayableContentIsRetriedThreeTimesThenReported) {
    RendererHarness h;
    auto renderer = playFromPlaylist(h, RendererHarness::item("http://h/a.mp4"));
    const std::string cannotPlay =
        "alert 1 Device cannot play the content. | Please try again or choose another piece of content.";
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        setDevice(h, "TRANSITIONING", "URI", -1, /*hold=*/true);
        h.run(0.5);
        EXPECT_EQ(countOf(h.controller->requests(), "SetAVTransportURI http://h/a.mp4"),
                  static_cast<size_t>(1 + std::min(round, 3)));
        EXPECT_EQ(countOf(h.app->calls(), cannotPlay), round == 4 ? 1u : 0u);
        // Going back to OK between rounds makes each URI status a new report.
        setDevice(h, "TRANSITIONING", "OK", -1, /*hold=*/true);
        h.run(0.5);
    }
    // The final report also gives the app error code 6 exactly once.
    EXPECT_EQ(countOf(h.app->calls(), "playbackFailedWithError 6"), 1u);
    // The report keeps the count: the next unplayable content is reported at once.
    setDevice(h, "TRANSITIONING", "URI", -1, true);
    h.run(0.5);
    EXPECT_EQ(countOf(h.controller->requests(), "SetAVTransportURI http://h/a.mp4"), 4u);
    EXPECT_EQ(countOf(h.app->calls(), cannotPlay), 2u);
}

TEST(OVLMediaRendererJudgement, ErrorsByStatusAndState) {
    struct Case {
        const char* name;
        const char* state;
        const char* status;
        bool xbmcWorkaround;
        const char* alert;  // nullptr: none
        size_t retries;
    };
    // The URI status is retried only while transitioning. A device error is alerted at once unless
    // the picture workaround is on, and then nothing is reported.
    const Case cases[] = {
        {"unplayable while stopped: no retry", "STOPPED", "URI", false,
         "alert 1 Device cannot play the content. | Please try again or choose another piece of content.", 0},
        {"device error: never retried", "TRANSITIONING", "ERROR_OCCURRED", false,
         "alert 1 Error occurred on device. | Please try again or reset your play-out device.", 0},
        {"device error under the picture workaround", "TRANSITIONING", "ERROR_OCCURRED", true, nullptr, 0},
        {"unplayable while transitioning: retried", "TRANSITIONING", "URI", false, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RendererHarness h;
        if (c.xbmcWorkaround) h.enableWorkarounds({"XBMCPictureDisplayBug"});
        auto renderer = playFromPlaylist(h, RendererHarness::item("http://h/a.mp4"));
        h.controller->takeRequests();
        setDevice(h, c.state, c.status, -1, /*hold=*/true);
        h.run(0.5);
        EXPECT_EQ(countPrefix(h.app->calls(), "alert"), c.alert ? 1u : 0u);
        if (c.alert) {
            EXPECT_EQ(countOf(h.app->calls(), c.alert), 1u);
            EXPECT_EQ(countPrefix(h.app->calls(), "playbackFailedWithError"), 1u);
        }
        EXPECT_EQ(countPrefix(h.controller->requests(), "SetAVTransportURI"), c.retries);
    }
}

TEST(OVLMediaRendererJudgement, BufferingRules) {
    struct Step {
        const char* state;
        double position;
        double seconds;
    };
    struct Case {
        const char* name;
        OVLMediaType type;
        bool neverBuffering;
        std::vector<Step> steps;
        bool buffering;
    };
    // Video at position 0, or stuck at one position for 1.5 s, counts as buffering, but not after
    // 0.5 s. Paused and stopped renderers never buffer, and neither does a device with
    // BrokenGetPositionInfo. A photo counts as buffering only while transitioning.
    const Case cases[] = {
        {"video at position 0", OVLMediaType::Video, false, {{"PLAYING", 0, 0.5}}, true},
        {"video moving", OVLMediaType::Video, false, {{"PLAYING", 4, 0.5}, {"PLAYING", 5, 0.5}}, false},
        {"video stuck for 1.5 s", OVLMediaType::Video, false, {{"PLAYING", 4, 0.5}, {"PLAYING", 5, 1.5}}, true},
        {"video stuck for 0.5 s", OVLMediaType::Video, false, {{"PLAYING", 4, 0.5}, {"PLAYING", 5, 0.5}}, false},
        {"video paused at one place", OVLMediaType::Video, false, {{"PAUSED_PLAYBACK", 5, 2}}, false},
        {"stopped", OVLMediaType::Video, false, {{"STOPPED", 0, 0.5}}, false},
        {"broken position info", OVLMediaType::Video, true, {{"PLAYING", 0, 0.5}}, false},
        {"photo transitioning", OVLMediaType::Photo, false, {{"TRANSITIONING", 0, 5.5}}, true},
        {"photo shown", OVLMediaType::Photo, false, {{"PLAYING", 0, 5.5}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RendererHarness h;
        if (c.neverBuffering) h.enableWorkarounds({"BrokenGetPositionInfo"});
        auto renderer = h.makeRenderer();
        auto item = RendererHarness::item("http://h/a", c.type);
        // The last requested URI matches the device's track URI. This makes the renderer adopt
        // item as its current item after 5.5 s of polls.
        renderer->setLastRequestedURI("http://h/a");
        renderer->setLastRequestedMediaItem(item);
        h.controller->setAutoAnswer(true);
        setDevice(h, "PLAYING", "OK", 1);
        auto d = h.controller->device();
        d.trackURI = "http://h/a";
        h.controller->setDevice(d);
        h.run(5.5);
        ASSERT_EQ(renderer->currentMediaItem(), item);
        for (const auto& step : c.steps) {
            setDevice(h, step.state, "OK", step.position);
            h.run(step.seconds);
        }
        EXPECT_EQ(h.state().isBuffering(), c.buffering);
    }
}

TEST(OVLMediaRendererJudgement, HLSRelayItemIsStoppedAtItsEndUnlessPlaybackFollows) {
    for (const bool newPlayback : {false, true}) {
        SCOPED_TRACE(newPlayback ? "new playback in between" : "nothing in between");
        RendererHarness h;
        auto renderer = h.makeRenderer();
        auto item = RendererHarness::item("http://h/live.m3u8");
        item->mainResource()->setIsHLSProxy(true);
        item->mainResource()->setDuration(100);
        renderer->setLastRequestedURI("http://h/live.m3u8");
        renderer->setLastRequestedMediaItem(item);
        h.controller->setAutoAnswer(true);
        auto d = h.controller->device();
        d.trackURI = "http://h/live.m3u8";
        h.controller->setDevice(d);
        setDevice(h, "PLAYING", "OK", 50);
        h.run(5.5);
        ASSERT_EQ(renderer->currentMediaItem(), item);
        // At 99 s of a 100 s HLS relay item, the renderer drops its current item and marks the
        // playback for stopping.
        setDevice(h, "PLAYING", "OK", 99.0);
        h.run(0.3);
        EXPECT_EQ(renderer->currentMediaItem(), nullptr);
        EXPECT_TRUE(renderer->shouldStopHLSPlayback());
        if (newPlayback) renderer->addPlaybackTask(RendererHarness::item("http://h/next.mp4"), 1, nullptr);
        h.run(3.0);
        EXPECT_EQ(countOf(h.controller->requests(), "Stop"), 0u);
        h.run(1.5);
        // Stop is sent between 3.3 s and 4.8 s after that, and only if no new playback task was
        // queued in between.
        EXPECT_EQ(countOf(h.controller->requests(), "Stop"), newPlayback ? 0u : 1u);
        EXPECT_EQ(countOf(h.app->calls(), "posted OVLDidStopPlayingContent"), newPlayback ? 0u : 1u);
    }
}

TEST(OVLMediaRendererJudgement, StatePublicationWaitsWhileARetryRuns) {
    for (const bool retrying : {false, true}) {
        SCOPED_TRACE(retrying ? "retrying" : "not retrying");
        RendererHarness h;
        auto renderer = h.makeRenderer();
        setDevice(h, "STOPPED");
        // With the retry flag set, the next poll publishes no state change and both flags stay
        // set. Without it, one change is posted and stopRetry is cleared.
        renderer->setStopRetry(true);
        renderer->setRetryFlag(retrying);
        h.app->take();
        h.advance(5.1);
        h.answerUntilIdle();
        EXPECT_EQ(countOf(h.app->calls(), "posted OVL_DEVICE_STATE_CHANGED"), retrying ? 0u : 1u);
        EXPECT_EQ(renderer->isStopRetry(), retrying);
        EXPECT_EQ(renderer->isRetryFlagSet(), retrying);
    }
}

TEST(OVLMediaRendererJudgement, SilentRelayIsRetriedThenTheUserIsTold) {
    RendererHarness h;
    auto renderer = playFromPlaylist(h, RendererHarness::item("http://h/a.mp4"));
    renderer->setUsingProxy(true);
    setDevice(h, "TRANSITIONING", "OK", 0, /*hold=*/true);
    // Nothing queues a SetAVTransportURI on its own in this test, so the counts below are only
    // proxy-timer retries.
    renderer->playCurrent();  // a new playback waits for the receiver to fetch from the relay
    h.run(0.5);
    ASSERT_TRUE(renderer->proxyTimerStarted());
    h.controller->takeRequests();
    // Each 8 s without a request from the receiver queues the item again, three times.
    for (int retry = 1; retry <= 3; ++retry) {
        h.run(8.2);
        EXPECT_EQ(countOf(h.controller->requests(), "SetAVTransportURI http://h/a.mp4"), static_cast<size_t>(retry));
    }
    EXPECT_EQ(countPrefix(h.app->calls(), "alert"), 0u);
    // The fourth 8 s time-out alerts instead of retrying, and the retry count goes back to 0.
    h.run(8.2);
    EXPECT_EQ(countOf(h.controller->requests(), "SetAVTransportURI http://h/a.mp4"), 3u);
    EXPECT_EQ(countOf(h.app->calls(), "alert 1 Error occurred on device. | Please try again or reset your play-out device."),
              1u);
    EXPECT_EQ(renderer->retryCount(), 0);
}

TEST(OVLMediaRendererJudgement, RelayRequestForTheCurrentURIRestartsTheResponseTimer) {
    struct Case {
        const char* name;
        const char* relayed;
        int retriesAt9s;
    };
    // The timer starts in the first half second and the relay request arrives at 6 s. For the same
    // URI the timer restarts, so no retry has happened by 9 s and one has by 15 s. For another URI
    // the first time-out at about 8.5 s has already retried by 9 s.
    for (const auto& c : {Case{"same URI", "http://h/a.mp4", 0}, Case{"another URI", "http://h/b.mp4", 1}}) {
        SCOPED_TRACE(c.name);
        RendererHarness h;
        auto renderer = h.makeRenderer();
        renderer->setUsingProxy(true);
        h.controller->setAutoAnswer(true);
        setDevice(h, "TRANSITIONING", "OK", 0, /*hold=*/true);
        renderer->addPlaybackTask(RendererHarness::item("http://h/a.mp4"), 1, nullptr);
        h.run(0.5);
        ASSERT_TRUE(renderer->proxyTimerStarted());
        h.run(5.5);
        h.gateway->Post(OVL_PROXY_CONNECTION_STARTED_NOTIFICATION, nullptr, false,
                               {{OVLProxyConnectionURLKey, c.relayed}});
        h.run(3.0);
        EXPECT_EQ(renderer->retryCount(), c.retriesAt9s);
        h.run(6.0);
        EXPECT_EQ(renderer->retryCount(), 1);
    }
}

TEST(OVLMediaRendererJudgement, TestHostStopsPlaybackTenSecondsAfterItStarts) {
    for (const bool testHost : {false, true}) {
        SCOPED_TRACE(testHost ? "test host" : "application");
        RendererHarness h;
        h.testHost = testHost;
        auto renderer = h.makeRenderer();
        h.controller->setAutoAnswer(true);
        renderer->addPlaybackTask(RendererHarness::item("http://h/a.mp4"), 1, nullptr);
        h.run(9.5);
        EXPECT_EQ(countOf(h.controller->requests(), "Stop"), 0u);
        h.run(1.0);
        // The test host stops playback between 9.5 s and 10.5 s after the task was queued; the
        // application never does.
        EXPECT_EQ(countOf(h.controller->requests(), "Stop"), testHost ? 1u : 0u);
    }
}

}  // namespace
