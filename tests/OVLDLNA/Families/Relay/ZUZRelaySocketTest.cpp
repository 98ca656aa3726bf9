#include "OVLDLNA/Families/Relay/ZUZRelaySocket.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "OVLDLNA/Families/Relay/ZUZFinderImpl.h"
#include "fakes/FakeCloudRelay.h"
#include "fakes/PeerAvailability.h"
#include "fakes/RecordingRegistryPort.h"
#include "fakes/TcpTable.h"
#include "fakes/WaitUntil.h"
#include "platform/ManualRunLoop.h"
#include "platform/SerialQueue.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(ZUZRelaySocketEndpoint, AcceptsOnlySecureURLsWithAHost) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
        const char* target;
    };
    const Case cases[] = {
        {"wss://relay.example", true, "relay.example", "443", "/"},
        {"https://relay.example:8443/ws?x=1", true, "relay.example", "8443", "/ws?x=1"},
        {"wss://127.0.0.1:9000", true, "127.0.0.1", "9000", "/"},
        {"ws://relay.example", false, "", "", ""},
        {"http://relay.example", false, "", "", ""},
        {"wss://", false, "", "", ""},
        {"relay.example", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto endpoint = ZUZRelaySocket::parseEndpoint(c.url);
        ASSERT_EQ(endpoint.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->port, c.port);
        EXPECT_EQ(endpoint->target, c.target);
    }
}

// The relay client on a real network thread against the Node relay.
class RelayOverTLSTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::thread network{[this] { io.run(); }};
    platform::SerialQueue relayQueue{"queue_identifier"};
    fakes::RecordingRegistryPort registry;

    ~RelayOverTLSTest() override {
        finder.reset();
        work.reset();
        io.stop();
        network.join();
    }

    std::shared_ptr<ZUZFinderImpl> finder;

    void start(const std::string& endpoint, const std::string& caFile) {
        ZUZFinderImpl::Config config;
        config.endpoint = endpoint;
        config.extraCAFile = caFile;
        config.firstRetry = 100ms;
        config.maxRetry = 400ms;
        ZUZFinderImpl::Services s;
        s.relayQueue = &relayQueue;
        s.linkFactory = [this, endpoint, caFile](ZUZRelayLink::Listener listener) {
            return ZUZRelaySocket::create({&io, endpoint, caFile}, std::move(listener));
        };
        s.mainLoop = &relayQueue;
        s.registry = &registry;
        s.device.pump.timerLoop = &relayQueue;
        s.device.pump.pullLoop = &relayQueue;
        finder = ZUZFinderImpl::create(std::move(config), std::move(s));
        finder->start();
    }
    size_t registered() { return registry.count("add"); }
    // The finder on that relay, joined to session "S1" as the relay has seen.
    void startJoined(fakes::FakeCloudRelay& relay) {
        start(relay.endpoint(), relay.caFile());
        finder->connectToDeviceWithSessionID("S1");
        ASSERT_TRUE(relay.relay().waitForEvent("received"));
    }
};

TEST_F(RelayOverTLSTest, JoinsASessionAndLearnsItsPlayerThroughTheRelay) {
    std::string whyNot;
    auto relay = fakes::FakeCloudRelay::start(&whyNot);
    if (!relay) ORV_PEER_UNAVAILABLE(whyNot);
    fakes::FakeCloudRelay::Player remote;
    remote.session = "S1";
    remote.uuid = "remote-tv";
    auto player = relay->startPlayer(remote, &whyNot);
    ASSERT_NE(player, nullptr) << whyNot;

    start(relay->endpoint(), relay->caFile());
    finder->connectToDeviceWithSessionID("S1");
    ASSERT_TRUE(fakes::waitUntil([&] { return registered() == 1; }));
    EXPECT_EQ(registry.named("add").at(0), "zuz:remote-tv");
    auto device = finder->devices().at(0);
    EXPECT_EQ(device->friendlyName(), "Relay Player");
    EXPECT_TRUE(device->cMAF());

    // Commands reach the player through the relay, and its state comes back.
    finder->playMedia("mirror://screen", std::nullopt, device);
    ASSERT_TRUE(player->waitUntil([](const auto& events) {
        for (const auto& e : events)
            if (e.value("event", "") == "control" && e.value("command", "") == "PLAY") return true;
        return false;
    }));
    EXPECT_TRUE(fakes::waitUntil([&] { return device->playbackState() == 2; }));

    // The player leaves: the relay reports it lost and the device goes.
    player.reset();
    EXPECT_TRUE(fakes::waitUntil([&] { return finder->devices().empty(); }));
}

TEST_F(RelayOverTLSTest, RefusesARelayWhoseCertificateItCannotVerify) {
    std::string whyNot;
    auto relay = fakes::FakeCloudRelay::start(&whyNot);
    if (!relay) ORV_PEER_UNAVAILABLE(whyNot);
    auto stranger = fakes::FakeCloudRelay::start(&whyNot);  // another authority
    ASSERT_NE(stranger, nullptr) << whyNot;
    auto misnamed = fakes::FakeCloudRelay::start(&whyNot, "DNS:other.example");
    ASSERT_NE(misnamed, nullptr) << whyNot;

    const std::pair<std::string, std::string> cases[] = {
        {relay->endpoint(), stranger->caFile()},                   // wrong authority
        {relay->endpoint(), ""},                                   // system store only
        {misnamed->endpoint(), misnamed->caFile()},                // right authority, other host name
    };
    for (const auto& [endpoint, ca] : cases) {
        SCOPED_TRACE(endpoint + " " + ca);
        start(endpoint, ca);
        finder->connectToDeviceWithSessionID("S1");
        EXPECT_TRUE(fakes::waitUntil(
            [&] { return finder->linkState() == ZUZFinderImpl::LinkState::Down; }));
        EXPECT_FALSE(finder->sendMesageDict({{"action", "scan"}}));
        finder->disconnectWS();
    }
    EXPECT_TRUE(relay->relay().eventsNamed("received").empty());
    EXPECT_TRUE(misnamed->relay().eventsNamed("received").empty());
}

TEST_F(RelayOverTLSTest, ReconnectsAfterTheRelayWentAwayAndJoinsAgain) {
    std::string whyNot;
    auto relay = fakes::FakeCloudRelay::start(&whyNot);
    if (!relay) ORV_PEER_UNAVAILABLE(whyNot);
    ASSERT_NO_FATAL_FAILURE(startJoined(*relay));
    ASSERT_TRUE(relay->relay().waitForEvent("connected"));

    relay->relay().command({{"cmd", "drop"}, {"id", "c1"}});
    EXPECT_TRUE(fakes::waitUntil([&] { return finder->linkState() != ZUZFinderImpl::LinkState::Open; }));
    // Back after the wait: a new connection that joins the session again.
    ASSERT_TRUE(relay->relay().waitForEvent("connected", 2));
    EXPECT_TRUE(relay->relay().waitUntil([](const auto& events) {
        size_t joins = 0;
        for (const auto& e : events)
            if (e.value("event", "") == "received" && e["message"].value("action", "") == "connect") ++joins;
        return joins == 2;
    }));
    EXPECT_TRUE(fakes::waitUntil([&] { return finder->linkState() == ZUZFinderImpl::LinkState::Open; }));
}

// Bytes the kernel holds for our connections to loopback port `port`, sent and not yet
// acknowledged.
size_t ourUnsentTo(uint16_t port) {
    size_t held = 0;
    for (const auto& c : fakes::establishedTcpConnections())
        if (c.remotePort == port) held += c.unsent;
    return held;
}

// An uplink slower than the media: what the link and its socket hold is reported as the
// backlog, and a control message sent after a cut's pieces overtakes those still queued.
// Judged by order: whatever the kernel's buffers take, the pieces still in our own queue
// when STOP is sent arrive after it.
TEST_F(RelayOverTLSTest, AControlMessageOvertakesTheMediaQueuedOnASlowLink) {
    std::string whyNot;
    auto relay = fakes::FakeCloudRelay::start(&whyNot);
    if (!relay) ORV_PEER_UNAVAILABLE(whyNot);
    ASSERT_NO_FATAL_FAILURE(startJoined(*relay));
    relay->relay().command({{"cmd", "throttle"}, {"role", "sender"}, {"rate", 20000}});
    ASSERT_TRUE(relay->relay().waitForEvent("throttled"));

    // Pieces until the kernel, however large its buffers grow, takes no more and some wait in
    // our own queue: ours is what the backlog holds beyond the kernel's share.
    const std::string piece(13336, 'A');
    constexpr size_t kQueuedAtLeast = 20;
    int sent = 0;
    size_t ours = 0;
    auto queued = [&] {
        const size_t backlog = finder->backlogBytes(), kernel = ourUnsentTo(relay->port());
        return backlog > kernel ? backlog - kernel : 0;
    };
    while (sent < 5000) {
        for (int i = 0; i < 100; ++i, ++sent)
            ASSERT_TRUE(finder->sendMesageDict({{"action", "send"},
                                                {"peer", "nobody"},
                                                {"content", piece},
                                                {"contenttype", "videofragment"},
                                                {"sequencenumber", sent + 1}}));
        // The network thread writes what the kernel takes; then what is left stays ours.
        size_t last = SIZE_MAX;
        for (int settle = 0; settle < 50; ++settle) {
            std::this_thread::sleep_for(20ms);
            ours = queued();
            if (ours == last) break;
            last = ours;
        }
        if (ours >= kQueuedAtLeast * piece.size()) break;
    }
    ASSERT_GE(ours, kQueuedAtLeast * piece.size()) << sent << " pieces and the kernel still takes them";
    ASSERT_TRUE(finder->sendMesageDict({{"action", "send"},
                                        {"peer", "nobody"},
                                        {"content", "x"},
                                        {"contenttype", "lastvideofragment"},
                                        {"sequencenumber", ++sent}}));
    ASSERT_TRUE(finder->sendMesageDict(
        {{"action", "send"}, {"peer", "nobody"}, {"content", "STOP"}, {"contenttype", "PLAYBACKCONTROL"}, {"sequencenumber", 0}}));
    auto arrived = [&] {
        std::vector<std::string> types;
        for (const auto& e : relay->relay().eventsNamed("received"))
            types.push_back(e["message"].value("contenttype", ""));
        return types;
    };
    relay->relay().command({{"cmd", "throttle"}, {"role", "sender"}, {"rate", 0}});
    ASSERT_TRUE(fakes::waitUntil([&] {
        const auto types = arrived();
        return std::find(types.begin(), types.end(), "lastvideofragment") != types.end();
    }));
    EXPECT_TRUE(fakes::waitUntil([&] { return finder->backlogBytes() == 0; }));
    const auto types = arrived();
    const auto stop = std::find(types.begin(), types.end(), "PLAYBACKCONTROL");
    ASSERT_NE(stop, types.end());
    // After the frame being written, ahead of every piece still ours (the old link sent it last).
    const auto after = std::count(stop, types.end(), "videofragment");
    EXPECT_GE(size_t(after), kQueuedAtLeast - 2) << "of " << ours / piece.size() << " pieces still ours at STOP";
    EXPECT_EQ(std::count(types.begin(), types.end(), "videofragment"), sent - 1);
}

// Resident memory of this process, in bytes.
size_t residentBytes() {
    size_t pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

// The relay client against the Node relay, with its queue turned only by the test: what the
// socket reads while the queue is held is what a flooding relay can make us keep.
class RelayFloodTest : public ::testing::Test {
protected:
    static constexpr size_t kMessages = 200;
    static constexpr size_t kMessageBytes = 1000000;

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::thread network{[this] { io.run(); }};
    platform::ManualRunLoop queue;
    std::atomic<size_t> delivered{0};  // messages the socket handed to the client
    std::atomic<size_t> handled{0};    // messages the client took apart
    std::unique_ptr<fakes::FakeCloudRelay> relay;
    std::shared_ptr<ZUZFinderImpl> finder;

    ~RelayFloodTest() override {
        finder.reset();
        queue.runUntilIdle();
        work.reset();
        io.stop();
        network.join();
    }

    // False when the peer cannot run here.
    bool startRelay(std::string* whyNot) {
        relay = fakes::FakeCloudRelay::start(whyNot);
        return relay != nullptr;
    }
    void startClient() {
        ZUZFinderImpl::Config config;
        config.endpoint = relay->endpoint();
        config.extraCAFile = relay->caFile();
        ZUZFinderImpl::Services s;
        s.relayQueue = &queue;
        s.linkFactory = [this, endpoint = config.endpoint, ca = config.extraCAFile](ZUZRelayLink::Listener listener) {
            auto deliver = std::move(listener.didReceiveMessage);
            listener.didReceiveMessage = [this, deliver](std::string text) {
                ++delivered;
                deliver(std::move(text));
            };
            return ZUZRelaySocket::create({&io, endpoint, ca}, std::move(listener));
        };
        s.mainLoop = &queue;
        s.device.pump.timerLoop = &queue;
        s.device.pump.pullLoop = &queue;
        s.console = [this](const std::string& line) {
            if (line.rfind("ZUZ: JSON Received", 0) == 0) ++handled;
        };
        finder = ZUZFinderImpl::create(std::move(config), std::move(s));
        finder->start();
    }
    bool turnUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
        return fakes::waitUntil(
            [&] {
                queue.runUntilIdle();
                return done();
            },
            limit);
    }
    // Opens the link and has the relay send a megabyte message after message to us.
    void flood() {
        ASSERT_TRUE(turnUntil([&] { return finder->linkState() == ZUZFinderImpl::LinkState::Open; }));
        ASSERT_TRUE(relay->relay().waitForEvent("connected"));
        relay->relay().command({{"cmd", "flood"},
                                {"to", "c1"},
                                {"count", kMessages},
                                {"size", kMessageBytes},
                                {"message", {{"contenttype", "PLAYBACKSTATE"}, {"peer", "p1"}, {"content", {{"status", "playing"}}}}}});
        ASSERT_TRUE(relay->relay().waitForEvent("flood-queued", 1, 60s));
    }
};

TEST_F(RelayFloodTest, AFloodWaitsInTheRelaysSocketNotInOurMemoryWhileMessagesWaitToBeHandled) {
    std::string whyNot;
    if (!startRelay(&whyNot)) ORV_PEER_UNAVAILABLE(whyNot);
    startClient();
    flood();
    const size_t before = residentBytes();
    // The queue is held: a client that keeps reading takes the whole flood into memory, and
    // the relay sees it all written. A bounded one reads one message and waits; the relay's
    // writes stall, so this wait runs out.
    const bool relayWroteEverything = relay->relay().waitForEvent("flooded", 1, 10s);
    const size_t grown = residentBytes() > before ? residentBytes() - before : 0;
    EXPECT_FALSE(relayWroteEverything);
    EXPECT_LE(delivered.load(), 1u);
    EXPECT_LT(grown, size_t(64) << 20) << "grew by " << (grown >> 20) << " MB";
    std::printf("held queue: %zu messages read, memory grew by %zu MB\n", delivered.load(), grown >> 20);

    // Turned again, the client takes message after message (judged by count, not by how fast a
    // loaded machine parses them).
    constexpr size_t kResumed = 10;
    EXPECT_TRUE(turnUntil([&] { return handled.load() >= kResumed; }, fakes::kPatience));
    EXPECT_GE(delivered.load(), kResumed);
}

TEST_F(RelayFloodTest, StoppingUnderAFloodClosesTheLinkAndHandlesNothingMore) {
    std::string whyNot;
    if (!startRelay(&whyNot)) ORV_PEER_UNAVAILABLE(whyNot);
    startClient();
    flood();
    ASSERT_TRUE(turnUntil([&] { return handled.load() >= 3; }));
    const auto stopAt = std::chrono::steady_clock::now();
    finder->disconnectWS();
    const size_t handledAtStop = handled.load();
    // The relay sees our connection end, without waiting for the rest of the flood to be read.
    EXPECT_TRUE(relay->relay().waitForEvent("closed", 1, 30s));
    const auto closedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt);
    std::printf("link closed %lld ms after the stop\n", static_cast<long long>(closedAfter.count()));
    queue.runUntilIdle();
    EXPECT_EQ(handled.load(), handledAtStop);
    EXPECT_EQ(finder->linkState(), ZUZFinderImpl::LinkState::Off);
    finder.reset();
    queue.runUntilIdle();
    EXPECT_EQ(queue.pendingCount(), 0u);
}

}  // namespace
}  // namespace orv
