/*
 * Tests how LGTVWSDevice runs a session with the receiver app. The fixture builds a device whose
 * TV websocket is never serviced, hands it a hello carrying the TV's OS version, and keeps every
 * text the fake app server is asked to send. Each test plays the app through processMessage and
 * fires timers by advancing the manual run loop. It then checks the instructions sent, the
 * playback state, the progress statuses and the log. The latency tests reuse the same fixture to
 * reach the delay, floor and skip-advice arithmetic.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "fakes/FakeReceiverAppServer.h"
#include "fakes/LogCapture.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The receiver app's side through the websocket server, and the TV link held open but idle:
// the control requests the device sends to the TV show in the log.
class LGSessionTest : public ::testing::Test {
protected:
    // Each call replaces both device and tvSocket but leaves sent, progress and noDataReports
    // alone, so table-driven tests reset those themselves between cases. A relay device is only
    // built: it is not started or connected.
    std::shared_ptr<LGTVWSDevice> makeDevice(double osVersion, bool relay = false) {
        LGTVWSDevice::Services s;
        s.mainLoop = &loop;
        s.receiverAppID = "vuzoviz001";
        // The socket is kept in tvSocket so that makeDevice can feed it back to webSocketDidOpen.
        // start() must have called this factory before tvSocket is dereferenced below.
        s.makeSocket = [this](const std::string& host, uint16_t port, const std::optional<std::string>&,
                              std::weak_ptr<LGSRWebSocketDelegate> delegate) {
            LGSRWebSocket::Config c;
            c.io = &idle;  // never run: nothing leaves the machine
            c.delegateLoop = &loop;
            c.host = host;
            c.port = port;
            tvSocket = LGSRWebSocket::create(c, std::move(delegate));
            return tvSocket;
        };
        // The fake's result is used as the send result, so setting appConnected to false makes
        // every send to the app fail. Every send must target the address given in the device
        // dictionary.
        appServer->onSend = [this](const std::string& host, const std::string& text) {
            EXPECT_EQ(host, "192.168.1.50");
            sent.push_back(text);
            return appServer->appConnected;
        };
        // Held weakly, so the device does not keep the fake server alive; once the fixture's
        // pointer is gone the lookup yields null.
        s.appServer = [weak = std::weak_ptr(appServer)] { return weak.lock(); };
        s.httpServerURL = [] { return std::string("http://192.168.1.20:8080/"); };
        s.liveStreamToken = [] { return std::string("t0k"); };
        s.appInformation = [] { return platform::ValueDictionary{{"deviceType", "desktop"}}; };
        s.postProgress = [this](const std::shared_ptr<LGTVWSDevice>&, const platform::ValueDictionary& info) {
            // A progress post without a status is recorded as an empty string, so it still shows
            // up in the count.
            progress.push_back(info.find("status") ? info["status"].stringValue() : "");
        };
        s.noDataRestartMirroring = [this](const std::shared_ptr<LGTVWSDevice>&) { ++noDataReports; };
        // "ZUZ" set to "true" makes the relay variant, which the tests then drive without the TV
        // handshake.
        platform::ValueDictionary d{{"serviceId", "webOS TV"}, {"address", "192.168.1.50"}, {"UUID", "tv-1"},
                                    {"ZUZ", relay ? "true" : "false"}};
        device = LGTVWSDevice::initWithDictionary(d, s);
        // For a local TV this opens the socket, delivers the hello with the version, and sets the
        // connection, installation and launch flags, so playback calls go straight to the app.
        if (!relay) {
            device->start();
            device->webSocketDidOpen(*tvSocket);
            device->webSocketDidReceiveMessage(
                *tvSocket, json{{"type", "hello"}, {"payload", {{"deviceOSReleaseVersion", osVersion}}}}.dump());
            device->setTVConnectionState(true);
            device->setTVInstallationState(true);
            device->setTVLaunchState(true);
        }
        return device;
    }

    void fromApp(platform::ValueDictionary message) { device->processMessage(message); }

    // Parses with exceptions off: plain texts such as "heartbeat" become discarded values, which
    // the is_object check skips.
    std::vector<json> instructions(const std::string& which) const {
        std::vector<json> found;
        for (const auto& text : sent) {
            auto j = json::parse(text, nullptr, false);
            if (j.is_object() && j.value("instruction", "") == which) found.push_back(j);
        }
        return found;
    }
    // Heartbeats are sent as the bare text "heartbeat", not as JSON instructions.
    size_t heartbeats() const { return std::count(sent.begin(), sent.end(), "heartbeat"); }

    platform::ManualRunLoop loop;
    boost::asio::io_context idle;
    std::shared_ptr<LGSRWebSocket> tvSocket;
    std::shared_ptr<LGTVWSDevice> device;
    std::vector<std::string> sent;
    std::vector<std::string> progress;
    std::shared_ptr<fakes::FakeReceiverAppServer> appServer = std::make_shared<fakes::FakeReceiverAppServer>();
    int noDataReports = 0;
};

TEST_F(LGSessionTest, LoadPicksRouteAndTypeByURLAndTVVersion) {
    struct Case {
        double version;
        std::optional<std::string> url;
        std::string loadURL, type;
    } cases[] = {
        {3.49, "mirror://screen", "mirror://screen", "TS"},
        {4.0, "mirror://screen", "http://192.168.1.20:8080/spiegel?token=t0k", "video/mp4"},
        {4.0, std::nullopt, "http://192.168.1.20:8080/spiegel?token=t0k", "video/mp4"},
        {4.0, "http://192.168.1.20:8080/movie.mp4", "http://192.168.1.20:8080/movie.mp4", "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.value_or("nil") + " " + std::to_string(c.version));
        // sent outlives makeDevice, so each case clears it; otherwise the earlier cases' LOADs
        // would be counted too.
        sent.clear();
        makeDevice(c.version);
        device->playMediaOnReceiverApp(c.url, "video/mp4");
        ASSERT_EQ(instructions("LOAD").size(), 1u);
        EXPECT_EQ(instructions("LOAD")[0]["url"], c.loadURL);
        EXPECT_EQ(instructions("LOAD")[0]["type"], c.type);
        ASSERT_EQ(instructions("UPDATE").size(), 1u);  // app information before the LOAD
        EXPECT_EQ(instructions("UPDATE")[0]["deviceType"], "desktop");
        // Finds each instruction by its re-serialized text, so this only passes if the device's
        // text equals json's dump of it and the UPDATE comes first in sent.
        EXPECT_LT(std::find(sent.begin(), sent.end(), instructions("UPDATE")[0].dump()) - sent.begin(),
                  std::find(sent.begin(), sent.end(), instructions("LOAD")[0].dump()) - sent.begin());
    }
}

// One LOAD goes out at init and another every 4 s: 1 + 2 = 3 after 8 s. The first ready sends the
// single PLAY and stops the repeats, and the duplicate ready adds nothing over the next 12 s.
TEST_F(LGSessionTest, InitStartsTheLoadWhichRepeatsUntilReadyThenOnePlay) {
    makeDevice(4.0);
    device->setMediaPlayUrl("mirror://screen");
    fromApp({{"status", "none"}, {"msg", "init"}});
    EXPECT_EQ(instructions("LOAD").size(), 1u);
    loop.advance(4s);
    loop.advance(4s);
    EXPECT_EQ(instructions("LOAD").size(), 3u);
    fromApp({{"status", "ready"}});
    fromApp({{"status", "ready"}});
    loop.advance(12s);
    EXPECT_EQ(instructions("LOAD").size(), 3u);
    EXPECT_EQ(instructions("PLAY").size(), 1u);
    EXPECT_EQ(device->playbackState(), ReceiverPlaybackState::Ready);
}

TEST_F(LGSessionTest, AnUnansweredLoadGivesUpWithAFailureReport) {
    makeDevice(4.0);
    device->playMediaOnReceiverApp("mirror://screen", std::nullopt);
    // Over 120 s of silence the retries stop after a bounded number, the test allows 10 to 16, and
    // end in Error with exactly one "error" progress.
    loop.advance(120s);
    const auto loads = instructions("LOAD").size();
    EXPECT_GE(loads, 10u);
    EXPECT_LE(loads, 16u);
    EXPECT_EQ(device->playbackState(), ReceiverPlaybackState::Error);
    EXPECT_EQ(progress, std::vector<std::string>{"error"});
}

// Only the 4.0 mirroring case without "Got initial segment" reports once. A file URL or a 3.0 TV
// never starts the watch, and 30 s is long enough for it to expire.
TEST_F(LGSessionTest, TheNoDataWatchFiresOnceOnlyForACMAFMirroringStreamWithoutFirstSegment) {
    struct Case {
        double version;
        std::string url;
        bool segment;
        int reports;
    } cases[] = {
        {4.0, "mirror://screen", false, 1},
        {4.0, "mirror://screen", true, 0},
        {4.0, "http://192.168.1.20:8080/movie.mp4", false, 0},
        {3.0, "mirror://screen", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + std::to_string(c.version));
        noDataReports = 0;
        makeDevice(c.version);
        device->playMediaOnReceiverApp(c.url, std::nullopt);
        fromApp({{"status", "ready"}});
        if (c.segment) fromApp({{"msg", "Got initial segment"}});
        loop.advance(30s);
        EXPECT_EQ(noDataReports, c.reports);
    }
    // A stop before the watch ends cancels it.
    noDataReports = 0;
    makeDevice(4.0);
    device->playMediaOnReceiverApp("mirror://screen", std::nullopt);
    fromApp({{"status", "ready"}});
    device->stopMedia();
    loop.advance(30s);
    EXPECT_EQ(noDataReports, 0);
    // sent is not cleared in this test, so this count covers every earlier case as well; none of
    // them stopped.
    EXPECT_EQ(instructions("STOP").size(), 1u);
}

TEST_F(LGSessionTest, TheHeartbeatDiesAfterTheLimitOfTheTVsVersion) {
    struct Case {
        double version;
        std::chrono::seconds alive, dead;
    } cases[] = {{3.0, 21s, 22s}, {4.0, 7s, 8s}, {0, 7s, 8s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        makeDevice(c.version);
        fromApp({{"status", "playing"}});
        loop.advance(c.alive);
        EXPECT_TRUE(device->isAlive());
        loop.advance(c.dead - c.alive);
        EXPECT_FALSE(device->isAlive());
    }
}

// The app announces init twice and the heartbeat restarts rather than doubling: one per second, 5
// in 5 s.
TEST_F(LGSessionTest, OneHeartbeatPerDeviceAndALostAppIsStoppedAndClosedOnce) {
    makeDevice(4.0);
    fromApp({{"status", "none"}, {"msg", "init"}});
    fromApp({{"status", "none"}, {"msg", "init"}});  // the app came back: restarted, not doubled
    fromApp({{"status", "ready"}});
    fromApp({{"status", "playing"}});
    const auto before = heartbeats();
    loop.advance(5s);
    EXPECT_EQ(heartbeats() - before, 5u);

    fakes::LogCapture log;
    progress.clear();
    // Once the limit passes, the app is taken as lost: the device stops once, posts "stopped"
    // once, closes the app once and sends no more heartbeats.
    loop.advance(10s);  // silence past the 8 s limit
    EXPECT_EQ(device->playbackState(), ReceiverPlaybackState::Stopped);
    EXPECT_EQ(progress, std::vector<std::string>{"stopped"});
    EXPECT_EQ(log.count("closeAppWithCompletion\n"), 1u);
    const auto stoppedAt = heartbeats();
    loop.advance(10s);
    EXPECT_EQ(heartbeats(), stoppedAt);
}

// A repeated "stopped" closes the app only once. A sendHeartBeat request gets exactly one
// "heartbeat" reply even after playback has stopped.
TEST_F(LGSessionTest, StoppedClosesTheAppOnceAndHeartbeatRequestsAreAlwaysAnswered) {
    makeDevice(4.0);
    fakes::LogCapture log;
    fromApp({{"status", "playing"}, {"sessionId", "s-1"}});
    EXPECT_EQ(device->sessionId(), "s-1");
    fromApp({{"status", "stopped"}});
    fromApp({{"status", "stopped"}});
    EXPECT_EQ(log.count("closeAppWithCompletion\n"), 1u);

    sent.clear();
    fromApp({{"msg", "sendHeartBeat"}});
    EXPECT_EQ(sent, std::vector<std::string>{"heartbeat"});
}

// socketServerReady resends the websocket detail only while a session is past ready. After
// stopMedia it stays quiet, even with the launch flag set again.
TEST_F(LGSessionTest, ARestartedServerIsAnnouncedOnlyToAnAppThatIsPlaying) {
    makeDevice(4.0);
    fakes::LogCapture log;
    device->socketServerReady();
    EXPECT_EQ(log.count("sendWebSocketDetailViaAppLaunch"), 0u);
    device->playMediaOnReceiverApp("mirror://screen", std::nullopt);
    fromApp({{"status", "ready"}});
    device->socketServerReady();
    EXPECT_EQ(log.count("sendWebSocketDetailViaAppLaunch"), 1u);
    device->stopMedia();
    device->setTVLaunchState(true);
    device->socketServerReady();
    EXPECT_EQ(log.count("sendWebSocketDetailViaAppLaunch"), 1u);
}

// loadMedia sends the lowercase "load", never "LOAD". A mirror websocket URL becomes the spiegel
// route, and with no URL nothing is sent.
TEST_F(LGSessionTest, LowerCaseLoadSendsAMirroringURLAsOurSpiegelRoute) {
    struct Case {
        std::optional<std::string> url;
        std::optional<std::string> sentURL;  // nothing sent
    } cases[] = {
        {"http://192.168.1.20:8080/mirror/ws/1", "http://192.168.1.20:8080/spiegel?token=t0k"},
        {"http://192.168.1.20:8080/movie.mp4", "http://192.168.1.20:8080/movie.mp4"},
        {std::nullopt, std::nullopt},
    };
    makeDevice(4.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.value_or("nil"));
        sent.clear();
        device->loadMedia(c.url);
        if (!c.sentURL) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(instructions("load").size(), 1u);
        EXPECT_EQ(instructions("load")[0]["url"], *c.sentURL);
        EXPECT_TRUE(instructions("LOAD").empty());
    }
    // Neither resume nor a position request reaches the app.
    sent.clear();
    device->resumeMedia();
    device->getPosition();
    EXPECT_TRUE(sent.empty());
}

// While the device waits for a new websocket detail, the heartbeat timeout is suspended: 30 s of
// silence leaves it Playing with no progress. After socketServerReady a single sendHeartBeat finds
// the silence past the limit and stops.
TEST_F(LGSessionTest, AFailedServerMakesTheHeartbeatWaitForTheNewAddressInsteadOfStopping) {
    makeDevice(4.0);
    fromApp({{"status", "none"}, {"msg", "init"}});
    fromApp({{"status", "ready"}});
    fromApp({{"status", "playing"}});
    fakes::LogCapture log;
    device->handleWebsocketServerFail("accept failed");
    EXPECT_NE(log.text().find(R"("params":{"action":"wait","wsServer":"fail"})"), std::string::npos) << log.text();
    EXPECT_TRUE(device->waitsForNewWebSocketDetail());

    progress.clear();
    loop.advance(30s);  // the app is silent while it waits
    EXPECT_EQ(device->playbackState(), ReceiverPlaybackState::Playing);
    EXPECT_TRUE(progress.empty());
    EXPECT_GE(log.count("wait for sending new ws detail"), 1u);

    // The server is back: the next silence is a lost app again.
    device->socketServerReady();
    EXPECT_FALSE(device->waitsForNewWebSocketDetail());
    device->sendHeartBeat();
    EXPECT_EQ(device->playbackState(), ReceiverPlaybackState::Stopped);
    EXPECT_EQ(progress, std::vector<std::string>{"stopped"});
}

// pauseMedia sends PAUSE unless the app last reported paused, in which case it sends PLAY.
TEST_F(LGSessionTest, PauseTogglesWithTheReportedState) {
    makeDevice(4.0);
    device->pauseMedia();
    fromApp({{"status", "paused"}});
    device->pauseMedia();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json::parse(sent[0])["instruction"], "PAUSE");
    EXPECT_EQ(json::parse(sent[1])["instruction"], "PLAY");
}

// With sends failing, playMedia returns and retries on the loop. Within 500 ms of the app
// connecting, one LOAD goes out. When the app never connects, the attempt ends in a single "error"
// within 30 s and leaves no timers pending.
TEST_F(LGSessionTest, ARelayTVWaitsForItsAppInsteadOfRecursingAndFailsAfterABound) {
    makeDevice(0, true);
    appServer->appConnected = false;
    device->playMedia("mirror://screen", std::nullopt);  // returned: no unbounded recursion
    loop.advance(10s);
    EXPECT_TRUE(progress.empty());
    appServer->appConnected = true;
    loop.advance(500ms);
    EXPECT_EQ(instructions("LOAD").size(), 1u);
    device->stopMedia();

    appServer->appConnected = false;
    device->playMedia("mirror://screen", std::nullopt);
    loop.advance(30s);
    EXPECT_EQ(progress, std::vector<std::string>{"error"});
    EXPECT_EQ(loop.pendingCount(), 0u);
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// playing() brings a fresh device to the playing state after ready; version picks the TV version
// for the next call.
class LGLatencyTest : public LGSessionTest {
protected:
    void playing() {
        makeDevice(version);
        device->playMediaOnReceiverApp("mirror://screen", std::nullopt);
        fromApp({{"status", "ready"}});
        fromApp({{"status", "playing"}});
    }
    // Reads the manual loop's clock, the same clock that drives the device's timers.
    int64_t now() { return int64_t(loop.clock().nowNanos()); }

    double version = 4.0;
};

// A stall within 2 s of PLAY is not counted. Each counted stall adds 0.5 s to the delay, starting
// from 2 s. The floor becomes the old floor averaged with twice the delay, plus a sixth of a
// second.
TEST_F(LGLatencyTest, StallsRaiseDelayAndFloorOnlyWhenCountedAndTheFloorIsCapped) {
    playing();
    loop.advance(1s);
    fromApp({{"status", "buffering"}});  // within 2 s of PLAY: not counted
    EXPECT_EQ(device->latency().acceptableDelay, 2'000'000'000);
    fromApp({{"status", "playing"}});

    struct Step {
        int64_t floor, delay;
    } steps[] = {
        {1'166'666'666, 2'500'000'000},  // first stall: old floor plus a sixth of a second
        {2'222'222'221, 3'000'000'000},  // (1.1666 + 2 * 2.5) / 3 + 1/6
    };
    for (const auto& s : steps) {
        loop.advance(3s);
        fromApp({{"status", "buffering"}});
        // A second "buffering" without a "playing" in between is the same stall and changes
        // neither value.
        fromApp({{"status", "buffering"}});  // the same stall
        EXPECT_EQ(device->latency().minAcceptableDelay, s.floor);
        EXPECT_EQ(device->latency().acceptableDelay, s.delay);
        fromApp({{"status", "playing"}});
    }
    // 22 counted stalls give a delay of 2 + 22 × 0.5 = 13 s, while the floor stops at its 6 s cap.
    for (int i = 0; i < 20; ++i) {
        loop.advance(3s);
        fromApp({{"status", "buffering"}});
        fromApp({{"status", "playing"}});
    }
    EXPECT_EQ(device->latency().minAcceptableDelay, 6'000'000'000);
    EXPECT_EQ(device->latency().acceptableDelay, 13'000'000'000);
    EXPECT_EQ(device->latency().totalBufferCount, 22);

    // A new PLAY starts counting again.
    device->playMediaOnReceiverApp("mirror://screen", std::nullopt);
    fromApp({{"status", "ready"}});
    EXPECT_EQ(device->latency().totalBufferCount, 0);
}

// Relaxation needs both more than 9 s since the stall and at least 5 s since the last change. Each
// step moves the delay a quarter of the way to the floor: 2.5 − (2.5 − 1.1667) / 4 ≈ 2.1667 s.
TEST_F(LGLatencyTest, TheDelayRelaxesTowardTheFloorOnlyLongAfterStallsAndChanges) {
    playing();
    loop.advance(3s);
    fromApp({{"status", "buffering"}});
    fromApp({{"status", "playing"}});
    const auto afterStall = device->latency();  // 2.5 s over a floor of 1.1666 s
    loop.advance(9s);
    fromApp({{"status", "playing"}, {"position", 5.0}});
    EXPECT_EQ(device->latency().acceptableDelay, afterStall.acceptableDelay);
    loop.advance(2s);
    fromApp({{"status", "playing"}, {"position", 7.0}});
    EXPECT_EQ(device->latency().acceptableDelay, 2'500'000'000 - (2'500'000'000 - 1'166'666'666) / 4);
    const auto relaxed = device->latency().acceptableDelay;
    loop.advance(4s);
    fromApp({{"status", "playing"}, {"position", 11.0}});
    EXPECT_EQ(device->latency().acceptableDelay, relaxed);  // within 5 s of the last change
}

// Skipping is advised only when the lag exceeds the margin and enough is buffered. It is capped at
// 0.25 s: a 3 s lag with the default 2 s margin gives 1 s, capped to 250 ms, while a 2.9 s margin
// leaves 3.0 − 2.9 = 0.1 s.
TEST_F(LGLatencyTest, SkipAdviceFollowsBufferDelayMarginAndVersion) {
    struct Case {
        const char* name;
        double version;
        double margin;        // seconds; NAN: leave the default of 2 s
        double bufferAhead;   // seconds buffered past the position; < 0: no report
        int64_t lagNanos;     // how far the report lags the produced stream time
        uint64_t advice;
    } cases[] = {
        {"catching up is capped to a quarter second", 4.0, NAN, 4.0, 3'000'000'000, 250'000'000},
        {"the buffer must keep a key-frame span and a second", 4.0, NAN, 2.9, 3'000'000'000, 0},
        {"not late enough", 4.0, NAN, 4.0, 1'500'000'000, 0},
        {"no report yet", 4.0, NAN, -1, 3'000'000'000, 0},
        {"webOS 3.49 never skips", 3.49, NAN, 4.0, 3'000'000'000, 0},
        {"a negative margin switches skipping off", 4.0, -1.0, 4.0, 3'000'000'000, 0},
        {"the stream ran ahead of the report: no lag, no wrap", 4.0, 0.0, 4.0, -3'000'000'000, 0},
        {"a smaller margin lets more through, still capped", 4.0, 2.9, 4.0, 3'000'000'000, 100'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        version = c.version;
        playing();
        // The 60 s keeps start positive before its cast to unsigned: roughly 60 − 50 − 3 − 2 = 5 s
        // in the tightest case.
        loop.advance(60s);
        const double position = 50.0;
        const int64_t reportedAt = now();
        if (c.bufferAhead >= 0) fromApp({{"status", "playing"}, {"position", position}, {"buffer", position + c.bufferAhead}});
        if (!std::isnan(c.margin)) device->setPlaybackAccelerationMarginSec(c.margin);
        // Subtracting 2 s here matches the 2'000'000'000 passed next, so the only gap between
        // produced time and the report is lagNanos. A negative lag must give zero advice rather
        // than a wrapped value.
        const uint64_t start = uint64_t(reportedAt - int64_t(position * 1e9) - c.lagNanos - 2'000'000'000);
        EXPECT_EQ(device->durationToSkipFrameInNanoSec(start, 2'000'000'000, 30, 60), c.advice);
    }
}

// A margin of m sets the delay to m and the floor to m / 2: 3.0 gives 3 s and 1.5 s.
TEST_F(LGLatencyTest, TheMarginSetsDelayAndHalfOfItAsFloor) {
    makeDevice(4.0);
    device->setPlaybackAccelerationMarginSec(3.0);
    EXPECT_EQ(device->latency().acceptableDelay, 3'000'000'000);
    EXPECT_EQ(device->latency().minAcceptableDelay, 1'500'000'000);
    EXPECT_DOUBLE_EQ(device->playbackAccelerationMarginSec(), 3.0);
    // makeDevice builds a new device, so the margin set above does not carry over; a 3.0 TV starts
    // with a 4 s delay and a 0.5 s floor.
    makeDevice(3.0);  // an older TV gets more room and a lower floor
    EXPECT_EQ(device->latency().acceptableDelay, 4'000'000'000);
    EXPECT_EQ(device->latency().minAcceptableDelay, 500'000'000);
}

}  // namespace
}  // namespace orv
