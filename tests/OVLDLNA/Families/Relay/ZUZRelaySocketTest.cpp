#include "OVLDLNA/Families/Relay/ZUZRelaySocket.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "OVLDLNA/Families/Relay/ZUZFinderImpl.h"
#include "fakes/FakeCloudRelay.h"
#include "fakes/PeerAvailability.h"
#include "fakes/WaitUntil.h"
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
    std::mutex mutex;
    std::vector<std::string> registry;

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
        s.onMain = [this](std::function<void()> work) { relayQueue.post(std::move(work)); };
        s.addMediaRenderer = [this](const std::shared_ptr<OVLRendererDevice>& d) {
            std::lock_guard lock(mutex);
            registry.push_back(d->uuid().value_or("-"));
        };
        s.removeDeviceWithUUID = [](const std::string&) {};
        s.device.pump.timerLoop = &relayQueue;
        s.device.pump.pullLoop = &relayQueue;
        finder = ZUZFinderImpl::create(std::move(config), std::move(s));
    }
    size_t registered() {
        std::lock_guard lock(mutex);
        return registry.size();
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
    EXPECT_EQ(registry[0], "zuz:remote-tv");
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
    start(relay->endpoint(), relay->caFile());
    finder->connectToDeviceWithSessionID("S1");
    ASSERT_TRUE(relay->relay().waitForEvent("received"));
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

}  // namespace
}  // namespace orv
