#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "OVLDLNA/Server/WSServer.h"
#include "fakes/PeerAvailability.h"
#include "fakes/PythonPeer.h"
#include "fakes/ReceiverAppTestSupport.h"
#include "platform/AsioRunLoop.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

using namespace orv;
using namespace orv::fakes;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class WSServerTest : public ::testing::Test {
protected:
    void SetUp() override { network.start(); }
    void TearDown() override {
        server.reset();
        network.stop();
    }

    // A server on a run of free ports (all released unless told otherwise), for `device`.
    void startServer(int ports = 4, int held = 0, std::string address = "127.0.0.1") {
        run = std::make_unique<PortRun>(ports);
        run->releaseFrom(held);
        address_ = std::move(address);
        WSServer::Config config;
        config.ioContext = &network.ioContext();
        config.mainLoop = &loop;
        config.minPort = run->first;
        config.maxPort = static_cast<uint16_t>(run->first + ports - 1);
        config.wifiIPAddress = [this] { return std::optional<std::string>(address_); };
        config.currentDevice = [this] { return current; };
        config.center = &center;
        config.routeWithoutCurrent = [this](const std::string& uuid, const std::string& peer,
                                            const platform::ValueDictionary& message) {
            withoutCurrent.push_back(uuid + " from " + peer + " " + message["status"].stringValue());
        };
        startedToken = center.addObserver(WSServer::kServerStartedNotification, nullptr,
                                          [this](const platform::Notification&) { ++startedPosts; });
        server = WSServer::create(std::move(config));
    }

    bool waitStarted() {
        return pumpUntil(loop, [&] { return server->started() && startedPosts > 0; });
    }

    std::unique_ptr<PythonPeer> app(const std::vector<std::string>& args = {}) {
        std::string error;
        auto peer = PythonPeer::start("receiver-app/app.py", args, &error);
        if (!peer) ADD_FAILURE() << error;
        return peer;
    }

    bool connect(PythonPeer& peer, const std::string& bind = "127.0.0.1") {
        return peer.command({{"cmd", "connect"}, {"url", server->serverURL()}, {"bind", bind}});
    }

    // The server started and the app connected to it from the TV's address; null (the failure
    // reported) when either does not happen.
    std::unique_ptr<PythonPeer> startWithConnectedApp() {
        startServer();
        if (!waitStarted()) {
            ADD_FAILURE() << "the server did not start";
            return nullptr;
        }
        auto peer = app();
        if (!peer || !connect(*peer) || !pumpUntil(loop, [&] { return server->connectionEstablished(); })) {
            ADD_FAILURE() << "the app did not connect";
            return nullptr;
        }
        return peer;
    }

    // Everything the app sent before has been routed once the server answered a ping after it.
    bool barrier(PythonPeer& peer) {
        if (!peer.command({{"cmd", "send"}, {"text", "__ping__"}})) return false;
        if (!peer.waitForText([](const std::string& t) { return t == "__pong__"; })) return false;
        loop.runUntilIdle();
        return true;
    }

    platform::AsioRunLoop network{"ws-test-network"};
    platform::ManualRunLoop loop;
    platform::NotificationCenter center;
    platform::ObserverToken startedToken;
    int startedPosts = 0;
    std::unique_ptr<PortRun> run;
    std::string address_;
    std::shared_ptr<OVLRendererDevice> current;
    std::vector<std::string> withoutCurrent;
    std::shared_ptr<WSServer> server;
};

std::shared_ptr<RecordingReceiverApp> tv(std::string uuid = "tv-uuid", std::string host = "127.0.0.1") {
    return std::make_shared<RecordingReceiverApp>(std::move(uuid), std::move(host));
}

bool haveApp() { return PythonPeer::hasModule("websockets"); }

#define REQUIRE_APP_PEER() \
    if (!haveApp()) ORV_PEER_UNAVAILABLE("python3-websockets is not installed (scripts/install-deps)")

}  // namespace

TEST_F(WSServerTest, WalksUpThePortsThatAreTakenAndStaysDownWhenAllAre) {
    struct Case {
        int held;
        bool starts;
    };
    for (const Case c : {Case{0, true}, Case{2, true}, Case{4, false}}) {
        SCOPED_TRACE(c.held);
        startServer(4, c.held);
        if (c.starts) {
            ASSERT_TRUE(waitStarted());
            EXPECT_EQ(server->port(), run->first + c.held);
            EXPECT_EQ(server->serverURL(), "ws://127.0.0.1:" + std::to_string(run->first + c.held));
        } else {
            // The walk ends at the last port, which stays in `port`.
            EXPECT_TRUE(pumpUntil(loop, [&] { return server->port() == run->first + 3; }));
            loop.runUntilIdle();
            EXPECT_FALSE(server->started());
            EXPECT_EQ(startedPosts, 0);
        }
        server.reset();
        startedPosts = 0;
    }
}

TEST_F(WSServerTest, AnswersTheKeepAliveWithoutBotheringTheDevice) {
    REQUIRE_APP_PEER();
    auto device = tv();
    current = device;
    startServer();
    ASSERT_TRUE(waitStarted());
    EXPECT_EQ(device->serverReady, 1);
    // The app's own keep-alive, every 50 ms.
    auto peer = app({"--keepalive", "0.05"});
    ASSERT_TRUE(peer && connect(*peer));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer->waitForText([](const std::string& t) { return t == "__pong__"; }));
    ASSERT_TRUE(barrier(*peer));
    EXPECT_TRUE(device->messages.empty());
    EXPECT_TRUE(server->isConnectedTo("127.0.0.1"));
}

TEST_F(WSServerTest, RoutesAnEnvelopeToTheCurrentDeviceOnlyFromItsTV) {
    REQUIRE_APP_PEER();
    struct Case {
        const char* name;
        const char* from;
        json envelope;  // null: `text` goes as it is
        const char* text;
        bool delivered;
    };
    const json message = {{"status", "playing"}, {"position", 3}};
    const Case cases[] = {
        {"by uuid", "127.0.0.1", {{"uuid", "tv-uuid"}, {"message", message}}, nullptr, true},
        {"by host", "127.0.0.1", {{"uuid", "127.0.0.1"}, {"message", message}}, nullptr, true},
        {"unknown uuid", "127.0.0.1", {{"uuid", "other"}, {"message", message}}, nullptr, false},
        {"no uuid", "127.0.0.1", {{"host", "127.0.0.1"}, {"message", message}}, nullptr, false},
        {"no message", "127.0.0.1", {{"uuid", "tv-uuid"}}, nullptr, false},
        {"message not an object", "127.0.0.1", {{"uuid", "tv-uuid"}, {"message", "playing"}}, nullptr, false},
        {"uuid not a string", "127.0.0.1", {{"uuid", 7}, {"message", message}}, nullptr, false},
        {"another machine claims the TV", "127.0.0.2", {{"uuid", "tv-uuid"}, {"message", message}}, nullptr, false},
        {"not JSON", "127.0.0.1", nullptr, "{\"uuid\": \"tv-uuid\", \"message\": {", false},
        {"JSON but no object", "127.0.0.1", nullptr, "[\"tv-uuid\"]", false},
        {"nested too deep", "127.0.0.1", nullptr,
         "{\"uuid\":\"tv-uuid\",\"message\":{\"a\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
         "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}}",
         false},
    };
    auto device = tv();
    current = device;
    startServer();
    ASSERT_TRUE(waitStarted());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->messages.clear();
        auto peer = app();
        ASSERT_TRUE(peer && connect(*peer, c.from));
        const std::string text = c.envelope.is_null() ? std::string(c.text) : c.envelope.dump();
        ASSERT_TRUE(peer->command({{"cmd", "send"}, {"text", text}}));
        ASSERT_TRUE(barrier(*peer));
        ASSERT_EQ(device->messages.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(device->messages[0]["status"].stringValue(), "playing");
            EXPECT_EQ(device->messages[0]["position"].integerValue(), 3);
        }
    }
}

TEST_F(WSServerTest, AnLGAppMayReportUnderTheSecondNameItAnnouncedInItsInit) {
    REQUIRE_APP_PEER();
    auto lg = LGTVWSDevice::initWithDictionary(
        {{"serviceId", "webOS TV"}, {"address", "127.0.0.1"}, {"UUID", "tv-1"}, {"ZUZ", "false"}}, {});
    lg->setIsActiveLGTVWSDevice(true);
    current = lg;
    auto peer = startWithConnectedApp();
    ASSERT_TRUE(peer);
    auto send = [&](const std::string& uuid, json message) {
        ASSERT_TRUE(peer->command({{"cmd", "send"}, {"text", json{{"uuid", uuid}, {"message", message}}.dump()}}));
        ASSERT_TRUE(barrier(*peer));
    };
    send("alt-1", {{"status", "playing"}});
    EXPECT_EQ(lg->playbackState(), ReceiverPlaybackState::None);
    send("alt-1", {{"status", "none"}, {"msg", "init"}});
    EXPECT_EQ(lg->alternateHost(), "alt-1");
    send("alt-1", {{"status", "playing"}});
    EXPECT_EQ(lg->playbackState(), ReceiverPlaybackState::Playing);
    send("alt-2", {{"status", "none"}, {"msg", "init"}});
    send("alt-2", {{"status", "paused"}});
    EXPECT_EQ(lg->playbackState(), ReceiverPlaybackState::Playing);
    EXPECT_EQ(lg->alternateHost(), "alt-1");
    EXPECT_TRUE(withoutCurrent.empty());
}

TEST_F(WSServerTest, WithoutACurrentReceiverAppTheEnvelopeGoesToTheFamiliesWithItsSender) {
    REQUIRE_APP_PEER();
    auto peer = startWithConnectedApp();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->command({{"cmd", "send"}, {"text", json{{"uuid", "127.0.0.1"}, {"message", {{"status", "none"}}}}.dump()}}));
    ASSERT_TRUE(peer->command({{"cmd", "send"}, {"text", json{{"message", {{"status", "none"}}}}.dump()}}));
    ASSERT_TRUE(barrier(*peer));
    EXPECT_EQ(withoutCurrent, std::vector<std::string>{"127.0.0.1 from 127.0.0.1 none"});
}

TEST_F(WSServerTest, RoutesNothingWhileTheCurrentDeviceIsNoReceiverApp) {
    REQUIRE_APP_PEER();
    auto device = std::make_shared<RecordingReceiverApp>("tv-uuid", "127.0.0.1", OVLRendererKind::UPnPRenderer);
    current = device;
    auto peer = startWithConnectedApp();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->command({{"cmd", "status"}, {"uuid", "tv-uuid"}, {"message", {{"status", "none"}}}}));
    ASSERT_TRUE(barrier(*peer));
    EXPECT_TRUE(device->messages.empty());
}

TEST_F(WSServerTest, IgnoresBinaryAndDropsAnOversizedTextButKeepsServing) {
    REQUIRE_APP_PEER();
    auto device = tv();
    current = device;
    auto peer = startWithConnectedApp();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->command({{"cmd", "binary"}, {"size", 1024}}));
    ASSERT_TRUE(barrier(*peer));
    EXPECT_TRUE(device->messages.empty());

    // The server ends the connection mid-send, so no acknowledgement is awaited.
    ASSERT_TRUE(peer->send({{"cmd", "send"}, {"text", std::string(1 << 20, 'x')}}));
    ASSERT_TRUE(peer->waitFor([](const json& e) { return e.value("event", "") == "closed"; }));
    EXPECT_TRUE(pumpUntil(loop, [&] { return !server->isConnectedTo("127.0.0.1"); }));

    auto next = app();
    ASSERT_TRUE(next && connect(*next));
    ASSERT_TRUE(next->command({{"cmd", "status"}, {"uuid", "tv-uuid"}, {"message", {{"status", "ready"}}}}));
    ASSERT_TRUE(barrier(*next));
    ASSERT_EQ(device->messages.size(), 1u);
}

TEST_F(WSServerTest, SendsToTheConnectionFromTheDevicesTVNotTheLastOpened) {
    REQUIRE_APP_PEER();
    current = tv();
    startServer();
    ASSERT_TRUE(waitStarted());
    auto theTV = app();
    auto other = app();
    ASSERT_TRUE(theTV && connect(*theTV, "127.0.0.1"));
    ASSERT_TRUE(other && connect(*other, "127.0.0.2"));
    ASSERT_TRUE(pumpUntil(loop, [&] { return server->isConnectedTo("127.0.0.2"); }));

    EXPECT_TRUE(server->send("127.0.0.1", R"({"instruction":"PLAY"})"));
    EXPECT_TRUE(theTV->waitForText([](const std::string& t) { return t == R"({"instruction":"PLAY"})"; }));
    ASSERT_TRUE(barrier(*other));
    for (const auto& e : other->seen)
        EXPECT_NE(e.value("text", ""), R"({"instruction":"PLAY"})");
    EXPECT_FALSE(server->send("127.0.0.9", "x"));
}

TEST_F(WSServerTest, AClosedConnectionIsNoLongerEstablishedAndTheDeviceIsTold) {
    REQUIRE_APP_PEER();
    auto device = tv();
    current = device;
    auto peer = startWithConnectedApp();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->command({{"cmd", "close"}}));
    EXPECT_TRUE(pumpUntil(loop, [&] { return device->socketClosed == 1; }));
    EXPECT_FALSE(server->connectionEstablished());
    EXPECT_FALSE(server->isConnectedTo("127.0.0.1"));
    EXPECT_FALSE(server->send("127.0.0.1", R"({"instruction":"STOP"})"));
}

// A failing connection restarts the server only for an LG app that was current when the server
// started and whose app is launched; a clean close never does.
TEST_F(WSServerTest, AFailingLGAppConnectionRestartsTheServerWhileItsAppIsLaunched) {
    REQUIRE_APP_PEER();
    struct Case {
        const char* name;
        bool lgApp;
        bool launched;
        const char* end;
        bool restarts;
    };
    const Case cases[] = {
        {"LG app launched, connection fails", true, true, "reset", true},
        {"LG app launched, connection closes", true, true, "close", false},
        {"LG app not launched", true, false, "reset", false},
        {"another receiver app", false, true, "reset", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = tv();
        device->lgApp = c.lgApp;
        device->launched = c.launched;
        current = device;
        startedPosts = 0;
        auto peer = startWithConnectedApp();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->command({{"cmd", c.end}}));
        ASSERT_TRUE(pumpUntil(loop, [&] { return device->socketClosed >= 1; }));
        if (c.restarts) {
            EXPECT_TRUE(pumpUntil(loop, [&] { return startedPosts == 2 && server->started(); }));
        } else {
            // A restart would post a second start within a moment.
            EXPECT_FALSE(pumpUntil(loop, [&] { return startedPosts > 1; }, 500ms));
            EXPECT_TRUE(server->started());
        }
        server.reset();
    }
}

TEST_F(WSServerTest, AnAddressChangeMovesTheServerToTheNewAddress) {
    REQUIRE_APP_PEER();
    auto device = tv();
    current = device;
    auto before = startWithConnectedApp();
    ASSERT_TRUE(before);

    address_ = "127.0.0.3";
    center.post("OVLNetworkingWiFiIPAddressChangedNotification");
    ASSERT_TRUE(pumpUntil(loop, [&] { return server->started() && startedPosts == 2; }));
    EXPECT_EQ(server->ipadress(), "127.0.0.3");
    EXPECT_EQ(server->serverURL(), "ws://127.0.0.3:" + std::to_string(run->first));
    EXPECT_GE(device->socketClosed, 1);
    EXPECT_TRUE(before->waitFor([](const json& e) { return e.value("event", "") == "closed"; }));

    auto after = app();
    ASSERT_TRUE(after && connect(*after, "127.0.0.1"));
    EXPECT_TRUE(pumpUntil(loop, [&] { return server->isConnectedTo("127.0.0.1"); }));
}
