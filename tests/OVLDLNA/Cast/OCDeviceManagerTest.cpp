/*
 * Exercises OCDeviceManager over a real TCP connection to a castv2 receiver peer: the opening PING
 * and CONNECT, answers to heartbeats, reassembly of frames, delivery by namespace, the frame-size
 * limit, the exact JSON of receiver commands and the ways a connection ends. Most tests use the
 * CastPeerTest fixture, whose connect() opens the manager and whose delegate records events as
 * strings such as "connected on work queue" or "failed none". Messages the peer received are read
 * back decoded through wireMessages, with namespace, source, destination and JSON payload, and
 * waitForWire blocks until a given count is reached. The last test builds its own run loops
 * because it needs endpoints that cannot be opened.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "OVLDLNA/Cast/OCConstants.h"
#include "OVLDLNA/Cast/OCDeviceManager.h"
#include "OVLDLNA/Cast/OCHeartbeatChannel.h"
#include "fakes/CastPeerTestSupport.h"
#include "fakes/LogCapture.h"

namespace orv {
namespace {

using fakes::RecordingChannel;
using fakes::wireMessages;
using nlohmann::json;

constexpr char kTestNamespace[] = "urn:x-cast:com.orvanelle.test";

using OCDeviceManagerPeerTest = fakes::CastPeerTest;

TEST_F(OCDeviceManagerPeerTest, OpensWithPingThenConnectAndAnswersEveryPing) {
    connect();
    EXPECT_TRUE(manager->connected());
    // The handshake is exactly two messages in this order; any other write at connect time would
    // break the size check.
    auto wire = wireMessages(*peer);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].ns, kOCHeartbeatNamespace);
    EXPECT_EQ(wire[0].payload, json({{"type", "PING"}}));
    EXPECT_EQ(wire[1].ns, kOCConnectionNamespace);
    EXPECT_EQ(wire[1].payload, json({{"type", "CONNECT"}}));
    for (const auto& m : wire) {
        EXPECT_EQ(m.source, "sender-0");
        EXPECT_EQ(m.destination, "receiver-0");
    }
    // The manager registers the heartbeat channel itself; the test checks only that it exists and
    // reports that it is not connected.
    auto heartbeat = manager->channelForNamespace(kOCHeartbeatNamespace);
    ASSERT_TRUE(heartbeat);
    EXPECT_FALSE(heartbeat->isConnected());

    // The peer already answered our PING with a PONG, which must get no answer; its own PING
    // gets exactly one. The probe written last shows nothing else was queued before it.
    ASSERT_TRUE(peer->send(kOCHeartbeatNamespace, "receiver-0", "sender-12", R"({"type":"PING"})"));
    ASSERT_TRUE(waitForWire(3));
    manager->sendTextMessage("probe", kTestNamespace);
    ASSERT_TRUE(waitForWire(4));
    wire = wireMessages(*peer);
    EXPECT_EQ(wire[2].ns, kOCHeartbeatNamespace);
    EXPECT_EQ(wire[2].payload, json({{"type", "PONG"}}));
    EXPECT_EQ(wire[2].source, "sender-0");
    EXPECT_EQ(wire[2].destination, "receiver-0");
    EXPECT_EQ(wire[3].ns, kTestNamespace);
    // The delegate heard only the connection, with no failure caused by the PING, the PONG or the
    // probe.
    EXPECT_EQ(delegate->log.events(), std::vector<std::string>{"connected on work queue"});
}

TEST_F(OCDeviceManagerPeerTest, ReadsFramesWhateverPiecesTheyArriveIn) {
    connect();
    auto channel = std::make_shared<RecordingChannel>(kTestNamespace);
    ASSERT_TRUE(manager->addChannel(channel));
    const json frame{{"namespace", kTestNamespace}, {"source", "receiver-0"}, {"destination", "sender-0"}};

    auto split = frame;
    // Asks the peer to write this frame cut into pieces of 2, 2, 5, 7 and 9 bytes, so the manager
    // must carry partial length prefixes and bodies across reads.
    split.update({{"cmd", "sendSplit"}, {"data", "split-frame"}, {"pieces", {2, 2, 5, 7, 9}}});
    ASSERT_TRUE(peer->commandAndWait(split, "sent"));
    ASSERT_TRUE(peer->send(kTestNamespace, "receiver-0", "sender-0", "next-frame"));
    const std::string large(20000, 'x');  // several times the first receive buffer
    ASSERT_TRUE(peer->send(kTestNamespace, "receiver-0", "sender-0", large));

    ASSERT_TRUE(channel->received.waitForCount(3));
    // Order and content both hold: the split frame comes out whole, and the two frames after it
    // stay separate from it.
    EXPECT_EQ(channel->received.events(), (std::vector<std::string>{"split-frame", "next-frame", large}));
}

TEST_F(OCDeviceManagerPeerTest, DeliversByNamespaceAloneAndDropsWhatItCannotUse) {
    fakes::LogCapture log;
    connect();
    auto receiver = std::make_shared<RecordingChannel>(kOCReceiverNamespace);
    ASSERT_TRUE(manager->addChannel(receiver));

    // The hex is the raw bytes on the socket: a four-byte length prefix of zero and no body, which
    // is logged as a frame of 0 bytes.
    ASSERT_TRUE(peer->commandAndWait({{"cmd", "sendRaw"}, {"hex", "00000000"}}, "sent"));  // empty body
    ASSERT_TRUE(
        peer->commandAndWait({{"cmd", "sendRaw"}, {"hex", "00000003ffffff"}}, "sent"));  // not a message
    // No channel claims this namespace, so the message is dropped without ending the connection.
    ASSERT_TRUE(peer->send("urn:x-cast:com.orvanelle.nobody", "receiver-0", "sender-0", "unclaimed"));
    // A CLOSE on the connection namespace does not end the manager's connection: connected() stays
    // true and no "failed none" is reported.
    ASSERT_TRUE(peer->send(kOCConnectionNamespace, "receiver-0", "sender-0", R"({"type":"CLOSE"})"));
    // Each payload equals its destination, so the recording shows that all three reached the
    // receiver channel whatever the destination was.
    for (const char* destination : {"sender-0", "sender-4242", "*"})
        ASSERT_TRUE(peer->send(kOCReceiverNamespace, "receiver-0", destination, destination));

    ASSERT_TRUE(receiver->received.waitForCount(3));
    EXPECT_EQ(receiver->received.events(), (std::vector<std::string>{"sender-0", "sender-4242", "*"}));
    EXPECT_TRUE(manager->connected());
    EXPECT_EQ(delegate->log.count("failed none"), 0u);
    EXPECT_TRUE(log.contains("Cast frame of 0 bytes is not a complete message"));
    EXPECT_TRUE(log.contains("Cast frame of 3 bytes is not a complete message"));
}

// A receiver's payload that is not UTF-8 (a Latin-1 name) reaches the channels as UTF-8, so that
// their JSON reader neither throws nor drops the message.
TEST_F(OCDeviceManagerPeerTest, APayloadThatIsNotUTF8ReachesTheChannelsReadAsLatin1) {
    connect();
    auto channel = std::make_shared<RecordingChannel>(kTestNamespace);
    ASSERT_TRUE(manager->addChannel(channel));
    // The message written by hand: the peer's protobuf writer would refuse the byte.
    const std::string payload = "{\"name\":\"K\xfc" "che\"}";
    std::string message;
    // Each field gets the key number << 3 | 2 (length-delimited) and a one-byte length, so every
    // text must stay under 128 bytes; field 2 gives key 0x12 and field 6 gives 0x32.
    auto field = [&message](int number, const std::string& text) {
        message += char(number << 3 | 2);
        message += char(text.size());
        message += text;
    };
    message += std::string("\x08\x00", 2);  // protocol version
    field(2, "receiver-0");
    field(3, "sender-0");
    field(4, kTestNamespace);
    message += std::string("\x28\x00", 2);  // a string payload
    field(6, payload);
    // Eight hex digits of big-endian length come first, then each byte as two hex digits, so the
    // 0xfc byte goes out as fc.
    std::string hex = fmt::format("{:08x}", message.size());
    for (unsigned char c : message) hex += fmt::format("{:02x}", c);
    ASSERT_TRUE(peer->commandAndWait({{"cmd", "sendRaw"}, {"hex", hex}}, "sent"));
    ASSERT_TRUE(channel->received.waitForCount(1));
    // The byte 0xfc read as Latin-1 is U+00FC, which arrives in its two-byte UTF-8 form.
    EXPECT_EQ(channel->received.events(), std::vector<std::string>{"{\"name\":\"K\u00fcche\"}"});
}

TEST_F(OCDeviceManagerPeerTest, AFrameOverTheLimitClosesTheConnectionWithAnError) {
    fakes::LogCapture log;
    connect();
    // A payload of 70000 bytes exceeds the 65536-byte frame limit named in the log line checked
    // below.
    ASSERT_TRUE(peer->send(kTestNamespace, "receiver-0", "sender-0", std::string(70000, 'y')));
    // The oversize frame is reported with the same stream error as a connection that cannot open.
    ASSERT_TRUE(delegate->log.waitFor("failed stream/8/Failed to open stream"));
    EXPECT_TRUE(peer->waitForEvent("disconnect"));
    EXPECT_TRUE(log.contains("over the limit of 65536 bytes; closing the connection"));
}

TEST_F(OCDeviceManagerPeerTest, AReceiverThatClosesIsReportedWithoutError) {
    connect();
    ASSERT_TRUE(peer->commandAndWait({{"cmd", "close"}}, "closed"));
    // A close from the receiver's side counts as a failure with no error, and it is reported
    // exactly once.
    ASSERT_TRUE(delegate->log.waitFor("failed none"));
    EXPECT_EQ(delegate->log.count("failed none"), 1u);
}

TEST_F(OCDeviceManagerPeerTest, NothingIsWrittenBeforeTheConnectionOpens) {
    // makeManager builds the manager without connecting, so the calls below run before any
    // connection exists.
    manager = makeManager(peer->port());
    // The call is accepted, yet the wire checked below shows "after" directly behind CONNECT, so
    // "early" was not written ahead of it.
    EXPECT_TRUE(manager->sendTextMessage("early", kTestNamespace));
    EXPECT_FALSE(manager->launchApplication("ABCD1234"));  // no heartbeat channel yet
    EXPECT_FALSE(manager->stopApplication());

    auto first = std::make_shared<RecordingChannel>(kTestNamespace);
    auto second = std::make_shared<RecordingChannel>(kTestNamespace);
    EXPECT_TRUE(manager->addChannel(first));
    // A second channel on a namespace already taken is refused and left without a device manager,
    // while the first stays registered.
    EXPECT_FALSE(manager->addChannel(second));
    EXPECT_EQ(manager->channelForNamespace(kTestNamespace), first);
    EXPECT_EQ(second->deviceManager(), nullptr);
    EXPECT_FALSE(second->sendTextMessage("orphan"));

    manager->connect();
    ASSERT_TRUE(delegate->log.waitFor("connected on work queue"));
    ASSERT_TRUE(first->sendTextMessage("after"));
    // Three messages: PING, CONNECT, then the channel's "after", whose text is read from the
    // peer's raw message log.
    ASSERT_TRUE(waitForWire(3));
    auto wire = wireMessages(*peer);
    EXPECT_EQ(wire[0].type(), "PING");
    EXPECT_EQ(wire[1].type(), "CONNECT");
    EXPECT_EQ(peer->messages()[2]["data"], "after");
}

TEST_F(OCDeviceManagerPeerTest, ReceiverCommandsCarryTheirExactJson) {
    connect();
    ASSERT_TRUE(manager->addChannel(std::make_shared<RecordingChannel>(kOCReceiverNamespace)));

    struct Command {
        std::function<bool()> send;
        json payload;
    };
    // Each command is paired with the exact payload it must write; requestId counts 1, 2, 3 across
    // LAUNCH and the two STOPs, while SET_VOLUME and GET_STATUS carry none.
    const std::vector<Command> commands = {
        {[&] { return manager->launchApplication("ABCD1234"); },
         {{"type", "LAUNCH"},
          {"appId", "ABCD1234"},
          {"requestId", 1},
          {"parameters", {{"relaunchIfRunning", 0}}}}},
        {[&] { return manager->stopApplication(); }, {{"type", "STOP"}, {"requestId", 2}}},
        {[&] { return manager->stopApplicationWithSessionID("session-9"); },
         {{"type", "STOP"}, {"sessionId", "session-9"}, {"requestId", 3}}},
        {[&] { return manager->setVolume(0.3f); }, {{"type", "SET_VOLUME"}, {"volume", {{"level", 0.3}}}}},
        {[&] { return manager->setMuted(true); }, {{"type", "SET_VOLUME"}, {"volume", {{"muted", true}}}}},
        {[&] { return manager->requestDeviceStatus(); }, {{"type", "GET_STATUS"}}},
    };
    for (const auto& c : commands) EXPECT_TRUE(c.send());
    // Relaunching with true, joining and leaving all return false; the wire check below covers
    // only the six commands after the handshake.
    EXPECT_FALSE(manager->launchApplication("ABCD1234", true));
    EXPECT_FALSE(manager->joinApplication("ABCD1234"));
    EXPECT_FALSE(manager->leaveApplication());

    // The first two wire messages are the handshake, so command i sits at index 2 + i.
    ASSERT_TRUE(waitForWire(2 + commands.size()));
    auto wire = wireMessages(*peer);
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i].payload.dump());
        const auto& m = wire[2 + i];
        EXPECT_EQ(m.ns, kOCReceiverNamespace);
        EXPECT_EQ(m.source, "sender-0");
        EXPECT_EQ(m.destination, "receiver-0");
        EXPECT_EQ(m.payload, commands[i].payload);
    }
}

TEST_F(OCDeviceManagerPeerTest, DisconnectTellsTheDelegateAtOnceAndStillWritesWhatWasQueued) {
    connect();
    ASSERT_TRUE(manager->addChannel(std::make_shared<RecordingChannel>(kOCReceiverNamespace)));
    ASSERT_TRUE(manager->stopApplication());
    manager->disconnect();
    // Synchronous, on this thread, before the connection is closed.
    EXPECT_EQ(delegate->log.events().back(), "disconnected none");
    EXPECT_EQ(delegate->disconnectThread, std::this_thread::get_id());

    ASSERT_TRUE(peer->waitForEvent("disconnect"));
    auto wire = wireMessages(*peer);
    // PING, CONNECT and the STOP that was queued before disconnect: the close comes only after the
    // queued write.
    ASSERT_EQ(wire.size(), 3u);
    EXPECT_EQ(wire[2].type(), "STOP");
    // Running an empty task through the work queue waits until the queued close has been handled,
    // after which connected() is false.
    manager->executeWorkAndWait([] {});
    EXPECT_FALSE(manager->connected());
}

TEST_F(OCDeviceManagerPeerTest, ReleasingTheManagerClosesItsConnection) {
    connect();
    // Dropping the test's reference is enough for the peer to see the connection go.
    manager.reset();
    EXPECT_TRUE(peer->waitForEvent("disconnect"));
}

TEST(OCDeviceManager, AConnectionThatCannotOpenIsAStreamError) {
    platform::AsioRunLoop network("CastTestNet");
    platform::ManualRunLoop timers;
    network.start();
    uint16_t closedPort;
    {
        // A listener bound to port 0 receives a free port from the system and releases it when
        // this block ends, leaving a port where nothing listens.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closedPort = probe.local_endpoint().port();
    }
    // Three ways to fail: a refused port, an address that does not parse, and 70000, above the
    // 65535 that a TCP port can hold.
    for (const auto& [address, port] : std::vector<std::pair<std::string, uint32_t>>{
             {"127.0.0.1", closedPort}, {"not an address", 8009}, {"127.0.0.1", 70000}}) {
        SCOPED_TRACE(address + ":" + std::to_string(port));
        auto delegate = std::make_shared<fakes::RecordingDeviceManagerDelegate>();
        auto manager = OCDeviceManager::create(std::make_shared<OCDevice>(address, port),
                                               "com.orvanelle.tests", {&network.ioContext(), &timers});
        manager->setDelegate(delegate);
        manager->connect();
        ASSERT_TRUE(delegate->log.waitForCount(1));
        // Each case is reported once with the same stream error, whatever the cause.
        EXPECT_EQ(delegate->log.events(), std::vector<std::string>{"failed stream/8/Failed to open stream"});
        EXPECT_FALSE(manager->connected());
    }
    network.stop();
}

}  // namespace
}  // namespace orv
