/*
 * Tests the HTTP server's lifecycle and URL handling over real loopback sockets: picking the first
 * free port of a configured range, failing when all are taken, following the local address through
 * a notification, restarting on a new port with the same live-stream token, mapping local paths to
 * URLs and serving only files handed out that way, closing every connection on stop, and reporting
 * connection ends. PortHolder and PortPair occupy ports as another program would, so each test
 * chooses which ports of the range are free before the server starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "fakes/HTTPTestSupport.h"
#include "OVLDLNA/Server/OVLHTTPConnection.h"
#include "platform/NotificationCenter.h"

using namespace orv;
using namespace orv::fakes;
using namespace std::chrono_literals;

namespace {

// A loopback listener that holds a port, as another program would.
class PortHolder {
public:
    explicit PortHolder(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // held_ is true only when both bind and listen succeed; callers check it before relying on
        // the port.
        held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // The port is read back from the socket rather than copied from the argument.
        port_ = ntohs(addr.sin_port);
    }
    ~PortHolder() { ::close(fd_); }
    bool held() const { return held_; }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    bool held_ = false;
    uint16_t port_ = 0;
};

// Two neighbouring ports, both held; `release` frees the second one.
struct PortPair {
    std::unique_ptr<PortHolder> first, second;
    // Tries random ports until one and its successor can both be held, so a test can free either
    // and know the other stays taken.
    PortPair() {
        // Below the ephemeral range: an outgoing connection elsewhere on the machine can
        // otherwise take the freed neighbour between the release and the server's bind.
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 200; ++attempt) {
            // The port lies in 20000–31999, so its neighbour is at most 32000.
            const auto port = static_cast<uint16_t>(20000 + random() % 12000);
            first = std::make_unique<PortHolder>(port);
            if (!first->held()) continue;
            second = std::make_unique<PortHolder>(static_cast<uint16_t>(port + 1));
            if (second->held()) return;
        }
        // Records the failure but lets the test go on with whatever the last attempt left in first
        // and second.
        ADD_FAILURE() << "no two neighbouring free ports";
    }
};

}  // namespace

// The first port stays held and the second is freed, so a range of exactly those two forces the
// server past the first onto first + 1.
TEST(OVLHTTPServer, ListensOnTheFirstFreePortOfItsRange) {
    PortPair ports;
    const uint16_t first = ports.first->port();
    ports.second.reset();  // the second port is free now
    TestServer s;
    s.config.firstPort = first;
    s.config.lastPort = static_cast<uint16_t>(first + 1);
    s.start();
    EXPECT_EQ(s.port(), first + 1);
    EXPECT_EQ(s.server->serverURL(), fmt::format("http://127.0.0.1:{}", first + 1));
    EXPECT_EQ(curl(s.url("/ping")).body, "pong");
}

// With both ports of the range held, start must return false, fill the error text and leave the
// server not running.
TEST(OVLHTTPServer, FailsWhenEveryPortIsTaken) {
    PortPair ports;
    TestServer s;
    s.config.firstPort = ports.first->port();
    s.config.lastPort = ports.second->port();
    s.server = OVLHTTPServer::create(s.config);
    std::string error;
    EXPECT_FALSE(s.server->start(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(s.server->isRunning());
    // The URL built before the tries stays.
    EXPECT_EQ(s.server->serverURL(), fmt::format("http://127.0.0.1:{}", ports.first->port()));
}

TEST(OVLHTTPServer, ServerURLFollowsTheLocalAddress) {
    TestServer s;
    // The address sits behind a shared pointer so the provider lambda always returns its current
    // value, which the test changes between notifications.
    auto address = std::make_shared<std::optional<std::string>>("127.0.0.1");
    s.config.wifiIPAddress = [address] { return *address; };
    s.start();
    const uint16_t port = s.port();
    EXPECT_EQ(s.server->serverURL(), fmt::format("http://127.0.0.1:{}", port));

    *address = "192.168.1.20";
    // The check on the next line expects the server to have re-read the address before post
    // returns.
    platform::NotificationCenter::defaultCenter().post(OVLHTTPServer::kWiFiIPAddressChangedNotification);
    EXPECT_EQ(s.server->serverURL(), fmt::format("http://192.168.1.20:{}", port));

    // No address known: the last URL stays.
    *address = std::nullopt;
    platform::NotificationCenter::defaultCenter().post(OVLHTTPServer::kWiFiIPAddressChangedNotification);
    EXPECT_EQ(s.server->serverURL(), fmt::format("http://192.168.1.20:{}", port));

    // A stopped server hands out no URL and no longer follows.
    s.server->stop();
    EXPECT_EQ(s.server->serverURL(), "");
    *address = "10.0.0.2";
    platform::NotificationCenter::defaultCenter().post(OVLHTTPServer::kWiFiIPAddressChangedNotification);
    EXPECT_EQ(s.server->serverURL(), "");
}

// The SDK keeps one server for its life and starts it again after every stop: the same
// object serves again, under the URL of the port it got this time, with the same token.
TEST(OVLHTTPServer, ServesAgainAfterAStopAndTheURLFollowsTheNewPort) {
    // Both ports are released, so the first start lands on first; the second start below finds
    // first taken and must move to first + 1.
    PortPair ports;
    const uint16_t first = ports.first->port();
    ports.first.reset();
    ports.second.reset();
    TestServer s;
    s.config.firstPort = first;
    s.config.lastPort = static_cast<uint16_t>(first + 1);
    s.start();
    ASSERT_EQ(s.port(), first);
    // Kept to show that a restart on another port keeps the token.
    const std::string token = s.server->liveStreamToken();

    ASSERT_TRUE(s.server->stop());
    EXPECT_EQ(s.server->serverURL(), "");
    // Someone else takes the port meanwhile: the restart lands on the next one.
    auto taken = std::make_unique<PortHolder>(first);
    ASSERT_TRUE(taken->held());
    std::string error;
    ASSERT_TRUE(s.server->start(&error)) << error;
    EXPECT_EQ(s.port(), first + 1);
    EXPECT_EQ(s.server->serverURL(), fmt::format("http://127.0.0.1:{}", first + 1));
    EXPECT_EQ(curl(s.url("/ping")).body, "pong");
    EXPECT_EQ(s.server->liveStreamToken(), token);

    // And once more, back on the first port.
    s.server->stop();
    taken.reset();
    ASSERT_TRUE(s.server->start(&error)) << error;
    EXPECT_EQ(s.port(), first);
    EXPECT_EQ(curl(s.url("/ping")).body, "pong");
}

TEST(OVLHTTPServer, MapsLocalPathsToURLs) {
    TestServer s;
    auto bundle = makeTempDir("bundle");
    s.config.bundlePath = bundle;
    s.start();
    const std::string base = s.server->serverURL();
    const std::string root = s.root.string();
    struct Case {
        std::string path;
        std::optional<std::string> url;
    };
    // Spaces and '#' are percent-encoded, the root itself maps to "/", and bundle files go under
    // "/_bundle/". Relative paths, paths outside the root, the root's parent, and a sibling whose
    // name merely starts with the root's name all give no URL, so the match has to respect path
    // component boundaries.
    const Case cases[] = {
        {root + "/show/clip.mp4", base + "/show/clip.mp4"},
        {root + "/my holiday #1.mp4", base + "/my%20holiday%20%231.mp4"},
        {root, base + "/"},
        {(bundle / "logo.png").string(), base + "/_bundle/logo.png"},
        {"show/clip.mp4", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {s.root.parent_path().string(), std::nullopt},
        {root + "/../" + s.root.filename().string() + "x/clip.mp4", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(s.server->URLForLocalPath(c.path), c.url);
    }
}

TEST(OVLHTTPServer, HandsOutFilesThroughTheirURL) {
    TestServer s;
    s.start();
    writeFile(s.root / "show" / "my clip.mp4", "movie bytes");
    // This file exists under the root, but no URL was asked for it, so it must answer 404 while
    // the clip answers 200.
    writeFile(s.root / "show" / "other.mp4", "not handed out");
    auto url = s.server->URLForLocalPath((s.root / "show" / "my clip.mp4").string());
    ASSERT_TRUE(url);
    CurlResult r = curl(*url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "movie bytes");
    EXPECT_EQ(curl(s.url("/show/other.mp4")).status, 404);

    // The document root can move; requests resolve against the new one.
    auto second = makeTempDir("root2");
    writeFile(second / "song.mp3", "song");
    s.server->setDocumentRoot(second.string());
    auto songURL = s.server->URLForLocalPath((second / "song.mp3").string());
    ASSERT_TRUE(songURL);
    EXPECT_EQ(curl(*songURL).body, "song");
    // After the root moves, the URL handed out under the old root no longer resolves.
    EXPECT_EQ(curl(*url).status, 404);
}

TEST(OVLHTTPServer, StopClosesTheListenerAndEveryConnection) {
    TestServer s;
    s.start();
    const uint16_t port = s.port();
    RawClient idle(port);
    // Keep-Alive leaves the connection open after the answer; HEAD with head=true stops
    // readResponse from waiting for a body.
    idle.send("HEAD /ping HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(idle.readResponse(/*head=*/true).status, 200);
    ASSERT_EQ(s.server->numberOfHTTPConnections(), 1u);

    EXPECT_TRUE(s.server->stop());
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_FALSE(s.server->isRunning());
    EXPECT_EQ(s.server->numberOfHTTPConnections(), 0u);
    // The listener is gone, so a new connection attempt is refused.
    RawClient late(port);
    EXPECT_FALSE(late.connected());
}

TEST(OVLHTTPServer, LastConnectionGoneTellsThatPlaybackStoppedOnlyWithoutCast) {
    for (bool cast : {false, true}) {
        SCOPED_TRACE(cast ? "with Cast" : "without Cast");
        TestServer s;
        s.config.chromecastSupport = [cast] { return cast; };
        s.start();
        std::atomic<int> posted{0};
        auto token = platform::NotificationCenter::defaultCenter().addObserver(
            OVLHTTPServer::kDidStopPlayingContentNotification, nullptr, [&](const platform::Notification&) { ++posted; });
        {
            // Only a sends a request. The count falling to 1 with nothing posted shows that a
            // connection ending while another remains open posts nothing.
            RawClient a(s.port());
            RawClient b(s.port());
            a.send("GET /ping HTTP/1.1\r\n\r\n");
            EXPECT_EQ(a.readResponse().body, "pong");
            ASSERT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 1; }));
            EXPECT_EQ(posted.load(), 0);
        }
        // Leaving the scope closes both clients, so the last connection ends here.
        EXPECT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
        if (!cast) {
            EXPECT_TRUE(waitUntil([&] { return posted.load() == 1; }));
        }
        // The network thread has finished the step that dropped the last connection.
        s.net.postAndWait([] {});
        EXPECT_EQ(posted.load(), cast ? 0 : 1);
    }
}

TEST(OVLHTTPServer, ConnectionsCountUpAndReportTheirDeath) {
    TestServer s;
    s.start();
    std::mutex mutex;
    std::vector<std::shared_ptr<OVLHTTPConnection>> made;
    // The factory records every connection the server builds so the test can inspect their
    // sequence IDs and their dead state.
    s.server->setConnectionClass([&](boost::asio::ip::tcp::socket socket,
                                     std::shared_ptr<const OVLHTTPServerConfig> cfg, std::weak_ptr<OVLHTTPServer> srv) {
        auto c = std::make_shared<OVLHTTPConnection>(std::move(socket), std::move(cfg), std::move(srv));
        std::lock_guard lock(mutex);
        made.push_back(c);
        return c;
    });
    RawClient first(s.port());
    RawClient second(s.port());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return made.size() == 2;
    }));
    std::lock_guard lock(mutex);
    // Sequence IDs are decimal strings that rise by one for each connection built.
    EXPECT_EQ(std::stoi(made[1]->sequenceID()), std::stoi(made[0]->sequenceID()) + 1);
    EXPECT_FALSE(made[0]->isDead());
    // Closing only the first client must mark only its own connection dead.
    first.close();
    EXPECT_TRUE(waitUntil([&] { return made[0]->isDead(); }));
    EXPECT_FALSE(made[1]->isDead());
}
