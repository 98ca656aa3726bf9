#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "OVLDLNA/Families/ReceiverFamily.h"
#include "OVLDLNA/Server/WSServer.h"
#include "fakes/PeerAvailability.h"
#include "fakes/ProcessMemory.h"
#include "fakes/PythonPeer.h"
#include "fakes/RecordingRegistryPort.h"
#include "fakes/ReceiverAppTestSupport.h"
#include "platform/AsioRunLoop.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

using namespace orv;
using namespace orv::fakes;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Frame heads a client writes: the opcode, with the FIN bit on the last piece of a message.
constexpr uint8_t kFin = 0x80;
constexpr uint8_t kContinuation = 0x0;
constexpr uint8_t kText = 0x1;
constexpr uint8_t kBinary = 0x2;
constexpr uint8_t kClose = 0x8;
constexpr uint8_t kPing = 0x9;
constexpr uint8_t kPong = 0xA;

// A client frame. The mask is all zeros, so the payload goes as it is.
std::string frame(uint8_t head, std::string_view payload) {
    std::string frame(1, static_cast<char>(head));
    const size_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(0x80 | size);
    } else if (size < 65536) {
        frame += static_cast<char>(0x80 | 126);
        for (int shift : {8, 0}) frame += static_cast<char>((size >> shift) & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
    }
    frame.append(4, '\0');
    frame += payload;
    return frame;
}

std::string textFrame(std::string_view payload) { return frame(kFin | kText, payload); }

// A frame the server sent.
struct ServerFrame {
    uint8_t opcode = 0;
    std::string payload;
    // The status code of a close frame.
    int closeCode() const {
        return payload.size() >= 2 ? (uint8_t(payload[0]) << 8) | uint8_t(payload[1]) : 1005;
    }
};

// A machine on the LAN that misbehaves: a connection from `from`, with a websocket handshake
// (Beast's client) or none, after which it writes raw frames and reads nothing until it looks
// for the end of the connection.
class HostileClient {
public:
    enum class Offer { Taken, Stalled, Closed };

    HostileClient(const std::string& from, const std::string& server, uint16_t port, bool handshake,
                  int receiveBuffer = 0)
        : ws_(io_) {
        namespace net = boost::asio;
        auto& socket = ws_.next_layer();
        boost::system::error_code ec;
        socket.open(net::ip::tcp::v4(), ec);
        if (!ec && receiveBuffer) socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer), ec);
        if (!ec) socket.bind({net::ip::make_address(from), 0}, ec);
        if (!ec) socket.connect({net::ip::make_address(server), port}, ec);
        if (!ec && handshake) ws_.handshake(server, "/", ec);
        ok_ = !ec;
    }
    bool ok() const { return ok_; }

    // Writes all of `bytes`, waiting while the server takes none; false once it ended the connection.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Writes what it can of `bytes` (what is left stays in it): Stalled once the server has
    // taken nothing for `stall`.
    Offer offer(std::string_view& bytes, std::chrono::milliseconds stall) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd(), POLLOUT, 0};
                if (::poll(&p, 1, static_cast<int>(stall.count())) == 0) return Offer::Stalled;
            } else if (!(n < 0 && errno == EINTR)) {
                return Offer::Closed;
            }
        }
        return Offer::Taken;
    }

    // Whether the server has ended the connection by now; what it sent is read and dropped.
    bool closed() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n == 0) return true;
            return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        }
    }
    bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil([&] { return closed(); }, limit, std::chrono::milliseconds(5));
    }

    // Ends a write waiting in another thread.
    void abort() { ::shutdown(fd(), SHUT_RDWR); }

    // The next frame from the server; none once it ended the connection or sent nothing more
    // within `limit`.
    std::optional<ServerFrame> readFrame(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto frame = takeFrame()) return frame;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[65536];
            const ssize_t n = ::recv(fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return std::nullopt;
            if (n > 0) inbox_.append(buffer, size_t(n));
        }
    }

    // The status of the server's answer to an upgrade request written by hand; none once it
    // ended the connection without one.
    std::optional<int> readResponseStatus(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const size_t at = inbox_.find("\r\n\r\n"); at != std::string::npos) {
                const std::string head = inbox_.substr(0, at);
                inbox_.erase(0, at + 4);
                if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return std::nullopt;
                return std::stoi(head.substr(9, 3));
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::recv(fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return std::nullopt;
            if (n > 0) inbox_.append(buffer, size_t(n));
        }
    }

    // The server has read everything written before: it answered a ping written after it.
    // False when the connection ended first.
    bool pingPong() {
        const std::string token = "probe " + std::to_string(++pings_);
        if (!write(frame(kFin | kPing, token))) return false;
        while (auto frame = readFrame()) {
            if (frame->opcode == kPong && frame->payload == token) return true;
            if (frame->opcode == kClose) return false;
        }
        return false;
    }

private:
    int fd() { return ws_.next_layer().native_handle(); }

    std::optional<ServerFrame> takeFrame() {
        if (inbox_.size() < 2) return std::nullopt;
        size_t length = uint8_t(inbox_[1]) & 0x7f;
        size_t at = 2;
        const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (inbox_.size() < at + extra) return std::nullopt;
        if (extra) {
            length = 0;
            for (size_t i = 0; i < extra; ++i) length = (length << 8) | uint8_t(inbox_[at + i]);
            at += extra;
        }
        if (inbox_.size() < at + length) return std::nullopt;
        ServerFrame frame{uint8_t(inbox_[0] & 0x0f), inbox_.substr(at, length)};
        inbox_.erase(0, at + length);
        return frame;
    }

    std::string inbox_;
    int pings_ = 0;

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    bool ok_ = false;
};

// A family that writes down each envelope it is offered and answers as it is told.
class RecordingFamily : public ReceiverFamily {
public:
    RecordingFamily(std::vector<std::string>& log, std::string name, std::optional<bool> answer)
        : log_(log), name_(std::move(name)), answer_(answer) {}
    std::optional<bool> claimEnvelope(const std::string& peer, const ReceiverEnvelope& envelope) override {
        const std::string status = envelope.message ? (*envelope.message)["status"].stringValue() : "";
        log_.push_back(name_ + ": " + envelope.uuid.value_or("") + " from " + peer + " " + status);
        return answer_;
    }

private:
    std::vector<std::string>& log_;
    std::string name_;
    std::optional<bool> answer_;
};

// Machines we do not know that open websocket connections to the server without pause, a
// thread each (127.0.0.10 on), each keeping its newest few open.
class Churn {
public:
    Churn(const std::string& server, uint16_t port, int hosts) {
        for (int h = 0; h < hosts; ++h) {
            threads_.emplace_back([this, server, port, from = "127.0.0." + std::to_string(10 + h)] {
                std::deque<std::unique_ptr<HostileClient>> open;
                while (!stop_) {
                    if (paused_) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                    open.push_back(std::make_unique<HostileClient>(from, server, port, true));
                    if (open.back()->ok()) ++admitted_;
                    if (open.size() > 6) open.pop_front();
                }
            });
        }
    }
    ~Churn() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }
    // Connections that got through their handshake.
    size_t admitted() const { return admitted_; }
    // Paused, each thread keeps what it has open and opens no more.
    void pause(bool paused) { paused_ = paused; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<size_t> admitted_{0};
    std::vector<std::thread> threads_;
};

class WSServerTest : public ::testing::Test {
protected:
    void SetUp() override { network.start(); }
    void TearDown() override {
        server.reset();
        network.stop();
    }

    // A server on a run of free ports (all released unless told otherwise), for `device`.
    // With `anyPort` the server is given no range and the system picks its port.
    void startServer(int ports = 4, int held = 0, std::string address = "127.0.0.1", bool anyPort = false) {
        run = std::make_unique<PortRun>(ports);
        run->releaseFrom(held);
        address_ = std::move(address);
        WSServer::Config config;
        config.ioContext = &network.ioContext();
        config.mainLoop = &loop;
        config.minPort = run->first;
        config.maxPort = static_cast<uint16_t>(run->first + ports - 1);
        if (anyPort) config.minPort = config.maxPort = 0;
        config.wifiIPAddress = [this] { return std::optional<std::string>(address_); };
        config.registry = &registry;
        config.center = &center;
        config.families = [this] { return families; };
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

    // The server started and the app connected to it from `bind` (the TV's address); null (the
    // failure reported) when either does not happen.
    std::unique_ptr<PythonPeer> startWithConnectedApp(const std::string& bind = "127.0.0.1") {
        startServer();
        if (!waitStarted()) {
            ADD_FAILURE() << "the server did not start";
            return nullptr;
        }
        auto peer = app();
        if (!peer || !connect(*peer, bind) || !pumpUntil(loop, [&] { return server->isConnectedTo(bind); })) {
            ADD_FAILURE() << "the app did not connect";
            return nullptr;
        }
        return peer;
    }

    bool barrier(PythonPeer& peer) { return routedSoFar(peer, loop); }

    std::unique_ptr<HostileClient> hostile(const std::string& from, bool handshake = true, int receiveBuffer = 0) {
        auto client = std::make_unique<HostileClient>(from, address_, server->port(), handshake, receiveBuffer);
        if (!client->ok()) ADD_FAILURE() << "no connection from " << from;
        return client;
    }

    // The server closes with `code`; the peer stays silent and is dropped after the close grace.
    void expectClosedWith(HostileClient& client, int code, const std::string& from) {
        const auto close = client.readFrame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, kClose);
        EXPECT_EQ(close->closeCode(), code);
        loop.advance(WSServer::kCloseGrace);
        EXPECT_TRUE(client.waitClosed());
        EXPECT_TRUE(pumpUntil(loop, [&] { return !server->isConnectedTo(from); }));
    }

    platform::AsioRunLoop network{"ws-test-network"};
    platform::ManualRunLoop loop;
    platform::NotificationCenter center;
    platform::NotificationCenter::Subscription startedToken;
    int startedPosts = 0;
    std::unique_ptr<PortRun> run;
    std::string address_;
    // Its current device is the one the test sets.
    fakes::RecordingRegistryPort registry;
    std::vector<std::string> withoutCurrent;
    std::vector<std::shared_ptr<ReceiverFamily>> families{
        std::make_shared<RecordingFamily>(withoutCurrent, "family", std::nullopt)};
    std::shared_ptr<WSServer> server;
};

std::shared_ptr<RecordingReceiverApp> tv(std::string uuid = "tv-uuid", std::string host = "127.0.0.1",
                                         OVLRendererKind kind = OVLRendererKind::ReceiverApp) {
    return std::make_shared<RecordingReceiverApp>(std::move(uuid), std::move(host), kind);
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

// Given no port range, the server announces the port the system picked, and the app reaches it
// there.
TEST_F(WSServerTest, AServerOnAnyPortAnnouncesThePortItGot) {
    REQUIRE_APP_PEER();
    registry.current = tv();
    startServer(4, 0, "127.0.0.1", true);
    ASSERT_TRUE(waitStarted());
    ASSERT_NE(server->port(), 0);
    EXPECT_EQ(server->serverURL(), "ws://127.0.0.1:" + std::to_string(server->port()));
    auto peer = app();
    ASSERT_TRUE(peer && connect(*peer));
    EXPECT_TRUE(pumpUntil(loop, [&] { return server->isConnectedTo("127.0.0.1"); }));
}

TEST_F(WSServerTest, AnswersTheKeepAliveWithoutBotheringTheDevice) {
    REQUIRE_APP_PEER();
    auto device = tv();
    registry.current = device;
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
    registry.current = device;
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
    registry.current = lg;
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
    EXPECT_EQ(withoutCurrent, std::vector<std::string>{"family: 127.0.0.1 from 127.0.0.1 none"});
}

TEST_F(WSServerTest, TheFirstFamilyThatClaimsTheEnvelopeEndsTheRouting) {
    REQUIRE_APP_PEER();
    families = {std::make_shared<RecordingFamily>(withoutCurrent, "not mine", std::nullopt),
                std::make_shared<RecordingFamily>(withoutCurrent, "mine", true),
                std::make_shared<RecordingFamily>(withoutCurrent, "never asked", true)};
    auto peer = startWithConnectedApp();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->command({{"cmd", "send"}, {"text", json{{"uuid", "tv-1"}, {"message", {{"status", "playing"}}}}.dump()}}));
    ASSERT_TRUE(barrier(*peer));
    EXPECT_EQ(withoutCurrent, (std::vector<std::string>{"not mine: tv-1 from 127.0.0.1 playing",
                                                        "mine: tv-1 from 127.0.0.1 playing"}));
}

TEST_F(WSServerTest, RoutesNothingWhileTheCurrentDeviceIsNoReceiverApp) {
    REQUIRE_APP_PEER();
    auto device = std::make_shared<RecordingReceiverApp>("tv-uuid", "127.0.0.1", OVLRendererKind::UPnPRenderer);
    registry.current = device;
    auto peer = startWithConnectedApp();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->command({{"cmd", "status"}, {"uuid", "tv-uuid"}, {"message", {{"status", "none"}}}}));
    ASSERT_TRUE(barrier(*peer));
    EXPECT_TRUE(device->messages.empty());
}

TEST_F(WSServerTest, IgnoresBinaryAndDropsAnOversizedTextButKeepsServing) {
    REQUIRE_APP_PEER();
    auto device = tv();
    registry.current = device;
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
    registry.current = tv();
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
    registry.current = device;
    auto peer = startWithConnectedApp();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->command({{"cmd", "close"}}));
    EXPECT_TRUE(pumpUntil(loop, [&] { return device->socketClosed == 1; }));
    EXPECT_FALSE(server->connectionEstablished());
    EXPECT_FALSE(server->isConnectedTo("127.0.0.1"));
    EXPECT_FALSE(server->send("127.0.0.1", R"({"instruction":"STOP"})"));
}

// A failing connection restarts the server only for an LG app that was current when the server
// started and whose app is launched, and only when it is the TV's own; a clean close never does.
TEST_F(WSServerTest, AFailingLGAppConnectionRestartsTheServerWhileItsAppIsLaunched) {
    REQUIRE_APP_PEER();
    struct Case {
        const char* name;
        bool lgApp;
        bool launched;
        const char* end;
        const char* from;
        bool restarts;
    };
    const Case cases[] = {
        {"LG app launched, connection fails", true, true, "reset", "127.0.0.1", true},
        {"LG app launched, connection closes", true, true, "close", "127.0.0.1", false},
        {"LG app launched, another machine's connection fails", true, true, "reset", "127.0.0.2", false},
        {"LG app not launched", true, false, "reset", "127.0.0.1", false},
        {"another receiver app", false, true, "reset", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = tv();
        device->lgApp = c.lgApp;
        device->launched = c.launched;
        registry.current = device;
        startedPosts = 0;
        auto peer = startWithConnectedApp(c.from);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->command({{"cmd", c.end}}));
        ASSERT_TRUE(pumpUntil(loop, [&] { return !server->isConnectedTo(c.from); }));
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
    registry.current = device;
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

// An app that sends keep-alives and reads nothing used to grow the answers waiting for it
// without end.
TEST_F(WSServerTest, AnAppThatReadsNothingLosesItsConnectionOnceTooMuchWaitsForIt) {
    REQUIRE_APP_PEER();
    registry.current = tv();
    startServer();
    ASSERT_TRUE(waitStarted());
    auto flooder = hostile("127.0.0.2", true, 4096);
    ASSERT_TRUE(resetPeakResident() || kMemorySanitized);
    const long before = peakResidentKiB();
    std::string pings;
    for (int i = 0; i < 4096; ++i) pings += textFrame(ReceiverAppMessages::kPing);
    // 1.6 million keep-alives at most, 23 MB: far more answers than the limit lets wait. The
    // flood rule ends it first, and the close it was sent goes unanswered.
    bool closed = false;
    for (int batch = 0; batch < 400 && !closed; ++batch) closed = !flooder->write(pings);
    loop.advance(WSServer::kCloseGrace);
    EXPECT_TRUE(closed || flooder->waitClosed(std::chrono::seconds(2)));
    // The device's texts to an app that reads none are held to the same limit: 12 MB of them.
    auto deaf = hostile("127.0.0.3", true, 4096);
    ASSERT_TRUE(pumpUntil(loop, [&] { return server->isConnectedTo("127.0.0.3"); }));
    const std::string text(60000, 'x');
    for (int i = 0; i < 200 && server->send("127.0.0.3", text); ++i) {
    }
    EXPECT_TRUE(deaf->waitClosed());
    if (!kMemorySanitized) {
        EXPECT_LT(peakResidentKiB() - before, 32 * 1024);
    }

    // Everyone else is still served.
    auto theTV = app();
    ASSERT_TRUE(theTV && connect(*theTV));
    ASSERT_TRUE(barrier(*theTV));
}

// Every envelope read used to be copied into work for the main loop at once, however far
// behind the main loop was: a flood grew memory and, at quit, kept the main loop busy.
TEST_F(WSServerTest, AnEnvelopeFloodWaitsInThePeersSocketAndAStopEndsIt) {
    auto device = tv();
    registry.current = device;
    startServer();
    ASSERT_TRUE(waitStarted());
    loop.runUntilIdle();
    auto flooder = hostile("127.0.0.1");
    const json message = {{"status", "playing"}, {"pad", std::string(60000, 'x')}};
    const std::string envelope = textFrame(json{{"uuid", "tv-uuid"}, {"message", message}}.dump());
    constexpr int kEnvelopes = 2000;  // 120 MB
    ASSERT_TRUE(resetPeakResident() || kMemorySanitized);
    const long before = peakResidentKiB();

    // The main loop is not run: the server must stop reading rather than take it all.
    int offered = 0;
    std::string_view rest;
    auto outcome = HostileClient::Offer::Taken;
    while (offered < kEnvelopes && outcome == HostileClient::Offer::Taken) {
        rest = envelope;
        ++offered;
        outcome = flooder->offer(rest, std::chrono::seconds(2));
    }
    ASSERT_EQ(outcome, HostileClient::Offer::Stalled) << "offered " << offered << " envelopes";
    // The envelope being routed, and at most the connection's one deadline for a message in pieces.
    EXPECT_LE(loop.pendingCount(), 2u);

    // The flood goes on while the server stops.
    std::atomic<bool> ended{false};
    std::thread flood([&] {
        for (int i = offered; i < kEnvelopes && flooder->write(rest); ++i) rest = envelope;
        ended = true;
    });
    server->stop();
    const bool stopped = waitUntil([&] { return ended.load(); }, std::chrono::seconds(10));
    if (!stopped) flooder->abort();
    flood.join();
    EXPECT_TRUE(stopped);
    // What the main loop still has to do after the stop is small.
    EXPECT_LE(loop.runUntilIdle(), 4u);
    EXPECT_LE(device->messages.size(), 2u);
    if (!kMemorySanitized) {
        EXPECT_LT(peakResidentKiB() - before, 64 * 1024);
    }
}

// The server used to take the first sixteen connections and refuse all others for as long as
// those stayed: one machine holding them, idle or halfway through a handshake, locked the
// TV's app out.
TEST_F(WSServerTest, NoHostHoldsMoreThanItsShareAndSilentConnectionsGiveWayToTheTV) {
    REQUIRE_APP_PEER();
    struct Case {
        const char* name;
        int hosts;    // 127.0.0.2 on
        int perHost;  // connections each
        bool handshake;
    };
    const Case cases[] = {
        {"one host, idle websockets", 1, 16, true},
        {"one host, handshakes never finished", 1, 16, false},
        {"four hosts at their share, idle websockets", 4, 4, true},
        {"eight hosts at their share, handshakes never finished", 8, 4, false},
    };
    const auto host = [](int i) { return "127.0.0." + std::to_string(2 + i); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = tv();
        registry.current = device;
        startServer();
        ASSERT_TRUE(waitStarted());
        // The oldest give way: beyond a host's share, and beyond the server's connections.
        const int share = int(WSServer::kMaxConnectionsPerHost);
        const int overAll = c.hosts * c.perHost - int(WSServer::kMaxConnections);
        std::vector<std::unique_ptr<HostileClient>> held;
        std::vector<HostileClient*> gone;
        for (int h = 0; h < c.hosts; ++h) {
            for (int i = 0; i < c.perHost; ++i) {
                held.push_back(hostile(host(h), c.handshake));
                if (i < c.perHost - share || int(held.size()) <= overAll) gone.push_back(held.back().get());
            }
        }
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(gone.begin(), gone.end(), [](HostileClient* client) { return client->closed(); });
        }, std::chrono::seconds(10)));

        auto theTV = app();
        ASSERT_TRUE(theTV && connect(*theTV));
        ASSERT_TRUE(theTV->command({{"cmd", "status"}, {"uuid", "tv-uuid"}, {"message", {{"status", "ready"}}}}));
        ASSERT_TRUE(barrier(*theTV));
        ASSERT_EQ(device->messages.size(), 1u);

        // Having spoken for its device, the TV's connection outlasts every newcomer.
        std::vector<std::unique_ptr<HostileClient>> newcomers;
        for (int h = 0; h < 8; ++h)
            for (int i = 0; i < share; ++i) newcomers.push_back(hostile(host(8 + h), c.handshake));
        ASSERT_TRUE(theTV->command({{"cmd", "status"}, {"uuid", "tv-uuid"}, {"message", {{"status", "playing"}}}}));
        ASSERT_TRUE(barrier(*theTV));
        EXPECT_EQ(device->messages.size(), 2u);
        EXPECT_FALSE(theTV->latest([](const json& e) { return e.value("event", "") == "closed"; }));
        server.reset();
    }
}

// The TV's app tells its second name in its first message; any other machine used to be able
// to tell one first, and the TV's own was refused from then on.
TEST_F(WSServerTest, OnlyTheTVsOwnAppTeachesTheLGDeviceItsSecondName) {
    REQUIRE_APP_PEER();
    auto lg = LGTVWSDevice::initWithDictionary(
        {{"serviceId", "webOS TV"}, {"address", "127.0.0.1"}, {"UUID", "tv-1"}, {"ZUZ", "false"}}, {});
    lg->setIsActiveLGTVWSDevice(true);
    registry.current = lg;
    auto theTV = startWithConnectedApp();
    ASSERT_TRUE(theTV);
    auto other = app();
    ASSERT_TRUE(other && connect(*other, "127.0.0.2"));
    auto send = [&](PythonPeer& peer, const std::string& uuid, json message) {
        ASSERT_TRUE(peer.command({{"cmd", "send"}, {"text", json{{"uuid", uuid}, {"message", message}}.dump()}}));
        ASSERT_TRUE(barrier(peer));
    };
    send(*other, "alt-other", {{"status", "none"}, {"msg", "init"}});
    send(*other, "alt-other", {{"status", "paused"}});
    EXPECT_FALSE(lg->alternateHost());
    EXPECT_EQ(lg->playbackState(), ReceiverPlaybackState::None);

    send(*theTV, "alt-1", {{"status", "none"}, {"msg", "init"}});
    EXPECT_EQ(lg->alternateHost(), "alt-1");
    send(*theTV, "alt-1", {{"status", "playing"}});
    EXPECT_EQ(lg->playbackState(), ReceiverPlaybackState::Playing);
    // Its second name from elsewhere still counts for nothing.
    send(*other, "alt-1", {{"status", "paused"}});
    EXPECT_EQ(lg->playbackState(), ReceiverPlaybackState::Playing);
}

// Whatever the peers do, a stop ends every connection and leaves the main loop little to do.
TEST_F(WSServerTest, AStopEndsEveryConnectionWhileTheyFlood) {
    registry.current = tv();
    startServer();
    ASSERT_TRUE(waitStarted());
    auto pinger = hostile("127.0.0.2", true, 4096);
    auto sender = hostile("127.0.0.3");
    std::vector<std::unique_ptr<HostileClient>> idle;
    for (bool handshake : {true, false}) idle.push_back(hostile("127.0.0.4", handshake));

    std::string pings;
    for (int i = 0; i < 1024; ++i) pings += textFrame(ReceiverAppMessages::kPing);
    const std::string envelope =
        textFrame(json{{"uuid", "tv-uuid"}, {"message", {{"pad", std::string(60000, 'x')}}}}.dump());
    std::atomic<int> pingBatches{0};
    std::atomic<int> envelopes{0};
    std::atomic<int> ended{0};
    // Bounded floods: 14 MB of keep-alives, 60 MB of envelopes.
    std::thread pinging([&] {
        while (pingBatches < 1000 && pinger->write(pings)) ++pingBatches;
        ++ended;
    });
    std::thread sending([&] {
        while (envelopes < 1000 && sender->write(envelope)) ++envelopes;
        ++ended;
    });
    const bool flooding = pumpUntil(loop, [&] { return pingBatches >= 20 && envelopes >= 20; }, std::chrono::seconds(30));
    server->stop();
    EXPECT_TRUE(waitUntil([&] { return ended == 2; }, std::chrono::seconds(10)));
    pinger->abort();
    sender->abort();
    pinging.join();
    sending.join();
    EXPECT_TRUE(flooding);
    for (auto& client : idle) EXPECT_TRUE(client->waitClosed());
    EXPECT_LE(loop.runUntilIdle(), 8u);
    EXPECT_FALSE(server->connectionEstablished());
}

// Newcomers from machines we do not know each pushed out the oldest connection that had not yet
// spoken for a device: under a steady stream of them from several addresses, the TV's app lost
// its connection before it could speak.
//
// Addresses that had only announced a renderer ranked with the TV whose app had spoken for it
// while it was not the current device: their churn pushed the TV's connection out in turn.
TEST_F(WSServerTest, ChurnFromUnknownAddressesLeavesAKnownReceiversConnectionInPlace) {
    REQUIRE_APP_PEER();
    struct Case {
        const char* name;
        bool current;      // else only filed in the registry
        bool churnFiled;   // the churning addresses each have a renderer's record
        bool speaksFirst;  // the TV's app speaks for it before the churn
    };
    const Case cases[] = {
        {"the current receiver", true, false, false},
        {"another receiver in the registry", false, false, false},
        {"another receiver that has spoken, churn from renderers in the registry", false, true, true},
    };
    const std::string theTV = "127.0.0.2";
    const int churning = 7;  // 127.0.0.10 on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = tv("tv-uuid", theTV);
        {
            std::lock_guard lock(registry.mutex);
            registry.current = c.current ? device : nullptr;
            registry.byHost = {{theTV, device}};
            for (int h = 0; h < churning && c.churnFiled; ++h) {
                const std::string host = "127.0.0." + std::to_string(10 + h);
                registry.byHost[host] = tv("renderer-" + host, host, OVLRendererKind::UPnPRenderer);
            }
        }
        withoutCurrent.clear();
        startServer();
        ASSERT_TRUE(waitStarted());
        Churn churn(address_, server->port(), churning);
        ASSERT_TRUE(pumpUntil(loop, [&] { return churn.admitted() >= WSServer::kMaxConnections; }));
        // The second app comes after the first has gone, and fares the same.
        for (size_t attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(attempt);
            // Before it has spoken, the TV's connection ranks with the churning renderers.
            churn.pause(c.speaksFirst);
            auto tvApp = app();
            ASSERT_TRUE(tvApp && connect(*tvApp, theTV));
            ASSERT_TRUE(pumpUntil(loop, [&] { return server->isConnectedTo(theTV); }));
            if (c.speaksFirst) {
                ASSERT_TRUE(tvApp->command({{"cmd", "status"}, {"uuid", "tv-uuid"}, {"message", {{"status", "ready"}}}}));
                ASSERT_TRUE(barrier(*tvApp));
                churn.pause(false);
            }
            // Far more newcomers than the server has places.
            const size_t before = churn.admitted();
            ASSERT_TRUE(pumpUntil(loop, [&] { return churn.admitted() >= before + 4 * WSServer::kMaxConnections; }));

            ASSERT_TRUE(tvApp->command({{"cmd", "status"}, {"uuid", "tv-uuid"}, {"message", {{"status", "playing"}}}}));
            ASSERT_TRUE(barrier(*tvApp));
            if (c.current) {
                EXPECT_EQ(device->messages.size(), attempt);
            } else {
                ASSERT_FALSE(withoutCurrent.empty());
                EXPECT_EQ(withoutCurrent.back(), "family: tv-uuid from 127.0.0.2 playing");
            }
            EXPECT_TRUE(server->send(theTV, R"({"instruction":"PLAY"})"));
            EXPECT_TRUE(tvApp->waitForText([](const std::string& t) { return t == R"({"instruction":"PLAY"})"; }));
            EXPECT_FALSE(tvApp->latest([](const json& e) { return e.value("event", "") == "closed"; }));
            ASSERT_TRUE(tvApp->command({{"cmd", "close"}}));
            ASSERT_TRUE(pumpUntil(loop, [&] { return !server->isConnectedTo(theTV); }));
        }
        churn.stop();
        server.reset();
    }
}

// A message begun and never finished held its connection for as long as its peer sent a piece
// of it now and then.
TEST_F(WSServerTest, AMessageLeftUnfinishedEndsItsConnectionWithAPolicyClose) {
    auto device = tv();
    registry.current = device;
    startServer();
    ASSERT_TRUE(waitStarted());
    const std::string envelope = json{{"uuid", "tv-uuid"}, {"message", {{"status", "playing"}}}}.dump();
    const size_t third = envelope.size() / 3;
    const std::string pieces[] = {envelope.substr(0, third), envelope.substr(third, third), envelope.substr(2 * third)};
    const std::chrono::milliseconds limit = WSServer::kMaxMessageTime;
    auto client = hostile("127.0.0.1");

    // Each message takes nearly all the time it has, and the time of one does not count for the next.
    for (size_t routed = 1; routed <= 2; ++routed) {
        ASSERT_TRUE(client->write(frame(kText, pieces[0])) && client->pingPong());
        loop.advance((limit - 1ms) / 2);
        ASSERT_TRUE(client->write(frame(kContinuation, pieces[1])) && client->pingPong());
        loop.advance((limit - 1ms) / 2);
        ASSERT_TRUE(client->write(frame(kFin | kContinuation, pieces[2])));
        ASSERT_TRUE(pumpUntil(loop, [&] { return device->messages.size() == routed; }));
    }

    // A piece now and then does not keep an unfinished one going.
    ASSERT_TRUE(client->write(frame(kText, pieces[0])) && client->pingPong());
    for (int i = 0; i < 3; ++i) {
        loop.advance(limit / 4);
        ASSERT_TRUE(client->write(frame(kContinuation, " ")) && client->pingPong());
    }
    loop.advance(limit / 4);
    // A peer that never answers the close is not waited for.
    ASSERT_NO_FATAL_FAILURE(expectClosedWith(*client, 1008, "127.0.0.1"));
    EXPECT_EQ(device->messages.size(), 2u);

    auto next = hostile("127.0.0.1");
    ASSERT_TRUE(next->write(frame(kText, pieces[0])) && next->pingPong());
    loop.advance(limit - 1ms);
    ASSERT_TRUE(next->write(frame(kFin | kContinuation, pieces[1] + pieces[2])));
    EXPECT_TRUE(pumpUntil(loop, [&] { return device->messages.size() == 3; }));
}

// How a client may ask for the upgrade. The websocket library also took a request with a body
// (chunked, ended by an empty chunk) and read frames after it, while the server's watch of the
// frames began at the blank line after the head and so read the body as a frame head: out of
// step, it timed nothing and counted nothing for as long as the peer liked. A request with a
// body is refused.
struct UpgradeForm {
    const char* name;
    // Written as it is, all at once; empty: Beast's own client asks.
    std::string request;
    bool refused = false;
};

const std::vector<UpgradeForm>& upgradeForms() {
    static const std::string head =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    static const std::vector<UpgradeForm> forms{
        {"Beast's client", ""},
        {"written by hand", head + "\r\n"},
        {"an empty Content-Length", head + "Content-Length: 0\r\n\r\n"},
        {"a folded header", head + "X-Note: one\r\n two\r\n\r\n"},
        // A whole frame before the answer: the server reads it from the request's bytes.
        {"a frame written with the request", head + "\r\n" + frame(kFin | kBinary, "early")},
        {"a chunked body of an empty chunk", head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
        {"a chunked body with a trailer", head + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n", true},
        {"a chunked body of one chunk", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", true},
        {"a Content-Length body", head + "Content-Length: 6\r\n\r\n" + frame(kFin | kPing, ""), true},
    };
    return forms;
}

// The websocket hands nothing up for a frame without data or a head still arriving: a message
// of empty frames, a head trickled in and a flood of empty pieces each held their connection
// for as long as the peer liked, the flood with a core busy; so did a flood of whole empty
// binary messages, which the flood rule did not count. Each is held to its deadline however
// the upgrade was asked for.
TEST_F(WSServerTest, FramesThatCarryNothingStillEndTheirConnectionInTime) {
    auto device = tv();
    registry.current = device;
    startServer();
    ASSERT_TRUE(waitStarted());
    const std::chrono::milliseconds limit = WSServer::kMaxMessageTime;
    struct Case {
        const char* name;
        std::function<void(HostileClient&)> send;
    };
    const auto flood = [](HostileClient& client, const std::string& first, const std::string& next) {
        std::string flood = first;
        while (flood.size() < next.size() * 2 * WSServer::kMaxFramesPerSecond) flood += next;
        std::string_view rest = flood;
        client.offer(rest, 1s);  // the server may end the connection before it took all
    };
    const Case cases[] = {
        {"a message of empty frames",
         [&](HostileClient& client) {
             ASSERT_TRUE(client.write(frame(kText, "")) && client.pingPong());
             for (int i = 0; i < 3; ++i) {
                 loop.advance(limit / 4);
                 ASSERT_TRUE(client.write(frame(kContinuation, "")) && client.pingPong());
             }
             loop.advance(limit / 4);
         }},
        {"a frame head a byte at a time",
         [&](HostileClient& client) {
             const std::string head = frame(kFin | kText, "x");
             loop.runUntilIdle();
             const size_t timers = loop.pendingCount();
             ASSERT_TRUE(client.write(head.substr(0, 1)));
             // The server has the first byte once it times the frame.
             ASSERT_TRUE(waitUntil([&] { return loop.pendingCount() > timers; }));
             loop.advance(limit / 2);
             ASSERT_TRUE(client.write(head.substr(1, 1)));
             loop.advance(limit / 2);
         }},
        {"a flood of empty pieces, the clock standing still",
         [&](HostileClient& client) { flood(client, frame(kText, ""), frame(kContinuation, "")); }},
        {"a flood of whole empty binary messages",
         [&](HostileClient& client) { flood(client, "", frame(kFin | kBinary, "")); }},
        {"a flood of whole one-byte binary messages",
         [&](HostileClient& client) { flood(client, "", frame(kFin | kBinary, "x")); }},
    };
    const std::string envelope = textFrame(json{{"uuid", "tv-uuid"}, {"message", {{"status", "playing"}}}}.dump());
    // Nothing of a connection that ended counts against the next one from the same host.
    const auto nextIsServed = [&] {
        const size_t routed = device->messages.size();
        auto next = hostile("127.0.0.1");
        ASSERT_TRUE(next->write(envelope));
        EXPECT_TRUE(pumpUntil(loop, [&] { return device->messages.size() == routed + 1; }));
        next.reset();
        ASSERT_TRUE(pumpUntil(loop, [&] { return !server->isConnectedTo("127.0.0.1"); }));
    };
    for (const auto& form : upgradeForms()) {
        SCOPED_TRACE(form.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto client = hostile("127.0.0.1", form.request.empty());
            if (!form.request.empty()) {
                ASSERT_TRUE(client->write(form.request));
                const auto status = client->readResponseStatus();
                if (form.refused) {
                    EXPECT_EQ(status, 400);
                    EXPECT_TRUE(client->waitClosed());
                    ASSERT_NO_FATAL_FAILURE(nextIsServed());
                    break;  // nothing to send frames to
                }
                ASSERT_EQ(status, 101);
            }
            // What came with the request is read and its time is over.
            ASSERT_TRUE(client->pingPong());
            loop.advance(limit);
            ASSERT_NO_FATAL_FAILURE(c.send(*client));
            ASSERT_NO_FATAL_FAILURE(expectClosedWith(*client, 1008, "127.0.0.1"));
            ASSERT_NO_FATAL_FAILURE(nextIsServed());
        }
    }
}

// However its pieces come, a message past the size limit ends its connection as too big.
TEST_F(WSServerTest, AMessageInPiecesIsHeldToTheSizeLimit) {
    struct Case {
        const char* name;
        size_t size;
        size_t piece;
        bool delivered;
    };
    const size_t limit = WSServer::kMaxTextMessage;
    const Case cases[] = {
        {"pieces up to the limit", limit, 1000, true},
        {"pieces past the limit", limit + 1, 1000, false},
        {"small pieces past the limit", limit + 1, 512, false},
        {"one frame past the limit", limit + 1, limit + 1, false},
        {"one frame far past the limit", 4 * limit, 4 * limit, false},
    };
    auto device = tv();
    registry.current = device;
    startServer();
    ASSERT_TRUE(waitStarted());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->messages.clear();
        const std::string head = R"({"uuid":"tv-uuid","message":{"pad":")";
        const std::string tail = R"("}})";
        const std::string envelope = head + std::string(c.size - head.size() - tail.size(), 'x') + tail;
        auto client = hostile("127.0.0.1");
        std::string frames;
        for (size_t at = 0; at < envelope.size(); at += c.piece) {
            const bool last = at + c.piece >= envelope.size();
            frames += frame((last ? kFin : 0) | (at == 0 ? kText : kContinuation), envelope.substr(at, c.piece));
        }
        client->write(frames);  // the server may end the connection before it took all
        if (c.delivered) {
            ASSERT_TRUE(pumpUntil(loop, [&] { return device->messages.size() == 1; }));
            EXPECT_TRUE(client->pingPong());
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(expectClosedWith(*client, 1009, "127.0.0.1"));
        EXPECT_TRUE(device->messages.empty());
    }
}
