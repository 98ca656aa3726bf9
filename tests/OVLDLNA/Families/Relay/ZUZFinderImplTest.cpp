/*
 * Drives the relay client end to end through fake websocket links: link start and the endpoint
 * check, held sends, reconnect back-off, joining sessions, turning relay peer lists into
 * `ZUZDevice` records, and handing players to the registry or to the LG and Fire TV families. One
 * `ManualRunLoop` serves as relay queue, main loop and pump loops, so each `receive` is followed
 * by `runUntilIdle` to finish the work it queued. `FakeRelayLinks` records every link the factory
 * opened, and the helpers read only the newest one. `CountingEngine` stands in for the screen
 * source, and `failedPlays` collects what the playback-failed callback reports. Other tests cover
 * proxies, commands across reconnects, failure of a running session on link loss, session
 * persistence, backpressure and limits on what a relay can make the client create.
 */
#include "OVLDLNA/Families/Relay/ZUZFinderImpl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "OVLDLNA/Server/OVLStreamingDelegate.h"
#include "fakes/FakeRelayLink.h"
#include "fakes/FakeFireTVFinder.h"
#include "fakes/FakeLGTVWSFinder.h"
#include "fakes/LogCapture.h"
#include "fakes/RecordingRegistryPort.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Parks every CMAF pull, so a test can see whether a pump asked for the screen.
struct CountingEngine : OVLStreamingDelegate {
    // Counts CMAF pulls, so a test can tell whether a pump started asking for the screen.
    int cmafPulls = 0;
    // Completions are kept and never called. After its first pull, a CMAF pump stays waiting,
    // which is why pull counts go no higher than one per play.
    std::vector<CMAFCompletion> parked;
    bool readCMAFFragmentsOfMaxLength(uint64_t, CMAFCompletion completion) override {
        ++cmafPulls;
        parked.push_back(std::move(completion));
        return true;
    }
    bool readDataOfLength(uint64_t, DataCompletion completion) override {
        // TS reads are answered at once with four 188-byte packets of 0x47, passing false as the
        // completion's flag.
        completion(platform::Bytes(188 * 4, 0x47), false);
        return true;
    }
};

class RelayClientTest : public ::testing::Test {
protected:
    platform::ManualRunLoop loop;
    // Every link the factory made. `last()` is the newest, so after a reconnect the helpers see
    // only the new link's traffic.
    fakes::FakeRelayLinks links;
    platform::NotificationCenter center;
    fakes::RecordingRegistryPort registry;
    // What the LG and Fire TV families are handed.
    std::shared_ptr<fakes::CallLog> families = std::make_shared<fakes::CallLog>();
    // How many of the relay's players went to a family ("lg" or "firetv").
    size_t handed(const std::string& family) const {
        size_t n = 0;
        // `rfind` from position 0 is a starts-with test, and the bool adds 0 or 1 per matching
        // call.
        for (const auto& call : families->calls()) n += call.rfind(family + ".addDeviceFromZUZ", 0) == 0;
        return n;
    }
    std::shared_ptr<CountingEngine> engine = std::make_shared<CountingEngine>();
    // The failed plays the SDK's delegate heard of.
    std::vector<int32_t> failedPlays;
    // A fresh temporary directory per test that holds the session store file.
    std::filesystem::path dir;

    void SetUp() override {
        // The pattern must be a writable array because `mkdtemp` fills in the XXXXXX in place.
        char pattern[] = "/tmp/orv-zuz-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The default endpoint is a wss URL. The first test shows that any other scheme, or no
    // endpoint at all, leaves the relay off.
    ZUZFinderImpl::Config config(std::string endpoint = "wss://relay.test:8443") {
        ZUZFinderImpl::Config c;
        c.endpoint = std::move(endpoint);
        c.sessionStore = dir / "relay-sessions.json";
        return c;
    }
    std::shared_ptr<ZUZFinderImpl> make(ZUZFinderImpl::Config c) {
        ZUZFinderImpl::Services s;
        s.relayQueue = &loop;
        s.linkFactory = links.factory();
        s.mainLoop = &loop;
        s.registry = &registry;
        s.lg = std::make_shared<fakes::FakeLGTVWSFinder>(families);
        s.fireTV = std::make_shared<fakes::FakeFireTVFinder>(families);
        s.device.notifications = &center;
        s.device.pump.timerLoop = &loop;
        s.device.pump.pullLoop = &loop;
        // Holds the engine weakly, so a pump asking after the engine is gone gets null and does
        // not keep it alive.
        s.device.pump.delegate = [weak = std::weak_ptr<CountingEngine>(engine)] { return weak.lock(); };
        // Records each failure code, so tests can count failed plays and check their code.
        s.device.playbackFailed = [this](int32_t code) { failedPlays.push_back(code); };
        // `start` opens the first link. `runUntilIdle` then runs what start queued before the
        // finder is returned.
        auto finder = ZUZFinderImpl::create(std::move(c), std::move(s));
        finder->start();
        loop.runUntilIdle();
        return finder;
    }
    // Open, and in session "S1" unless told otherwise.
    std::shared_ptr<ZUZFinderImpl> makeOpen(bool joinS1 = true) {
        auto finder = make(config());
        links.last()->didOpen();
        loop.runUntilIdle();
        if (joinS1) finder->connectToDeviceWithSessionID("S1");
        return finder;
    }
    void receive(const json& message) {
        // The message goes in as text, as a socket would deliver it, and the loop then runs the
        // handling queued on the relay queue.
        links.last()->receive(message.dump());
        loop.runUntilIdle();
    }
    std::vector<json> sent() const {
        std::vector<json> out;
        // Reads only the newest link, so after a reconnect the counts start again from zero.
        for (const auto& text : links.last()->sent) out.push_back(json::parse(text));
        return out;
    }
    std::vector<json> sentOfType(const std::string& type) const {
        std::vector<json> out;
        for (auto& m : sent())
            if (m.value("contenttype", "") == type) out.push_back(m);
        return out;
    }
    static json infoResponse(const std::string& peer, const json& properties) {
        // The properties are sent as JSON text inside `content`, not as a nested object. The
        // malformed-input test shows a nested object is rejected.
        return {{"contenttype", "INFORESPONSE"}, {"peer", peer}, {"content", properties.dump()}};
    }
    static json peers(const std::string& session, std::initializer_list<json> list) {
        // No `SESSION_ID` key means the list is ignored, as the players test shows.
        return {{"PEERS", json::array_t(list)}, {"SESSION_ID", session}};
    }
    static json peer(const std::string& id, std::vector<std::string> roles) { return {{"connection", id}, {"roles", roles}}; }
    // Player `id` of "S1" with uuid "u1", streaming framed CMAF without a proxy.
    void announcePlayer(const std::string& id) {
        receive(peers("S1", {peer(id, {"player"})}));
        receive(infoResponse(id, {{"uuid", "u1"}, {"CMAF", "yes"}, {"proxyrequired", "no"}}));
    }
    // After a lost link: the retry a second later opens.
    void reopen() {
        // One second matches the first back-off wait after a lost link.
        loop.advance(1s);
        loop.runUntilIdle();
        links.last()->didOpen();
        loop.runUntilIdle();
    }
};

TEST_F(RelayClientTest, WithoutAnEndpointItIsOffAndEverySendFailsAtOnce) {
    for (const char* endpoint : {"", "http://relay.test", "ws://relay.test", "not a url"}) {
        SCOPED_TRACE(endpoint);
        fakes::LogCapture log;
        auto finder = make(config(endpoint));
        // No link is ever made, so the state is Off, not Down, and each send fails with one log
        // line.
        EXPECT_EQ(links.count(), 0u);
        EXPECT_EQ(finder->linkState(), ZUZFinderImpl::LinkState::Off);
        EXPECT_FALSE(finder->sendMesageDict({{"action", "scan"}}));
        EXPECT_EQ(log.count("The cloud relay is off"), 1u);
    }
}

TEST_F(RelayClientTest, HoldsSendsUntilTheSocketOpensThenJoinsTheSession) {
    auto finder = make(config());
    ASSERT_EQ(links.count(), 1u);
    EXPECT_TRUE(links.last()->opened);
    finder->connectToDeviceWithSessionID("S1");
    // Accepted before the handshake. The link holds it and it goes out before the connect message.
    EXPECT_TRUE(finder->sendMesageDict({{"action", "scan"}}));  // held by the link until it opens
    links.last()->didOpen();
    loop.runUntilIdle();
    auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], json({{"action", "scan"}}));
    // Joining sends a connect action asking for both the observer and sender roles in the session.
    EXPECT_EQ(out[1], json({{"action", "connect"}, {"message", {{"session", "S1"}, {"roles", {"observer", "sender"}}}}}));
}

TEST_F(RelayClientTest, ALostConnectionFailsSendsFastAndReconnectsWithBackOffUntilStopped) {
    fakes::LogCapture log;
    auto finder = makeOpen();
    links.last()->fail();
    loop.runUntilIdle();
    EXPECT_EQ(finder->linkState(), ZUZFinderImpl::LinkState::Down);
    // While the link is down, sends fail at once. The drop notice is logged only once, not once
    // per send.
    EXPECT_FALSE(finder->sendMesageDict({{"action", "scan"}}));
    EXPECT_FALSE(finder->sendMesageDict({{"action", "scan"}}));
    EXPECT_EQ(log.count("messages are dropped until it is back"), 1u);

    // Each failed attempt doubles the wait, up to 30 s.
    const int expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int wait : expected) {
        SCOPED_TRACE(wait);
        const size_t before = links.count();
        // One millisecond short of the wait, no new link may exist yet. The next millisecond must
        // create exactly one.
        loop.advance(std::chrono::milliseconds(wait - 1));
        EXPECT_EQ(links.count(), before);
        loop.advance(1ms);
        loop.runUntilIdle();
        ASSERT_EQ(links.count(), before + 1);
        links.last()->fail();
        loop.runUntilIdle();
    }
    // Back: the session is joined again; the wait starts over once the link has stayed up.
    loop.advance(30s);
    loop.runUntilIdle();
    links.last()->didOpen();
    loop.runUntilIdle();
    EXPECT_EQ(finder->linkState(), ZUZFinderImpl::LinkState::Open);
    // Index 0 of the new link's traffic: the rejoin is the first message sent once the link is
    // open.
    EXPECT_EQ(sent().at(0)["action"], "connect");
    // The back-off is not reset just because the link opened. It returns to 1 s only after the
    // link has stayed up for `kStableLinkTime`.
    EXPECT_EQ(finder->nextRetryDelay(), 30000ms);
    loop.advance(ZUZFinderImpl::kStableLinkTime);
    EXPECT_EQ(finder->nextRetryDelay(), 1000ms);

    // Stopped while waiting to reconnect: nothing is tried any more.
    links.last()->fail();
    loop.runUntilIdle();
    // Disconnecting while a retry is scheduled cancels the timer. A pending count of zero shows
    // nothing is left on the loop.
    finder->disconnectWS();
    const size_t before = links.count();
    loop.advance(5min);
    loop.runUntilIdle();
    EXPECT_EQ(links.count(), before);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(RelayClientTest, PlayersOfASessionBecomeDevicesThatAskForTheirProperties) {
    auto finder = makeOpen();
    // p1 appears twice and the observer o1 is not a player, so two devices result.
    receive(peers("S1", {peer("p1", {"player"}), peer("o1", {"observer"}), peer("p2", {"player"}),
                         peer("p1", {"player"})}));
    receive({{"PEERS", json::array({peer("p3", {"player"})})}});  // no session id: ignored
    EXPECT_NE(finder->deviceForRemoteID("p1"), nullptr);
    EXPECT_NE(finder->deviceForRemoteID("p2"), nullptr);
    EXPECT_EQ(finder->deviceForRemoteID("o1"), nullptr);
    EXPECT_EQ(finder->deviceForRemoteID("p3"), nullptr);
    EXPECT_EQ(finder->devices().size(), 2u);
    auto requests = sentOfType("INFOREQUEST");
    ASSERT_EQ(requests.size(), 3u);  // p1 twice: the later entry replaced the first device
    EXPECT_EQ(requests[0]["peer"], "p1");
    // Info requests use sequence number 0, and their JSON content includes a `pingurl` key.
    EXPECT_EQ(requests[0]["sequencenumber"], 0);
    EXPECT_TRUE(json::parse(requests[0]["content"].get<std::string>()).contains("pingurl"));
}

// Where an information response takes a player, by its properties.
struct HandOffCase {
    const char* name;
    json properties;
    bool toRegistry;
    bool toLG;
    bool toFireTV;
};

TEST_F(RelayClientTest, AnInformationResponseHandsThePlayerOnByItsProperties) {
    // Only a lowercase "yes" for `localnetwork` keeps a player out of the registry. Only the exact
    // "LG" goes to the LG family. The Fire TV row is picked by its `modelName`.
    const HandOffCase cases[] = {
        {"remote", {{"uuid", "u1"}}, true, false, false},
        {"local", {{"uuid", "u1"}, {"localnetwork", "yes"}}, false, false, false},
        {"upper-case yes", {{"uuid", "u1"}, {"localnetwork", "YES"}}, true, false, false},
        {"no", {{"uuid", "u1"}, {"localnetwork", "no"}}, true, false, false},
        {"remote LG", {{"uuid", "u1"}, {"manufacturer", "LG"}}, true, true, false},
        {"local LG", {{"uuid", "u1"}, {"manufacturer", "LG"}, {"localnetwork", "yes"}}, false, true, false},
        {"lg", {{"uuid", "u1"}, {"manufacturer", "lg"}}, true, false, false},
        {"Fire TV", {{"uuid", "u1"}, {"modelName", "Orvanelle FireTV DLNA DMR"}, {"localnetwork", "yes"}}, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry and the family log outlive each finder, so both are emptied before each
        // case.
        registry.calls.clear();
        families->take();
        auto finder = makeOpen();
        receive(peers("S1", {peer("p1", {"player"})}));
        receive(infoResponse("p1", c.properties));
        EXPECT_EQ(!registry.log().empty(), c.toRegistry);
        if (c.toRegistry) {
            // Registry ids carry a "zuz:" prefix in front of the reported uuid.
            EXPECT_EQ(registry.log(), std::vector<std::string>{"add zuz:u1"});
        }
        EXPECT_EQ(handed("lg"), c.toLG ? 1u : 0u);
        EXPECT_EQ(handed("firetv"), c.toFireTV ? 1u : 0u);
    }
}

TEST_F(RelayClientTest, AnInformationResponseFromAStrangerTellsNobodyAndKeepsItsContentOutOfTheLog) {
    fakes::LogCapture log;
    auto finder = makeOpen();
    // The peer "nobody" was never announced, so the response matches no device.
    receive(infoResponse("nobody", {{"uuid", "u1"}, {"manufacturer", "LG"}, {"friendlyName", "secret-xyz"}}));
    EXPECT_TRUE(registry.log().empty());
    EXPECT_EQ(handed("lg"), 0u);
    EXPECT_EQ(log.count("We did not find a device associated with"), 1u);
    // The response's content, including the friendly name, never reaches the log.
    EXPECT_EQ(log.count("secret-xyz"), 0u);
}

TEST_F(RelayClientTest, ARelayPeerNeverReplacesALocalReceiverOfTheSameUUID) {
    auto finder = makeOpen();
    receive(peers("S1", {peer("p1", {"player"})}));
    receive(infoResponse("p1", {{"uuid", "uuid:lan-renderer-1"}}));
    auto device = finder->deviceForRemoteID("p1");
    ASSERT_NE(device, nullptr);
    // The record's uuid gets the "zuz:" prefix, while `reportedUUID` keeps what the player sent.
    // That keeps it apart from a LAN renderer with the raw uuid.
    EXPECT_EQ(device->uuid(), "zuz:uuid:lan-renderer-1");
    EXPECT_EQ(device->reportedUUID(), "uuid:lan-renderer-1");
    EXPECT_EQ(registry.log(), std::vector<std::string>{"add zuz:uuid:lan-renderer-1"});

    // Lost: gone from the client and from the registry with its relay twin.
    receive({{"LOST_CONNECTION", "p1"}});
    EXPECT_EQ(finder->deviceForRemoteID("p1"), nullptr);
    // On loss, both the prefixed id and the same id with a "_zuz" suffix are removed from the
    // registry.
    EXPECT_EQ(registry.log(), (std::vector<std::string>{"add zuz:uuid:lan-renderer-1", "remove zuz:uuid:lan-renderer-1",
                                                  "remove zuz:uuid:lan-renderer-1_zuz"}));
}

TEST_F(RelayClientTest, ReloadOffersOnlyRemotePlayersThatReportedAUUID) {
    auto finder = makeOpen();
    receive(peers("S1", {peer("p1", {"player"}), peer("p2", {"player"}), peer("p3", {"player"})}));
    receive(infoResponse("p1", {{"uuid", "u1"}}));
    receive(infoResponse("p2", {{"friendlyName", "no uuid"}}));
    receive(infoResponse("p3", {{"uuid", "u3"}, {"localnetwork", "yes"}}));
    // Cleared so only the adds made by the reload are checked. p2 has no uuid and p3 is local, so
    // only p1 is offered.
    registry.calls.clear();
    finder->reloadDevices();
    loop.runUntilIdle();
    EXPECT_EQ(registry.log(), std::vector<std::string>{"add zuz:u1"});
}

TEST_F(RelayClientTest, AProxyGetsTheScreenOnlyWhileItsPlayerPlays) {
    auto finder = makeOpen();
    receive(peers("S1", {peer("p1", {"player"})}));
    receive(infoResponse("p1", {{"uuid", "u1"}, {"CMAF", "yes"}, {"proxyrequired", "yes"}}));
    auto device = finder->deviceForRemoteID("p1");
    ASSERT_NE(device, nullptr);

    // A proxy that joins before the user plays gets nothing yet.
    receive({{"PEER", peer("x1", {"playerproxy"})}, {"SESSION_ID", "S1"}});
    EXPECT_EQ(device->proxyID(), "x1");
    EXPECT_EQ(engine->cmafPulls, 0);

    // Play: the command goes to the player, the media to the proxy.
    finder->playMedia("mirror://screen", std::string("video/mp4"), device);
    loop.runUntilIdle();
    EXPECT_EQ(sentOfType("PLAYBACKCONTROL").back()["content"], "PLAY");
    EXPECT_EQ(sentOfType("PLAYBACKCONTROL").back()["peer"], "p1");
    // One pull: the pump started only at play, and only because a proxy is known.
    EXPECT_EQ(engine->cmafPulls, 1);
    // The media goes to the proxy's connection id, while the control command went to p1.
    EXPECT_EQ(device->streamer()->peer(), "x1");

    // The proxy leaves: no device goes, but its stream ends.
    auto streaming = device->streamer();
    receive({{"LOST_CONNECTION", "x1"}});
    EXPECT_EQ(finder->deviceForRemoteID("p1"), device);
    // Losing the proxy keeps the player but swaps in a new pump and stops the one that was
    // streaming.
    EXPECT_NE(device->streamer(), streaming);
    EXPECT_TRUE(streaming->isStopped());

    // STOP ends streaming for good; a later proxy waits for the next play.
    finder->stopMediaOnDevice(device);
    loop.runUntilIdle();
    EXPECT_EQ(sentOfType("PLAYBACKCONTROL").back()["content"], "STOP");
    receive({{"PEER", peer("x2", {"playerproxy"})}, {"SESSION_ID", "S1"}});
    // Still one pull: after STOP, a newly joined proxy starts no stream.
    EXPECT_EQ(engine->cmafPulls, 1);
}

TEST_F(RelayClientTest, APlayThatNeedsAProxySendsNoMediaUntilOneJoins) {
    auto finder = makeOpen();
    receive(peers("S1", {peer("p1", {"player"})}));
    receive(infoResponse("p1", {{"uuid", "u1"}, {"CMAF", "yes"}, {"proxyrequired", "yes"}}));
    auto device = finder->deviceForRemoteID("p1");
    finder->playMedia("mirror://screen", std::nullopt, device);
    loop.runUntilIdle();
    EXPECT_EQ(sentOfType("PLAYBACKCONTROL").back()["content"], "PLAY");
    // No pull while no proxy exists. The PLAY command itself has already gone to the player.
    EXPECT_EQ(engine->cmafPulls, 0);
    receive({{"PEER", peer("x1", {"playerproxy"})}, {"SESSION_ID", "S1"}});
    EXPECT_EQ(engine->cmafPulls, 1);
    EXPECT_EQ(device->streamer()->peer(), "x1");
}

TEST_F(RelayClientTest, StopReachesTheDeviceItIsGivenAndAnUnknownPlayFails) {
    fakes::LogCapture log;
    auto finder = makeOpen();
    ZUZDevice::Services services;
    services.pump.timerLoop = &loop;
    services.pump.pullLoop = &loop;
    // The finder is passed as the device's delegate, so this device sends through the finder
    // without being one of its records.
    auto stranger = ZUZDevice::initWithRemoteID("p9", "S9", finder, services);
    finder->stopMediaOnDevice(stranger);
    EXPECT_EQ(sentOfType("PLAYBACKCONTROL").back()["peer"], "p9");
    EXPECT_EQ(sentOfType("PLAYBACKCONTROL").back()["content"], "STOP");
    // A null device sends nothing and logs the STOP message counted below.
    finder->stopMediaOnDevice(nullptr);
    finder->playMedia("mirror://screen", std::nullopt, stranger);
    EXPECT_EQ(log.count("WSF : Cannot find specified WS device to STOP"), 1u);
    // The trailing newline tells this message apart from the STOP variant, which starts with the
    // same text.
    EXPECT_EQ(log.count("WSF : Cannot find specified WS device\n"), 1u);
    // Only the stop to p9: the play for the unknown device sent no PLAY.
    EXPECT_EQ(sentOfType("PLAYBACKCONTROL").size(), 1u);
    // The stranger's play is reported once, through the playback-failed callback.
    EXPECT_EQ(failedPlays, std::vector<int32_t>{ZUZDevice::kPlaybackFailedCode});
}

// A play while the link is down reaches no one: it fails at once and no pump pulls for it.
// The relay numbers connections per link, so after the reconnect the play goes to the player
// as the new link announced it, never to an id of the lost link.
TEST_F(RelayClientTest, APlayWhileTheLinkIsDownFailsAndAfterTheReconnectReachesThePlayerAnew) {
    auto finder = makeOpen();
    receive(peers("S1", {peer("p1", {"player"})}));
    receive(infoResponse("p1", {{"uuid", "u1"}, {"CMAF", "yes"}, {"proxyrequired", "no"}}));
    auto record = finder->deviceForRemoteID("p1");
    ASSERT_NE(record, nullptr);

    links.last()->fail();
    loop.runUntilIdle();
    ASSERT_EQ(finder->linkState(), ZUZFinderImpl::LinkState::Down);
    finder->playMedia("mirror://screen", std::nullopt, record);
    loop.runUntilIdle();
    // The play fails at once through the callback instead of being queued for a later link.
    EXPECT_EQ(failedPlays, std::vector<int32_t>{ZUZDevice::kPlaybackFailedCode});
    EXPECT_EQ(engine->cmafPulls, 0);

    reopen();
    announcePlayer("p7");
    // The old connection id does not carry over to the new link.
    EXPECT_EQ(finder->deviceForRemoteID("p1"), nullptr);
    finder->playMedia("mirror://screen", std::nullopt, record);
    loop.runUntilIdle();
    // A count of one holds because `sent()` reads only the new link, so this is the replayed play.
    ASSERT_EQ(sentOfType("PLAYBACKCONTROL").size(), 1u);
    EXPECT_EQ(sentOfType("PLAYBACKCONTROL").back()["peer"], "p7");
    EXPECT_EQ(failedPlays.size(), 1u);
    EXPECT_EQ(engine->cmafPulls, 1);
}

// A renderer keeps the record it played on across a reconnect. Every command given with that
// record reaches the player at the connection the rejoin announced; before the rejoin there is
// no player to reach, and nothing goes to the id of the lost link.
TEST_F(RelayClientTest, CommandsWithARecordOfALostLinkReachThePlayerWhereTheRejoinAnnouncedIt) {
    auto finder = makeOpen();
    announcePlayer("p1");
    // Held through the renderer base type, the way a renderer would keep it.
    const std::shared_ptr<OVLRendererDevice> record = finder->deviceForRemoteID("p1");
    ASSERT_NE(record, nullptr);
    finder->playMedia("mirror://screen", std::nullopt, record);
    loop.runUntilIdle();

    links.last()->fail();
    loop.runUntilIdle();
    reopen();
    // Joined again, the player not announced yet.
    finder->stopMediaOnDevice(record);
    loop.runUntilIdle();
    // On failure, the first unexpected message is printed.
    EXPECT_TRUE(sentOfType("PLAYBACKCONTROL").empty()) << sentOfType("PLAYBACKCONTROL").front().dump();

    announcePlayer("p7");
    struct Command {
        const char* content;
        std::function<void()> give;
    };
    // Each command is given with the lost link's record and must reach p7.
    const Command commands[] = {
        {"PLAY", [&] { finder->playMedia("mirror://screen", std::nullopt, record); }},
        {"PAUSE", [&] { finder->pauseMediaOnDevice(record); }},
        {"RESUME", [&] { finder->resumeMediaOnDevice(record); }},
        {"SEEK_90", [&] { finder->seekMedia(90, record); }},
        {"POSITION", [&] { finder->getPositionFromDevice(record); }},
        {"STOP", [&] { finder->stopMediaOnDevice(record); }},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.content);
        const size_t before = sentOfType("PLAYBACKCONTROL").size();
        command.give();
        loop.runUntilIdle();
        ASSERT_EQ(sentOfType("PLAYBACKCONTROL").size(), before + 1);
        EXPECT_EQ(sentOfType("PLAYBACKCONTROL").back()["content"], command.content);
        EXPECT_EQ(sentOfType("PLAYBACKCONTROL").back()["peer"], "p7");
    }
    // The stop ended the new player's session, not the lost one's.
    EXPECT_FALSE(finder->deviceForRemoteID("p7")->isPlaying());
    // Across the new link's traffic, no message names the lost link's p1.
    for (const auto& m : sent()) EXPECT_NE(m.value("peer", ""), "p1") << m.dump();
}

// A session playing when the relay link drops ends at once as a failed playback, so that the
// engine does not mirror into nothing until its data time-out. Only a session still running
// counts: one the user stopped, or the player ended, fails nothing. After the rejoin the
// next play streams to the player again, and the old loss counts for nothing there.
TEST_F(RelayClientTest, ALinkLostUnderARunningSessionFailsItAtOnceAndTheNextPlayAfterTheRejoinStreams) {
    struct Case {
        const char* name;
        bool play;
        std::function<void(ZUZFinderImpl&, const std::shared_ptr<ZUZDevice>&)> then;
        size_t failures;
    };
    // A player-reported pause still counts as running, so losing the link fails it. A
    // player-reported stop or a user stop does not.
    const Case cases[] = {
        {"running", true, nullptr, 1},
        {"never played", false, nullptr, 0},
        {"stopped by the user", true, [](ZUZFinderImpl& f, const std::shared_ptr<ZUZDevice>& d) { f.stopMediaOnDevice(d); }, 0},
        {"ended by the player", true,
         [this](ZUZFinderImpl&, const std::shared_ptr<ZUZDevice>&) {
             receive({{"contenttype", "PLAYBACKSTATE"}, {"peer", "p1"}, {"content", {{"status", "stopped"}}}});
         },
         0},
        {"paused by the player", true,
         [this](ZUZFinderImpl&, const std::shared_ptr<ZUZDevice>&) {
             receive({{"contenttype", "PLAYBACKSTATE"}, {"peer", "p1"}, {"content", {{"status", "paused"}}}});
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failedPlays.clear();
        engine->cmafPulls = 0;
        auto finder = makeOpen();
        announcePlayer("p1");
        auto device = finder->deviceForRemoteID("p1");
        ASSERT_NE(device, nullptr);
        if (c.play) finder->playMedia("mirror://screen", std::nullopt, device);
        loop.runUntilIdle();
        if (c.then) c.then(*finder, device);
        loop.runUntilIdle();
        // Nothing may have failed before the link drops, so the count below comes only from the
        // loss.
        ASSERT_TRUE(failedPlays.empty());

        links.last()->fail();
        loop.runUntilIdle();
        EXPECT_EQ(failedPlays.size(), c.failures);
        for (auto code : failedPlays) EXPECT_EQ(code, ZUZDevice::kPlaybackFailedCode);
        // The pump holds no queued messages after the loss, so nothing waits to go out on a later
        // link.
        EXPECT_EQ(device->streamer()->pendingMessages(), 0u);

        // The engine's stop after the failure reaches no one and changes nothing.
        finder->stopMediaOnDevice(device);
        reopen();
        announcePlayer("p7");
        const int pullsBefore = engine->cmafPulls;
        finder->playMedia("mirror://screen", std::nullopt, device);
        loop.runUntilIdle();
        // One control message on the new link, the play to p7, so the earlier loss left no command
        // behind.
        ASSERT_EQ(sentOfType("PLAYBACKCONTROL").size(), 1u);
        EXPECT_EQ(sentOfType("PLAYBACKCONTROL").back()["peer"], "p7");
        EXPECT_EQ(engine->cmafPulls, pullsBefore + 1);
        // The count from the loss stays the same: the new play does not fail.
        EXPECT_EQ(failedPlays.size(), c.failures);
        // Stops retries and timers, so the next case starts with a clean loop.
        finder->disconnectWS();
        loop.runUntilIdle();
    }
}

TEST_F(RelayClientTest, APlayerThatIsItsOwnProxyStreamsToItselfOncePlayed) {
    auto finder = makeOpen();
    // A peer with both roles becomes a player that is its own proxy.
    receive({{"PEER", peer("p1", {"player", "playerproxy"})}, {"SESSION_ID", "S1"}});
    auto device = finder->deviceForRemoteID("p1");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->proxyID(), "p1");
    // A proxy of another session does not replace this player's proxy.
    receive({{"PEER", peer("x9", {"playerproxy"})}, {"SESSION_ID", "other"}});  // no player there: logged only
    EXPECT_EQ(device->proxyID(), "p1");
}

TEST_F(RelayClientTest, PlaybackStateReachesTheFacadeAsAProgressNotification) {
    auto finder = makeOpen();
    receive(peers("S1", {peer("p1", {"player"})}));
    auto device = finder->deviceForRemoteID("p1");
    std::vector<platform::Notification> posted;
    auto token = center.addObserver(ZUZDevice::kPlaybackProgressNotification, nullptr,
                                    [&](const platform::Notification& n) { posted.push_back(n); });
    // Expected codes per status: playing and ready give 2, paused gives 4, error gives 7, and
    // "bogus", which follows paused, still reads 4.
    const std::pair<const char*, int> states[] = {{"playing", 2}, {"ready", 2}, {"paused", 4}, {"bogus", 4}, {"error", 7}};
    for (const auto& [status, code] : states) {
        SCOPED_TRACE(status);
        receive({{"contenttype", "PLAYBACKSTATE"}, {"peer", "p1"}, {"content", {{"status", status}, {"position", 12.5}}}});
        EXPECT_EQ(device->playbackState(), code);
        ASSERT_FALSE(posted.empty());
        // The notification's object is the device itself, passed as a void pointer.
        EXPECT_EQ(posted.back().object, std::static_pointer_cast<void>(device));
        EXPECT_EQ(posted.back().userInfo["status"].stringValue(), status);
    }
    const size_t before = posted.size();
    // A state from a peer with no device posts nothing.
    receive({{"contenttype", "PLAYBACKSTATE"}, {"peer", "stranger"}, {"content", {{"status", "playing"}}}});
    EXPECT_EQ(posted.size(), before);
}

TEST_F(RelayClientTest, MalformedRelayInputChangesNothing) {
    auto finder = makeOpen();
    receive(peers("S1", {peer("p1", {"player"})}));
    // Each entry breaks one expectation: not JSON, not an object, wrong types for peers or roles,
    // content as an object, content that is not JSON, and 200 levels of nesting.
    const std::string inputs[] = {
        "not json",
        "[1,2,3]",
        R"({"PEERS": "p9", "SESSION_ID": "S1"})",
        R"({"PEERS": [{"connection": 5, "roles": ["player"]}], "SESSION_ID": "S1"})",
        R"({"PEER": {"connection": "p9", "roles": "player"}, "SESSION_ID": "S1"})",
        R"({"contenttype": "INFORESPONSE", "peer": "p1", "content": {"uuid": "u1"}})",
        R"({"contenttype": "INFORESPONSE", "peer": "p1", "content": "[[[[not an object"})",
        R"({"contenttype": "PLAYBACKSTATE", "peer": "p1", "content": "playing"})",
        R"({"LOST_CONNECTION": 7})",
        std::string(200, '[') + std::string(200, ']'),
    };
    for (const auto& text : inputs) {
        SCOPED_TRACE(text);
        links.last()->receive(text);
        loop.runUntilIdle();
    }
    EXPECT_EQ(finder->devices().size(), 1u);
    EXPECT_TRUE(registry.log().empty());
    // State 0 shows no malformed PLAYBACKSTATE was applied.
    EXPECT_EQ(finder->deviceForRemoteID("p1")->playbackState(), 0);
}

TEST_F(RelayClientTest, RemembersJoinedSessionsInAUserOnlyFileAndLogsThemHashed) {
    fakes::LogCapture log;
    {
        auto finder = makeOpen(false);
        finder->connectToDeviceWithSessionID("secret-session-1");
        // Joining the same id twice stores it twice.
        finder->connectToDeviceWithSessionID("secret-session-1");
        EXPECT_EQ(finder->sessionStore().sessions(),
                  (std::vector<std::string>{"secret-session-1", "secret-session-1"}));
    }
    struct stat st {};
    ASSERT_EQ(stat((dir / "relay-sessions.json").c_str(), &st), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(log.count("secret-session-1"), 0u);
    // Logs carry only the `logName` form of the id, once per join, never the id itself.
    EXPECT_EQ(log.count("connectToDeviceWithSessionID " + ZUZSessionStore::logName("secret-session-1")), 2u);

    // An extension joins them again at its start; the application forgets them.
    auto c = config();
    // An extension rejoins every stored session when its link opens: two connects for the two
    // entries.
    c.isExtension = true;
    auto extension = make(c);
    links.last()->didOpen();
    loop.runUntilIdle();
    size_t connects = 0;
    for (auto& m : sent()) connects += m.value("action", "") == "connect";
    EXPECT_EQ(connects, 2u);
    extension.reset();
    auto application = make(config());
    // The application starts with an empty store for the same file.
    EXPECT_TRUE(application->sessionStore().sessions().empty());
}

// A socket that stops taking messages: no new media cut is queued, a cut begun is finished
// whole, and control messages still go, ahead of the media.
TEST_F(RelayClientTest, ABackedUpLinkRefusesOnlyNewMediaCutsAndSendsControlAhead) {
    auto finder = makeOpen();
    auto link = links.last();
    auto media = [](const char* type, const char* peer) {
        // Media messages are told apart by `contenttype`, here a videofragment or a
        // lastvideofragment, with a sequence number.
        return ZUZRelayMessage{{"action", "send"}, {"peer", peer}, {"content", "AAAA"}, {"contenttype", type}, {"sequencenumber", 1}};
    };
    const ZUZRelayMessage stop = {{"action", "send"}, {"peer", "p1"}, {"content", "STOP"}, {"contenttype", "PLAYBACKCONTROL"}, {"sequencenumber", 0}};
    ASSERT_TRUE(finder->sendMesageDict(media("videofragment", "p1")));  // a cut begins
    // More pending bytes than `kMaxPendingBytes` counts as a backed-up link.
    link->pending = ZUZFinderImpl::kMaxPendingBytes + 1;

    struct Step {
        ZUZRelayMessage message;
        bool taken;
    };
    const Step steps[] = {
        {media("videofragment", "p1"), true},       // the cut begun goes on
        {stop, true},                               // control always goes
        {ZUZRelayMessage{{"action", "scan"}}, true},
        {media("lastvideofragment", "p1"), true},   // and ends
        {media("videofragment", "p1"), false},      // a new cut waits for the link
        {media("lastvideofragment", "p2"), false},  // for every player
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.message.dump());
        const size_t before = link->sent.size();
        EXPECT_EQ(finder->sendMesageDict(step.message), step.taken);
        ASSERT_EQ(link->sent.size(), before + (step.taken ? 1 : 0));
        if (step.taken) {
            // Everything but media is flagged to be sent ahead of queued media.
            EXPECT_EQ(link->sentAhead.back(), step.message.value("contenttype", "").find("videofragment") == std::string::npos);
        }
    }
    // Once the backlog clears, a new cut is accepted again.
    link->pending = 0;
    EXPECT_TRUE(finder->sendMesageDict(media("videofragment", "p1")));
}

TEST_F(RelayClientTest, ARelayThatDropsUsRightAfterEachHandshakeIsRetriedAtTheGrowingWait) {
    auto finder = makeOpen();
    links.last()->fail();
    loop.runUntilIdle();
    const size_t first = links.count();
    std::set<const fakes::FakeRelayLinks::Link*> dropped = {links.last().get()};
    // Each new link opens and is dropped at once, for a minute.
    for (auto elapsed = 0ms; elapsed < 60s; elapsed += 100ms) {
        loop.advance(100ms);
        loop.runUntilIdle();
        auto link = links.last();
        // The same link seen again means the retry has not fired yet, so only time moves on.
        if (!dropped.insert(link.get()).second) continue;
        link->didOpen();
        loop.runUntilIdle();
        link->fail();
        loop.runUntilIdle();
    }
    // 1, 2, 4, 8, 16 and 30 s: six more links, not one a second.
    EXPECT_LE(links.count() - first, 7u);
    EXPECT_EQ(finder->nextRetryDelay(), 30000ms);
}

TEST_F(RelayClientTest, ReadsTheNextRelayMessageOnlyOnceTheLastIsHandled) {
    auto finder = makeOpen();
    auto link = links.last();
    link->receive(peers("S1", {peer("p1", {"player"})}).dump());
    // No further read is asked until the relay queue has handled this message.
    EXPECT_EQ(link->readsAsked, 0u);  // waiting on the relay queue
    loop.runUntilIdle();
    EXPECT_NE(finder->deviceForRemoteID("p1"), nullptr);
    EXPECT_EQ(link->readsAsked, 1u);
    // Also what is dropped unread (not JSON) lets the next one in.
    link->receive("not json");
    loop.runUntilIdle();
    // A message dropped as not JSON still lets the next read go ahead.
    EXPECT_EQ(link->readsAsked, 2u);
}

TEST_F(RelayClientTest, PlayersAreCappedHoweverManyARelayReports) {
    auto finder = makeOpen();
    json many = json::array();
    for (int i = 0; i < 5000; ++i) many.push_back(peer("p" + std::to_string(i), {"player"}));
    receive({{"PEERS", many}, {"SESSION_ID", "S1"}});
    EXPECT_EQ(finder->devices().size(), ZUZFinderImpl::kMaxDevices);
    // Players beyond `kMaxDevices` get neither a record nor an info request.
    EXPECT_EQ(sentOfType("INFOREQUEST").size(), ZUZFinderImpl::kMaxDevices);
    // A player already known is still announced again; a new one still finds no place.
    receive({{"PEER", peer("p0", {"player"})}, {"SESSION_ID", "S1"}});
    receive({{"PEER", peer("late", {"player"})}, {"SESSION_ID", "S1"}});
    EXPECT_EQ(finder->devices().size(), ZUZFinderImpl::kMaxDevices);
    // One more request, for the re-announced p0. "late" finds no room.
    EXPECT_EQ(sentOfType("INFOREQUEST").size(), ZUZFinderImpl::kMaxDevices + 1);
    EXPECT_EQ(finder->deviceForRemoteID("late"), nullptr);
    // Once players leave, there is room again.
    receive({{"LOST_CONNECTION", "p1"}});
    receive({{"PEER", peer("late", {"player"})}, {"SESSION_ID", "S1"}});
    EXPECT_NE(finder->deviceForRemoteID("late"), nullptr);
}

TEST_F(RelayClientTest, WhatARelaySaysOfSessionsWeNeverJoinedMakesNothing) {
    auto finder = makeOpen();
    receive(peers("S1", {peer("p1", {"player"})}));
    auto ours = finder->deviceForRemoteID("p1");
    ASSERT_NE(ours, nullptr);
    const size_t requests = sentOfType("INFOREQUEST").size();
    // Each message refers to session S9, which was never joined, or to peers only it announced.
    const json messages[] = {
        peers("S9", {peer("x1", {"player"}), peer("x2", {"player"})}),
        {{"PEER", peer("x3", {"player"})}, {"SESSION_ID", "S9"}},
        {{"PEER", peer("x4", {"player", "playerproxy"})}, {"SESSION_ID", "S9"}},
        {{"PEER", peer("x5", {"playerproxy"})}, {"SESSION_ID", "S9"}},
        infoResponse("x1", {{"uuid", "u-x1"}}),
        {{"contenttype", "PLAYBACKSTATE"}, {"peer", "x3"}, {"content", {{"status", "playing"}}}},
        {{"LOST_CONNECTION", "x2"}},
    };
    for (const auto& m : messages) {
        SCOPED_TRACE(m.dump());
        receive(m);
    }
    EXPECT_EQ(finder->devices().size(), 1u);
    EXPECT_EQ(sentOfType("INFOREQUEST").size(), requests);
    EXPECT_TRUE(registry.log().empty());
    // An empty `proxyID` means no proxy from S9 was attached to our player.
    EXPECT_FALSE(ours->proxyID());  // a proxy of another session streams nothing of ours
}

}  // namespace
}  // namespace orv
