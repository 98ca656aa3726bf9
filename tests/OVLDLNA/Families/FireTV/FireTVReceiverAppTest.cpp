#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "OVLDLNA/Families/FireTV/FireTVFinderImpl.h"
#include "OVLDLNA/Server/WSServer.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/JsonLinePeer.h"
#include "fakes/PeerAvailability.h"
#include "fakes/PythonPeer.h"
#include "fakes/RecordingRegistryPort.h"
#include "fakes/ReceiverAppTestSupport.h"
#include "fakes/SourceTree.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/HttpClient.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The receiver app (tests/peers/receiver-app) talking to a Fire TV device through the real
// websocket server, with the Fire TV finder doing the routing.
class FireTVReceiverAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fakes::PythonPeer::hasModule("websockets"))
            ORV_PEER_UNAVAILABLE("python3-websockets is not installed (scripts/install-deps)");
        network.start();
        run = std::make_unique<fakes::PortRun>(2);
        run->releaseFrom(0);
        WSServer::Config config;
        config.ioContext = &network.ioContext();
        config.mainLoop = &loop;
        config.minPort = run->first;
        config.maxPort = static_cast<uint16_t>(run->first + 1);
        config.wifiIPAddress = [this] { return address; };
        config.registry = &registry;
        config.center = &center;
        config.appInformation = [] { return platform::ValueDictionary{{"deviceType", "MacOS"}}; };
        config.families = [this] { return std::vector<std::shared_ptr<ReceiverFamily>>{finder}; };
        server = WSServer::create(std::move(config));
        FireTVFinderImpl::Services s;
        s.device.http = std::make_shared<platform::CurlHttpClient>();
        s.device.center = &center;
        s.device.loop = &loop;
        s.device.server = [this] { return server; };
        s.device.dialAppName = "tv.orvano.mirror";
        s.device.registry = &registry;
        finder = FireTVFinderImpl::create(s);
    }
    void TearDown() override {
        app.reset();
        server.reset();
        network.stop();
        loop.runUntilIdle();
    }
    // The app's renderer, found on `host`, becomes the Fire TV device.
    std::shared_ptr<FireTVDevice> fireTV(const std::string& uuid, const std::string& host) {
        auto r = std::make_shared<OVLRendererDevice>();
        r->setUuid(uuid);
        r->setFriendlyName("Den " + uuid);
        r->setModelName(std::string("Orvanelle FireTV DLNA DMR"));
        r->setLocation("http://" + host + ":49152/dmr.xml");
        auto device = std::dynamic_pointer_cast<FireTVDevice>(finder->FindNativePlayerOnDevice(r));
        device->setIsActiveFireTVDevice(false);
        return device;
    }
    // A Fire TV found by DIAL on 127.0.0.1, its DIAL server the peer of tests/peers/firetv.
    std::shared_ptr<FireTVDevice> dialFireTV() {
        std::string why;
        dial = fakes::JsonLinePeer::start(
            {"python3", (fakes::sourceRoot() / "tests/peers/firetv/dial_peer.py").string(), "127.0.0.1"}, &why);
        if (!dial) {
            ADD_FAILURE() << why;
            return nullptr;
        }
        dialPort = dial->ready()["port"].get<int>();
        return dialFireTVAgain();
    }
    // The same DIAL record, as the DIAL search reports the TV again.
    std::shared_ptr<FireTVDevice> dialFireTVAgain() {
        auto record = std::make_shared<OVLRendererDevice>();
        record->setUuid(std::string("dial-den"));
        record->setFriendlyName(std::string("Den"));
        record->setLocation(fmt::format("http://127.0.0.1:{}/dd.xml", dialPort));
        record->setApplicationURL(fmt::format("http://127.0.0.1:{}/apps/", dialPort));
        finder->addFireTVDialDevice(record);
        return finder->deviceWithFriendlyName("Den");
    }
    size_t dialPosts() const {
        size_t n = 0;
        for (const auto& e : dial->eventsNamed("request")) n += e["method"] == "POST";
        return n;
    }
    // The readiness wait moves on the loop's clock, one tick at a time, while the peers
    // answer in real time; a handful of ticks per answer, far from the wait's end.
    template <class F>
    bool tickUntil(F done, int ticks = 200) {
        for (int i = 0; i < ticks; ++i) {
            loop.advance(FireTVDevice::kReadinessTick);
            if (fakes::pumpUntil(loop, done, std::chrono::milliseconds(100))) return true;
        }
        return false;
    }
    // The app says it is connected, from the TV.
    bool sayConnected() {
        const json envelope = {{"host", "127.0.0.1"}, {"message", {{"msg", "connected"}}}};
        return app->command({{"cmd", "send"}, {"text", envelope.dump()}}) && barrier();
    }
    bool startServer() {
        address = "127.0.0.1";
        server->_updateServerURLWithIPAddress(address);
        return fakes::pumpUntil(loop, [&] { return server->started(); });
    }
    bool connect(const std::string& bind) {
        std::string error;
        app = fakes::PythonPeer::start("receiver-app/app.py", {}, &error);
        if (!app) {
            ADD_FAILURE() << error;
            return false;
        }
        return app->command({{"cmd", "connect"}, {"url", server->serverURL()}, {"bind", bind}});
    }
    bool barrier() { return fakes::routedSoFar(*app, loop); }

    platform::AsioRunLoop network{"firetv-ws-network"};
    platform::ManualRunLoop loop;
    platform::NotificationCenter center;
    std::unique_ptr<fakes::PortRun> run;
    // None until a test starts the server, so that nothing starts it behind the test's back.
    std::optional<std::string> address;
    // Its current device is the one the test sets.
    fakes::RecordingRegistryPort registry;
    std::shared_ptr<WSServer> server;
    std::shared_ptr<FireTVFinderImpl> finder;
    std::unique_ptr<fakes::PythonPeer> app;
    std::unique_ptr<fakes::JsonLinePeer> dial;
    int dialPort = 0;
};

TEST_F(FireTVReceiverAppTest, ConnectedRegistersTheDeviceOnlyFromItsOwnTV) {
    auto device = fireTV("dmr-1", "127.0.0.1");
    ASSERT_TRUE(startServer());
    struct Case {
        const char* name;
        const char* bind;
        json envelope;
        bool registered;
    };
    const Case cases[] = {
        {"by host, other machine", "127.0.0.2", {{"host", "127.0.0.1"}, {"message", {{"msg", "connected"}}}}, false},
        {"by uuid, other machine", "127.0.0.2", {{"uuid", "dmr-1"}, {"message", {{"msg", "connected"}}}}, false},
        {"other word", "127.0.0.1", {{"host", "127.0.0.1"}, {"message", {{"msg", "init"}}}}, false},
        {"unknown uuid and host", "127.0.0.1", {{"uuid", "x"}, {"host", "10.9.9.9"}, {"message", {{"msg", "connected"}}}}, false},
        {"by host", "127.0.0.1", {{"host", "127.0.0.1"}, {"message", {{"msg", "connected"}}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(connect(c.bind));
        ASSERT_TRUE(app->command({{"cmd", "send"}, {"text", c.envelope.dump()}}));
        ASSERT_TRUE(barrier());
        EXPECT_EQ(device->isActive(), c.registered);
        EXPECT_EQ(registry.added.size(), c.registered ? 1u : 0u);
        app.reset();
    }
    ASSERT_EQ(registry.added.size(), 1u);
    EXPECT_EQ(registry.added[0], device);
}

TEST_F(FireTVReceiverAppTest, PlayWaitsForTheServerThenReachesTheApp) {
    // No address yet: the server does not start.
    auto device = fireTV("dmr-1", "127.0.0.1");
    const std::string uri = "http://127.0.0.1:8080/stream/live.ts";
    finder->playMedia(uri, std::string("video/mp2t"), device);
    loop.advance(FireTVDevice::kServerRetryDelay);  // retried, still nothing to send on

    ASSERT_TRUE(startServer());
    ASSERT_TRUE(connect("127.0.0.1"));
    ASSERT_TRUE(barrier());
    // The device retries on the loop until the server and the app's connection are known here;
    // both arrive from the network thread, so keep the loop moving while waiting.
    std::optional<json> got;
    ASSERT_TRUE(fakes::waitUntil([&] {
        loop.advance(FireTVDevice::kServerRetryDelay);
        got = app->waitForText([](const std::string& t) { return t.find("PLAY") != std::string::npos; },
                               std::chrono::milliseconds(100));
        return got.has_value();
    }));
    EXPECT_EQ(json::parse((*got)["text"].get<std::string>()), (json{{"command", "PLAY"}, {"uri", uri}}));

    // A device the finder does not know gets nothing.
    auto stranger = std::make_shared<OVLRendererDevice>();
    stranger->setUuid(std::string("nobody"));
    finder->playMedia(uri, std::nullopt, stranger);
    ASSERT_TRUE(barrier());
}

TEST_F(FireTVReceiverAppTest, AnUnaddressedMessageGetsTheCurrentFireTVItsAppInformation) {
    auto device = fireTV("dmr-1", "127.0.0.1");
    registry.current = device;
    ASSERT_TRUE(startServer());
    // Another machine asking gets nothing; the TV's own app gets the update.
    for (const char* bind : {"127.0.0.2", "127.0.0.1"}) {
        SCOPED_TRACE(bind);
        ASSERT_TRUE(connect(bind));
        ASSERT_TRUE(app->command({{"cmd", "send"}, {"text", "{\"message\":{}}"}}));
        ASSERT_TRUE(barrier());
        // The update may come before the barrier's answer.
        const auto isUpdate = [](const json& e) {
            return e.value("event", "") == "recv" && e.value("text", "").find("UPDATE") != std::string::npos;
        };
        fakes::pumpUntil(loop, [&] { return app->latest(isUpdate).has_value(); },
                         std::string(bind) == "127.0.0.1" ? std::chrono::milliseconds(fakes::kPatience) : std::chrono::milliseconds(300));
        const auto update = app->latest(isUpdate);
        if (std::string(bind) == "127.0.0.1") {
            ASSERT_TRUE(update);
            EXPECT_EQ(json::parse((*update)["text"].get<std::string>()),
                      (json{{"deviceType", "MacOS"}, {"instruction", "UPDATE"}}));
        } else {
            EXPECT_FALSE(update);
        }
        app.reset();
    }
}

TEST_F(FireTVReceiverAppTest, TheAppIsToldWhereOurServerIsOnceItRuns) {
    std::string why;
    auto lookup = fakes::PythonPeer::start("samsung-tv/rest.py", {"--address", "127.0.0.1"}, &why);
    ASSERT_TRUE(lookup) << why;
    const int lookupPort = lookup->seen.back().value("port", 0);
    ASSERT_TRUE(lookup->command(
        {{"cmd", "answer"}, {"method", "GET"}, {"path", "/write"}, {"status", 200}, {"body", "OK"}}));
    auto make = [&](std::optional<std::string> location) {
        OVLRendererDevice dial;
        dial.setUuid("dial-" + location.value_or("none"));
        dial.setFriendlyName(dial.uuid());
        dial.setLocation(std::move(location));
        dial.setApplicationURL(std::string("http://127.0.0.1:9/apps/"));
        FireTVDevice::Environment env;
        env.center = &center;
        env.http = std::make_shared<platform::CurlHttpClient>();
        env.loop = &loop;
        env.server = [this] { return server; };
        env.dialAppName = "tv.orvano.mirror";
        env.senderDirectoryURL = fmt::format("http://127.0.0.1:{}", lookupPort);
        return FireTVDevice::initFireTVDialDevice(dial, {}, env);
    };
    auto writes = [&] {
        lookup->drain();
        std::vector<json> out;
        for (const auto& e : lookup->seen)
            if (e.value("event", "") == "request" && e.value("path", "") == "/write") out.push_back(e["query"]);
        return out;
    };
    auto onTV = make("http://127.0.0.1:60000/dd.xml");
    auto other = make("http://127.0.0.3:60000/dd.xml");
    auto fling = make(std::nullopt);

    // Before the server runs nothing can be told; once it starts, only the current device's
    // app is.
    registry.current = onTV;
    EXPECT_TRUE(onTV->startWSServer());
    EXPECT_TRUE(other->startWSServer());
    loop.runUntilIdle();
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return !writes().empty(); }));
    const json expected = {{"uuid", "127.0.0.1_"}, {"ip", "127.0.0.1"}, {"port", std::to_string(server->port())}};
    EXPECT_EQ(writes().front(), expected);

    // With the server running, publishing is at once; a device without an address has
    // nothing to publish under.
    fling->startWSServer();
    other->startWSServer();
    ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return writes().size() >= 2; }));
    loop.runUntilIdle();
    const auto all = writes();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["uuid"], "127.0.0.3_");
}

// The launched app looks our server up in the directory as it starts: the launch reaches the
// TV only once the directory has answered our write, whatever it answered.
TEST_F(FireTVReceiverAppTest, ALaunchStartsTheAppOnlyOnceTheDirectoryHasAnswered) {
    ASSERT_TRUE(startServer());
    auto http = std::make_shared<fakes::FakeHttpClient>();
    OVLRendererDevice record;
    record.setUuid(std::string("dial-den"));
    record.setFriendlyName(std::string("Den"));
    record.setLocation(std::string("http://127.0.0.1:60000/dd.xml"));
    record.setApplicationURL(std::string("http://127.0.0.1:60000/apps/"));
    FireTVDevice::Environment env;
    env.center = &center;
    env.http = http;
    env.loop = &loop;
    env.server = [this] { return server; };
    env.dialAppName = "tv.orvano.mirror";
    env.senderDirectoryURL = "http://127.0.0.1:9/";
    auto tv = FireTVDevice::initFireTVDialDevice(record, {}, env);
    struct Case {
        const char* name;
        int status;  // 0: no answer at all
        const char* body;
    };
    const Case cases[] = {{"written", 200, "OK"}, {"refused", 500, ""}, {"unreachable", 0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t first = http->requestCount();
        std::optional<bool> launched;
        tv->launchNativePlayerIfRequired([&](bool ok) { launched = ok; });
        loop.runUntilIdle();
        ASSERT_EQ(http->requestCount(), first + 1) << "the TV was asked before the directory answered";
        EXPECT_NE(http->request(first).url.find("/write?"), std::string::npos) << http->request(first).url;
        if (c.status) {
            http->respond(first, c.status, c.body);
        } else {
            http->fail(first, "connection refused");
        }
        loop.runUntilIdle();
        ASSERT_EQ(http->requestCount(), first + 2);
        EXPECT_EQ(http->request(first + 1).method, "GET");
        EXPECT_EQ(http->request(first + 1).url, "http://127.0.0.1:60000/apps/tv.orvano.mirror");
        // The app is not there: the launch ends.
        http->respond(first + 1, 404, "Error 404");
        loop.runUntilIdle();
        EXPECT_EQ(launched, false);
    }
}

// The app's playback reports reach the facade as every receiver app's do, so that the engine
// sees the TV playing.
TEST_F(FireTVReceiverAppTest, TheAppsPlaybackReportsArePosted) {
    auto device = fireTV("dmr-1", "127.0.0.1");
    std::vector<platform::ValueDictionary> reports;
    auto token = center.addObserver("OVLWSMediaPlaybackProgressNotificationForDeviceAndMedia", nullptr,
                                    [&](const platform::Notification& n) {
                                        EXPECT_EQ(n.object.get(), static_cast<const void*>(device.get()));
                                        reports.push_back(n.userInfo);
                                    });
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(connect("127.0.0.1"));
    for (const json& message : {json{{"status", "buffering"}, {"position", 0}},
                                json{{"msg", "connected"}},
                                json{{"status", "playing"}, {"position", 2.5}}}) {
        ASSERT_TRUE(app->command({{"cmd", "send"}, {"text", json{{"host", "127.0.0.1"}, {"message", message}}.dump()}}));
    }
    ASSERT_TRUE(barrier());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["status"].stringValue(), "buffering");
    EXPECT_EQ(reports[1]["status"].stringValue(), "playing");
    EXPECT_EQ(reports[1]["position"].doubleValue(), 2.5);
}

// Two sessions in a row on a Fire TV known from DIAL only, the user closing the app between
// them: each launch waits until the started app has connected again, and the PLAY asked for
// before that reaches the app once it has.
TEST_F(FireTVReceiverAppTest, EachSessionWaitsForTheAppToConnectAgain) {
    ASSERT_TRUE(startServer());
    auto tv = dialFireTV();
    ASSERT_TRUE(tv);
    ASSERT_TRUE(dial->command({{"cmd", "set"}, {"state", "stopped"}, {"afterLaunch", "running"}}));
    const std::string uri = "http://127.0.0.1:8080/mirror/1?token=t";
    for (size_t session = 1; session <= 2; ++session) {
        SCOPED_TRACE(session);
        EXPECT_EQ(tv->isNativePlayerReady(), false);
        std::optional<bool> launched;
        tv->launchNativePlayerIfRequired([&](bool ok) { launched = ok; });
        ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return dialPosts() == session; }));
        // Started but not connected: nothing counts as ready yet.
        EXPECT_FALSE(tickUntil([&] { return launched.has_value(); }, 10));
        finder->playMedia(uri, std::string("video/mp2t"), tv);
        loop.runUntilIdle();

        ASSERT_TRUE(connect("127.0.0.1"));
        ASSERT_TRUE(sayConnected());
        // The server reads the app's next text, and the device sends, only as the loop runs.
        const auto isPlay = [](const json& e) {
            return e.value("event", "") == "recv" && e.value("text", "").find("PLAY") != std::string::npos;
        };
        ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return app->latest(isPlay).has_value(); }));
        const auto play = app->latest(isPlay);
        EXPECT_EQ(json::parse((*play)["text"].get<std::string>()), (json{{"command", "PLAY"}, {"uri", uri}}));
        ASSERT_TRUE(tickUntil([&] { return launched.has_value(); }));
        EXPECT_TRUE(*launched);
        EXPECT_EQ(tv->isNativePlayerReady(), true);

        // The user closes the app.
        app.reset();
        ASSERT_TRUE(dial->command({{"cmd", "set"}, {"state", "stopped"}}));
        ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return !server->isConnectedTo("127.0.0.1"); }));
    }
}

// The app was not installed when asked; the user installs it: the device still speaks for
// the TV's address, so the launched app's messages are heard and the launch completes.
TEST_F(FireTVReceiverAppTest, AnAppInstalledAfterANotInstalledAnswerIsHeard) {
    ASSERT_TRUE(startServer());
    auto tv = dialFireTV();
    ASSERT_TRUE(tv);
    ASSERT_TRUE(dial->command({{"cmd", "set"}, {"state", "absent"}, {"afterLaunch", "running"}}));
    std::optional<bool> installed;
    tv->isNativePlayerInstalled([&](bool yes) { installed = yes; });
    ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return installed.has_value(); }));
    EXPECT_FALSE(*installed);
    EXPECT_EQ(tv->ipAddress(), "127.0.0.1");
    EXPECT_EQ(tv->alias(), "FIRETVDIAL");

    ASSERT_TRUE(dial->command({{"cmd", "set"}, {"state", "stopped"}}));
    installed.reset();
    tv->isNativePlayerInstalled([&](bool yes) { installed = yes; });
    ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return installed.has_value(); }));
    EXPECT_TRUE(*installed);
    std::optional<bool> launched;
    tv->launchNativePlayerIfRequired([&](bool ok) { launched = ok; });
    ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return dialPosts() == 1; }));
    ASSERT_TRUE(connect("127.0.0.1"));
    ASSERT_TRUE(sayConnected());
    EXPECT_TRUE(tv->isActive());
    ASSERT_TRUE(tickUntil([&] { return launched.has_value(); }));
    EXPECT_TRUE(*launched);
}

// The Fire TV goes away while its app runs, connected to our server. A Start meanwhile fails its
// DIAL check: the TV is reported unreachable (not as lacking the app) and its record dropped.
// Back, it is found again by DIAL as a new record, and the first Start plays: on the app's
// connection that stayed open, though the app never says "connected" again; or, where that
// connection closed meanwhile, after the running app is started again and reconnects.
TEST_F(FireTVReceiverAppTest, ATVBackWhileItsAppRanPlaysAtTheFirstStart) {
    ASSERT_TRUE(startServer());
    for (const bool staysConnected : {true, false}) {
        SCOPED_TRACE(staysConnected ? "app stays connected" : "app connection closed meanwhile");
        auto tv = dialFireTV();
        ASSERT_TRUE(tv);
        ASSERT_TRUE(dial->command({{"cmd", "set"}, {"state", "running"}, {"afterLaunch", "running"}}));
        ASSERT_TRUE(connect("127.0.0.1"));
        ASSERT_TRUE(sayConnected());
        ASSERT_TRUE(tv->isActive());

        ASSERT_TRUE(dial->command({{"cmd", "set"}, {"away", true}}));
        std::optional<bool> installed;
        tv->isNativePlayerInstalled([&](bool yes) { installed = yes; });
        ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return installed.has_value(); }));
        EXPECT_FALSE(*installed);
        EXPECT_EQ(tv->isConnected(), false);
        EXPECT_EQ(finder->deviceWithFriendlyName("Den"), nullptr);
        if (!staysConnected) {
            app.reset();
            ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return !server->isConnectedTo("127.0.0.1"); }));
        }

        ASSERT_TRUE(dial->command({{"cmd", "set"}, {"away", false}}));
        auto back = dialFireTVAgain();
        ASSERT_TRUE(back);
        ASSERT_NE(back, tv);
        // The Start as the screen runs it: installed, then ready or launched, then PLAY.
        installed.reset();
        back->isNativePlayerInstalled([&](bool yes) { installed = yes; });
        ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return installed.has_value(); }));
        EXPECT_TRUE(*installed);
        EXPECT_NE(back->isConnected(), false);
        std::optional<bool> launched;
        back->launchNativePlayerIfRequired([&](bool ok) { launched = ok; });
        if (!staysConnected) {
            ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return dialPosts() == 1; }));
            ASSERT_TRUE(connect("127.0.0.1"));
            ASSERT_TRUE(sayConnected());
        }
        ASSERT_TRUE(tickUntil([&] { return launched.has_value(); }));
        EXPECT_TRUE(*launched);
        EXPECT_EQ(dialPosts(), staysConnected ? 0u : 1u);
        const std::string uri = "http://127.0.0.1:8080/mirror/2?token=t";
        finder->playMedia(uri, std::string("video/mp2t"), back);
        const auto isPlay = [](const json& e) {
            return e.value("event", "") == "recv" && e.value("text", "").find("PLAY") != std::string::npos;
        };
        ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return app->latest(isPlay).has_value(); }));
        EXPECT_EQ(json::parse((*app->latest(isPlay))["text"].get<std::string>()), (json{{"command", "PLAY"}, {"uri", uri}}));

        app.reset();
        dial.reset();
        finder->resetDeviceList();
        ASSERT_TRUE(fakes::pumpUntil(loop, [&] { return !server->isConnectedTo("127.0.0.1"); }));
    }
}

}  // namespace
}  // namespace orv
