#include "OVLDLNA/Families/LG/LGSRWebSocket.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <mutex>

#include "fakes/FakeLGTV.h"
#include "fakes/PeerAvailability.h"
#include "fakes/WaitUntil.h"
#include "platform/AsioRunLoop.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

struct Recorder : LGSRWebSocketDelegate {
    void webSocketDidReceiveMessage(LGSRWebSocket&, const std::string& message) override { add("message " + message); }
    void webSocketDidOpen(LGSRWebSocket&) override { add("open"); }
    void webSocketDidFailWithError(LGSRWebSocket&, const LGSRWebSocketError& e) override {
        add("fail " + std::to_string(e.code) + " " + e.text);
    }
    void webSocketDidCloseWithCode(LGSRWebSocket&, int code, const std::string& reason, bool clean) override {
        add("close " + std::to_string(code) + " " + reason + (clean ? " clean" : " unclean"));
    }
    void webSocketDidGetCertificates(LGSRWebSocket&, const std::vector<std::string>& records) override {
        add("certificates " + (records.empty() ? std::string("none") : records.front()));
    }
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return events;
    }
    bool has(const std::string& prefix) {
        for (const auto& e : all())
            if (e.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

// Resident memory of this process in MiB, from /proc.
long residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return 0;
}

struct Counter : LGSRWebSocketDelegate {
    void webSocketDidReceiveMessage(LGSRWebSocket&, const std::string&) override { ++messages; }
    size_t messages = 0;
};

class LGSRWebSocketPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        tv_ = fakes::FakeLGTV::start(&why);
        if (!tv_) ORV_PEER_UNAVAILABLE(why);
        network_.start();
    }
    void TearDown() override {
        if (socket_) socket_->close();
        network_.stop();
    }

    std::shared_ptr<LGSRWebSocket> makeSocket(std::optional<std::string> pin = std::nullopt) {
        LGSRWebSocket::Config config;
        config.io = &network_.ioContext();
        config.delegateLoop = &loop_;
        config.host = "127.0.0.1";
        config.port = tv_->port();
        config.pinnedKeySHA256 = std::move(pin);
        socket_ = LGSRWebSocket::create(config, delegate_);
        return socket_;
    }

    bool waitFor(const std::string& prefix) {
        return fakes::waitUntil([&] {
            loop_.runUntilIdle();
            return delegate_->has(prefix);
        });
    }

    void openAndWait() {
        makeSocket()->open();
        ASSERT_TRUE(waitFor("open"));
        ASSERT_TRUE(tv_->peer().waitForEvent("message"));
    }

    platform::AsioRunLoop network_{"lg-test-network"};
    platform::ManualRunLoop loop_;
    std::shared_ptr<Recorder> delegate_ = std::make_shared<Recorder>();
    std::unique_ptr<fakes::FakeLGTV> tv_;
    std::shared_ptr<LGSRWebSocket> socket_;
};

TEST_F(LGSRWebSocketPeerTest, TheHelloIsTheFirstFrameAndEarlierSendsAreDropped) {
    auto socket = makeSocket();
    socket->send("{\"too\":\"early\"}");
    socket->open();
    ASSERT_TRUE(waitFor("open"));
    socket->send("{\"id\":\"3\"}");
    ASSERT_TRUE(tv_->peer().waitForEvent("message", 2));
    const auto messages = tv_->received();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], LGSRWebSocket::kHello);
    EXPECT_EQ(messages[1], "{\"id\":\"3\"}");
    EXPECT_EQ(socket->readyState(), LGSRWebSocket::Open);
    // The TV's hello answer reaches the owner as an ordinary message.
    EXPECT_TRUE(waitFor("message {\"id\":1,\"type\":\"hello\""));
    EXPECT_TRUE(delegate_->has("certificates " + tv_->keyPin()));
    const auto upgrade = tv_->peer().eventsNamed("upgrade").front()["headers"];
    EXPECT_EQ(upgrade.value("host", ""), "127.0.0.1:" + std::to_string(tv_->port()));
    EXPECT_FALSE(upgrade.contains("origin"));
}

TEST_F(LGSRWebSocketPeerTest, HandshakeRefusalsAreReportedWithTheirCodes) {
    struct Case {
        const char* mode;
        const char* expected;
    };
    const Case cases[] = {
        {"404", "fail 2132 received bad response code from server 404"},
        {"badaccept", "fail 2133 Invalid Sec-WebSocket-Accept response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "handshake"}, {"mode", c.mode}}));
        delegate_ = std::make_shared<Recorder>();
        makeSocket()->open();
        ASSERT_TRUE(waitFor("fail"));
        EXPECT_EQ(delegate_->all(), (std::vector<std::string>{"certificates " + tv_->keyPin(), c.expected}));
        EXPECT_EQ(socket_->readyState(), LGSRWebSocket::Closed);
    }
}

TEST_F(LGSRWebSocketPeerTest, APinnedKeyIsComparedBeforeAnythingIsSent) {
    makeSocket(tv_->keyPin())->open();
    ASSERT_TRUE(waitFor("open"));
    socket_->close();

    ASSERT_TRUE(tv_->swapCertificate());
    const size_t upgradesBefore = tv_->peer().count("upgrade");
    delegate_ = std::make_shared<Recorder>();
    makeSocket(std::string(64, '0'))->open();
    ASSERT_TRUE(waitFor("fail"));
    EXPECT_TRUE(delegate_->has("fail 23556 Invalid server cert"));
    EXPECT_FALSE(delegate_->has("open"));
    // A wrongly sent upgrade would reach the TV before that of a trusted connection opened after.
    delegate_ = std::make_shared<Recorder>();
    makeSocket(tv_->keyPin())->open();
    ASSERT_TRUE(waitFor("open"));
    ASSERT_TRUE(tv_->caughtUp());
    EXPECT_EQ(tv_->peer().count("upgrade"), upgradesBefore + 1);
}

TEST_F(LGSRWebSocketPeerTest, MessagesAssembledFromFragmentsWhateverComesBetween) {
    struct Case {
        const char* what;
        const char* hex;       // raw frames the TV writes
        const char* expected;  // what the owner hears
    };
    const Case cases[] = {
        {"text split inside a two-byte character", "010268c38004a96c6c6f", "message h\xc3\xa9llo"},
        {"ping between the fragments of a message", "0102616289017080026364", "message abcd"},
    };
    openAndWait();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "raw"}, {"hex", c.hex}}));
        EXPECT_TRUE(waitFor(c.expected)) << ::testing::PrintToString(delegate_->all());
    }
    EXPECT_TRUE(tv_->peer().waitForEvent("pong"));
    EXPECT_EQ(tv_->peer().eventsNamed("pong").front().value("data", ""), "p");
    EXPECT_EQ(socket_->readyState(), LGSRWebSocket::Open);
}

TEST_F(LGSRWebSocketPeerTest, FramesTheClientRefusesCloseTheConnectionWithTheirCode) {
    struct Case {
        const char* what;
        const char* hex;
        int closeCodeAtTV;  // the close code our client answers with
    };
    const Case cases[] = {
        {"close with a reserved code", "880203ed", 1002},
        {"close with a code out of range", "88021388", 1002},
        {"close with a code this client does not take", "880203f4", 1002},
        {"close of one byte", "880103", 1002},
        {"close reason that is not UTF-8", "880403e8fffe", 1002},
        {"text that is not UTF-8", "8102fffe", 1007},
        {"control frame that is fragmented", "0900", 1002},
        {"masked frame from the server", "8182010203046b", 1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        delegate_ = std::make_shared<Recorder>();
        const size_t closesBefore = tv_->peer().count("close");
        openAndWait();
        ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "raw"}, {"hex", c.hex}}));
        // The frame is read once the owner has taken the hello answer before it.
        ASSERT_TRUE(fakes::waitUntil([&] {
            loop_.runUntilIdle();
            return tv_->peer().count("close") > closesBefore;
        }));
        EXPECT_EQ(tv_->peer().eventsNamed("close").back().value("code", 0), c.closeCodeAtTV);
        // The owner hears of the end once, and the client is done. The state turns Closed before
        // the report is posted to the owner's loop, so the report is waited for, not assumed.
        auto endings = [&] {
            size_t n = 0;
            for (const auto& e : delegate_->all()) n += e.rfind("close", 0) == 0 || e.rfind("fail", 0) == 0;
            return n;
        };
        ASSERT_TRUE(fakes::waitUntil([&] {
            loop_.runUntilIdle();
            return socket_->readyState() == LGSRWebSocket::Closed && endings() > 0;
        })) << ::testing::PrintToString(delegate_->all());
        std::this_thread::sleep_for(20ms);
        loop_.runUntilIdle();
        EXPECT_EQ(endings(), 1u) << ::testing::PrintToString(delegate_->all());
        socket_.reset();
    }
}

TEST_F(LGSRWebSocketPeerTest, TheTVsCloseIsReportedWithItsCodeAndReason) {
    openAndWait();
    ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "close"}, {"code", 4001}, {"reason", "bye"}}));
    EXPECT_TRUE(waitFor("close 4001 bye clean")) << ::testing::PrintToString(delegate_->all());
    EXPECT_EQ(socket_->readyState(), LGSRWebSocket::Closed);
}

TEST_F(LGSRWebSocketPeerTest, TheOwnersCloseEndsTheConnectionAtOnceAndSilencesTheClient) {
    openAndWait();
    socket_->close();
    ASSERT_TRUE(tv_->peer().waitForEvent("close"));
    EXPECT_EQ(tv_->peer().eventsNamed("close").back().value("code", 0), 1000);
    ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "send"}, {"text", "late"}}));
    std::this_thread::sleep_for(50ms);
    loop_.runUntilIdle();
    EXPECT_FALSE(delegate_->has("message late"));
    EXPECT_FALSE(delegate_->has("close"));
    socket_->send("after close");  // dropped without a crash
    EXPECT_EQ(socket_->readyState(), LGSRWebSocket::Closed);
}

// A close that finds a frame on its way lets it finish and still says goodbye with its code.
TEST_F(LGSRWebSocketPeerTest, TheOwnersCloseFollowsAFrameOnItsWay) {
    openAndWait();
    const std::string large(4 << 20, 'x');
    socket_->send(large);  // queued on the connection before the close
    socket_->close();
    ASSERT_TRUE(tv_->peer().waitForEvent("close"));
    EXPECT_EQ(tv_->peer().eventsNamed("close").back().value("code", 0), 1000);
    EXPECT_EQ(tv_->peer().eventsNamed("message").back().value("text", std::string()).size(), large.size());
}

TEST_F(LGSRWebSocketPeerTest, ATVThatDropsTheConnectionIsReportedAsAnUncleanEnd) {
    openAndWait();
    ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "drop"}}));
    EXPECT_TRUE(waitFor("close 0 Stream end encountered unclean"));
}

// What waits on the owner's loop keeps nothing of the connection alive: the owner may let the
// socket go and its network loop end before the loop runs again, as the application's quit does.
TEST(LGSRWebSocket, ReportsWaitingOnTheOwnersLoopOutliveNeitherTheSocketNorItsNetwork) {
    std::string why;
    auto tv = fakes::FakeLGTV::start(&why);
    if (!tv) ORV_PEER_UNAVAILABLE(why);
    platform::ManualRunLoop loop;
    auto network = std::make_unique<platform::AsioRunLoop>("lg-test-network");
    network->start();
    auto delegate = std::make_shared<Recorder>();
    LGSRWebSocket::Config config;
    config.io = &network->ioContext();
    config.delegateLoop = &loop;
    config.host = "127.0.0.1";
    config.port = tv->port();
    auto socket = LGSRWebSocket::create(config, delegate);
    socket->open();
    // The TV answers the hello: the open and the answer wait on the loop, which does not run.
    ASSERT_TRUE(fakes::waitUntil([&] { return loop.pendingCount() >= 2; }));
    std::weak_ptr<LGSRWebSocket> gone = socket;
    socket.reset();
    network->stop();
    network.reset();
    EXPECT_TRUE(gone.expired());
    loop.runUntilIdle();
    EXPECT_TRUE(delegate->all().empty());
}

TEST(LGSRWebSocket, NobodyListeningFailsTheOpen) {
    platform::AsioRunLoop network{"lg-test-network"};
    network.start();
    platform::ManualRunLoop loop;
    auto delegate = std::make_shared<Recorder>();
    LGSRWebSocket::Config config;
    config.io = &network.ioContext();
    config.delegateLoop = &loop;
    config.host = "127.0.0.1";
    config.port = 1;  // nothing listens on tcpmux
    auto socket = LGSRWebSocket::create(config, delegate);
    socket->open();
    EXPECT_TRUE(fakes::waitUntil([&] {
        loop.runUntilIdle();
        return delegate->has("fail");
    }));
    EXPECT_EQ(socket->readyState(), LGSRWebSocket::Closed);
    network.stop();
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// A TV that sends 1 MB messages as fast as TLS takes them while the owner's loop is busy: the
// client reads no further than the message the loop has not handled yet, so neither its memory
// nor the loop's queue grows; once the loop runs, reading resumes; a close ends it at once.
TEST_F(LGSRWebSocketPeerTest, AFloodWaitsForTheOwnersLoopAndTheCloseEndsItAtOnce) {
    auto counter = std::make_shared<Counter>();
    LGSRWebSocket::Config config;
    config.io = &network_.ioContext();
    config.delegateLoop = &loop_;
    config.host = "127.0.0.1";
    config.port = tv_->port();
    socket_ = LGSRWebSocket::create(config, counter);
    socket_->open();
    ASSERT_TRUE(fakes::waitUntil([&] {
        loop_.runUntilIdle();
        return counter->messages == 1;  // the hello answer
    }));
    const long before = residentMiB();
    ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "flood"}, {"bytes", 1 << 20}}));

    // The loop does not run. A reader that keeps reading lets the TV send on without end;
    // kernel buffers hold only a few of these messages.
    const size_t kFar = 64;
    EXPECT_FALSE(tv_->peer().waitForEvent("flooded", kFar, 5s)) << "the client read on while its loop was busy";
    EXPECT_LE(loop_.pendingCount(), 1u);
    const long held = residentMiB() - before;
    EXPECT_LT(held, 48) << "MiB held for a loop that does not run";

    // The loop runs again: one message at a time, reading resumes after each.
    size_t mostWaiting = 0;
    ASSERT_TRUE(fakes::waitUntil([&] {
        mostWaiting = std::max(mostWaiting, loop_.pendingCount());
        loop_.runUntilIdle();
        return counter->messages > kFar;
    }, 60s));
    EXPECT_LE(mostWaiting, 1u);

    // Closed in the middle of the flood: the TV sees the connection end well within the
    // three seconds a quit may take.
    const size_t closesBefore = tv_->peer().count("close");
    const auto closing = std::chrono::steady_clock::now();
    socket_->close();
    ASSERT_TRUE(tv_->peer().waitForEvent("close", closesBefore + 1, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
    loop_.runUntilIdle();
    std::cout << "flood: " << held << " MiB held while the loop was busy, close took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing).count()
              << " ms\n";
}

}  // namespace
}  // namespace orv
