// The server against peers that misbehave on purpose, all on 127.0.0.1: each case is
// bounded in connections and time and ends in seconds.

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "fakes/HTTPTestSupport.h"
#include "OVLDLNA/Server/OVLHTTPConnectionBase.h"
#include "fakes/LogCapture.h"

using namespace orv;
using namespace orv::fakes;
using namespace std::chrono_literals;

namespace {

// GCC says so with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define ORV_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORV_ADDRESS_SANITIZED 1
#endif
#endif
#ifdef ORV_ADDRESS_SANITIZED
constexpr bool kSanitized = true;  // the sanitizer keeps freed memory aside: RSS says nothing
#else
constexpr bool kSanitized = false;
#endif

long residentKiB() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

int connectTo(uint16_t port, int fd = -1) {
    if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a whole request on `fd` and answers the status of the reply (0: none in time).
int statusOfRequest(int fd, const std::string& request, std::chrono::milliseconds limit = 3000ms) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    std::string reply;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (reply.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    return reply.size() >= 12 && reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.substr(9, 3).c_str()) : 0;
}

int pingStatus(uint16_t port) {
    RawClient client(port);
    client.send("GET /ping HTTP/1.1\r\n\r\n");
    return client.readResponse().status;
}

std::string headerLines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "a:b\r\n";
    return out;
}

}  // namespace

// Every line read used to arm a 30 s time-out that lived on after it was cancelled: a flood
// of short header lines grew memory without bound.
TEST(OVLHTTPServerHostilePeer, LineFloodLeavesNoTimersOrMemoryBehind) {
    TestServer s;
    s.start();
    const std::string flood = "GET /ping HTTP/1.1\r\n" + headerLines(120);
    std::atomic<size_t> sent{0};
    auto run = [&](int perThread) {
        std::vector<std::thread> clients;
        for (int t = 0; t < 8; ++t) {
            clients.emplace_back([&, perThread] {
                for (int i = 0; i < perThread; ++i) {
                    RawClient client(s.port());
                    if (!client.send(flood)) continue;
                    sent += flood.size();
                    client.receiveUntilClose();  // dropped after the 101st line, without an answer
                    client.abort();              // leaves no port in TIME_WAIT behind
                }
            });
        }
        for (auto& c : clients) c.join();
    };
    run(50);  // the threads' allocator arenas are in place before the baseline
    ASSERT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
    const long before = residentKiB();
    run(400);
    EXPECT_GT(sent.load(), 2u << 20);
    ASSERT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
    EXPECT_EQ(s.timers.pendingCount(), 0u);
    if (!kSanitized) {
        EXPECT_LT(residentKiB() - before, 8 * 1024) << "KiB grown";
    }
    EXPECT_EQ(pingStatus(s.port()), 200);
}

TEST(OVLHTTPServerHostilePeer, SlowHeadsAreClosedAtTheHeadDeadline) {
    TestServer s;
    s.start();
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 24; ++i) {
        slow.push_back(std::make_unique<RawClient>(s.port()));
        ASSERT_TRUE(slow.back()->send("GET /ping HTTP/1.1\r\n"));
    }
    // Every one is in and its head deadline runs (one sweep serves them all).
    ASSERT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == slow.size() && s.timers.pendingCount() >= 1; }));
    for (int round = 0; round < 2; ++round) {
        s.timers.advance(14s);
        for (auto& c : slow) c->send("X-Later: 1\r\n");
    }
    EXPECT_EQ(pingStatus(s.port()), 200) << "served beside them";
    s.timers.advance(3s);
    for (auto& c : slow) EXPECT_TRUE(c->closedByServer());
    EXPECT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
}

// Peers that ask for a large file and read nothing held the queued body and the kernel's
// send buffers for ever.
TEST(OVLHTTPServerHostilePeer, StalledReadersAreClosedAtTheWriteTimeOut) {
    TestServer s;
    s.start();
    s.serve("big.mp4", std::string(4 << 20, 'v'));
    const long before = residentKiB();
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 16; ++i) {
        stalled.push_back(std::make_unique<RawClient>(s.port(), 4096));
        ASSERT_TRUE(stalled.back()->send("GET /big.mp4 HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"));
    }
    ASSERT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == stalled.size(); }));
    // Until their socket buffers are full.
    ASSERT_TRUE(waitUntil([&] { return s.server->numberOfConnectionsWaitingForTheirPeer() == stalled.size(); }));
    s.timers.advance(OVLHTTPConnectionBase::kWriteProgressTimeout - 5s);
    EXPECT_EQ(s.server->numberOfHTTPConnections(), stalled.size()) << "closed before the time-out";
    s.timers.advance(6s);
    EXPECT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
    if (!kSanitized) {
        EXPECT_LT(residentKiB() - before, 8 * 1024) << "KiB held after they were closed";
    }

    // A receiver that reads slowly but steadily is never cut off.
    RawClient steady(s.port(), 4096);
    steady.send("GET /big.mp4 HTTP/1.1\r\n\r\n");
    size_t got = 0;
    // The answer is under way before the clock moves: a request head not yet read would meet
    // its own deadline instead.
    ASSERT_TRUE(waitUntil([&] {
        if (auto piece = steady.receiveSome(65536, 1ms)) got += piece->size();
        return got > 0;
    }));
    for (int i = 0; i < 8; ++i) {
        // It reads until the server could write again since the clock last moved.
        ASSERT_TRUE(waitUntil([&] {
            if (auto piece = steady.receiveSome(65536, 1ms)) got += piece->size();
            const auto since = s.server->earliestWaitForAPeer();
            return !since || *since >= s.timers.clock().now();
        }));
        s.timers.advance(40s);
    }
    EXPECT_GT(got, 0u);
    EXPECT_EQ(s.server->numberOfHTTPConnections(), 1u);
    EXPECT_FALSE(steady.closedByServer(50ms) && steady.receiveSome(1, 50ms) == std::nullopt);
}

TEST(OVLHTTPServerHostilePeer, ConnectionCapsKeepNormalRequestsAnswered) {
    TestServer s;
    s.config.maxConnections = 12;
    s.config.maxConnectionsPerPeer = 8;
    s.start();
    s.serve("big.mp4", std::string(4 << 20, 'v'));
    struct Case {
        const char* name;
        std::string opening;  // what each hostile connection sends
        std::chrono::seconds wait;
    };
    const Case cases[] = {
        {"idle connections", "", 0s},
        {"unfinished heads", "GET /ping HTTP/1.1\r\n", 0s},
        // Busy ones are let go only once their peer has taken nothing for a while.
        {"stalled readers", "GET /big.mp4 HTTP/1.1\r\n\r\n", 6s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<RawClient>> hostile;
        for (int i = 0; i < 40; ++i) {
            hostile.push_back(std::make_unique<RawClient>(s.port(), 4096));
            if (!c.opening.empty()) hostile.back()->send(c.opening);
            std::this_thread::sleep_for(2ms);
        }
        // Every newcomer has been taken or turned away (one still waiting to be accepted would
        // take the place the ping is to get), and no more than the cap stayed.
        ASSERT_TRUE(waitUntil([&] {
            size_t closed = 0;
            for (const auto& h : hostile) closed += h->closedByServer(0ms) ? 1 : 0;
            const size_t open = s.server->numberOfHTTPConnections();
            return closed + open == hostile.size() && open <= 8;
        })) << s.server->numberOfHTTPConnections() << " connections";
        if (c.wait > 0s) {
            // The readers left have filled their buffers.
            ASSERT_TRUE(waitUntil([&] {
                return s.server->numberOfConnectionsWaitingForTheirPeer() == s.server->numberOfHTTPConnections();
            }));
        }
        s.timers.advance(c.wait);
        EXPECT_EQ(pingStatus(s.port()), 200);
        // The one the ping displaced and the ping itself go on their own strands.
        EXPECT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() <= 8; }));
        hostile.clear();
        ASSERT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
    }
}

// At the descriptor limit the server used to log a failed accept ten times a second and
// answer nobody. Here a second process holds hundreds of connections while the test
// process may open only a few more descriptors.
TEST(OVLHTTPServerHostilePeer, DescriptorExhaustionStillAnswersAndLogsOnce) {
    LogCapture log;
    TestServer s;
    s.config.maxConnections = 100000;
    s.config.maxConnectionsPerPeer = 100000;
    s.start();
    const uint16_t port = s.port();
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const int normal = ::socket(AF_INET, SOCK_STREAM, 0);  // made while descriptors are plenty
    ASSERT_GE(normal, 0);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit low = original;
    low.rlim_cur = openDescriptors() + 24;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    const pid_t child = ::fork();
    if (child == 0) {
        ::setrlimit(RLIMIT_NOFILE, &original);
        ::close(release[1]);
        for (int i = 0; i < 150; ++i) connectTo(port);
        char c;
        (void)::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    const bool full = waitUntil([&] { return s.server->numberOfHTTPConnections() >= 10; });
    EXPECT_TRUE(waitUntil([&] { return log.count("ERROR: accept failed: Too many open files") >= 1; }));
    const int fd = connectTo(port, normal);
    const int status = fd >= 0 ? statusOfRequest(fd, "GET /ping HTTP/1.1\r\n\r\n") : -1;
    ::setrlimit(RLIMIT_NOFILE, &original);
    ::close(release[1]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    if (fd >= 0) ::close(fd);

    ASSERT_GT(child, 0);
    EXPECT_TRUE(full);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
    EXPECT_EQ(pingStatus(port), 200);
    EXPECT_EQ(log.count("ERROR: accept failed: Too many open files"), 1u);
}

TEST(OVLHTTPServerHostilePeer, ControlCharactersInHeaderValuesAreRefused) {
    struct Case {
        const char* name;
        std::string value;
        int status;
    };
    const Case cases[] = {
        {"bare LF", "a\nFAKE-LOG-LINE forged", 400},
        {"NUL", std::string("a\0FAKE-LOG-LINE forged", 22), 400},
        {"bare CR", "a\rFAKE-LOG-LINE forged", 400},
        {"escape", "a\x1b[2Jforged", 400},
        {"DEL", "a\x7f", 400},
        {"tab", "a\tb", 200},
        {"UTF-8", "K\xc3\xb6ln", 200},
    };
    TestServer s;
    s.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        RawClient client(s.port());
        client.send("GET /ping HTTP/1.1\r\nX-Inject: " + c.value + "\r\n\r\n");
        EXPECT_EQ(client.readResponse().status, c.status);
        const std::string text = log.text();
        EXPECT_EQ(text.find("\nFAKE-LOG-LINE"), std::string::npos);
        EXPECT_EQ(text.find("\x1b"), std::string::npos);
    }
}

TEST(OVLHTTPServerHostilePeer, PeerTextInTheLogIsEscapedAndCut) {
    TestServer s;
    s.start();
    LogCapture log;
    const std::string huge(6000, 'h');
    RawClient client(s.port());
    client.send("GET /ping HTTP/1.1\r\nX-Big: " + huge + "\r\nX-Bin: \xff\xfe\r\n\r\n");
    EXPECT_EQ(client.readResponse().status, 200);
    const std::string text = log.text();
    EXPECT_EQ(text.find(huge.substr(0, 1000)), std::string::npos);
    EXPECT_NE(text.find("...(6000 bytes)"), std::string::npos);
    EXPECT_NE(text.find("X-Bin: \\xff\\xfe"), std::string::npos);
}

TEST(OVLHTTPServerHostilePeer, LogStaysWithinItsSizeUnderAFlood) {
    constexpr uint64_t kCap = 512 * 1024;
    auto& logger = OVLLogger::instance();
    LogCapture prepared;  // the log file is open
    logger.setMaxLogFileSize(kCap);
    TestServer s;
    s.start();
    const std::string request = "GET /ping HTTP/1.1\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
    for (int i = 0; i < 3000; ++i) {
        RawClient client(s.port());
        client.send(request);
        client.receiveUntilClose();
        client.abort();
    }
    logger.flush();
    logger.setMaxLogFileSize(OVLLogger::kDefaultMaxLogFileSize);
    std::error_code ec;
    // One batch may land on top of the cap before the file turns over.
    for (const auto& file : {logger.currentLogURL(), logger.lastLogURL(), logger.oldLogURL()})
        EXPECT_LT(std::filesystem::file_size(file, ec), kCap + (1u << 20)) << file;
    EXPECT_TRUE(std::filesystem::exists(logger.oldLogURL())) << "rotated while running";
}

// Random damage to well-formed request heads: no crash, no stuck server.
TEST(OVLHTTPServerHostilePeer, MutatedRequestHeadsNeverBreakTheServer) {
    const char* seconds = std::getenv("ORV_FUZZ_SECONDS");
    const auto budget = std::chrono::milliseconds(seconds ? std::atoi(seconds) * 1000 : 1500);
    TestServer s;
    s.start();
    s.serve("clip.mp4", std::string(3000, 'c'));
    const std::vector<std::string> seeds = {
        "GET /ping HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
        "GET /clip.mp4 HTTP/1.1\r\nRange: bytes=0-99,200-299\r\n\r\n",
        "HEAD /clip.mp4 HTTP/1.0\r\nRange: bytes=-100\r\n\r\n",
        "GET /spiegel?token=guessed&chunked=true HTTP/1.1\r\nRange: bytes=0-\r\n\r\n",
        "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
        "GET /%2e%2e/%00 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    };
    const std::string noise = "\r\n\0 :;,-=/%?#\x7f\xff";
    std::mt19937 random(12345);
    const auto end = std::chrono::steady_clock::now() + budget;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::string head = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < edits && !head.empty(); ++e) {
            const size_t at = random() % head.size();
            switch (random() % 5) {
                case 0: head[at] = static_cast<char>(random()); break;
                case 1: head.insert(at, 1, noise[random() % noise.size()]); break;
                case 2: head.erase(at, 1 + random() % 8); break;
                case 3: head.insert(at, head.substr(at, random() % 64)); break;
                case 4: head.insert(at, std::string(random() % 9000, 'A')); break;
            }
        }
        RawClient client(s.port());
        client.send(head);
        client.shutdownWrite();
        client.receiveSome(65536, 20ms);
        client.abort();
        ++rounds;
    }
    EXPECT_GT(rounds, 50);
    EXPECT_EQ(pingStatus(s.port()), 200);
    EXPECT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
}

namespace {

// The server's end of the client connection `client` (same process), or -1.
int serverSideOf(int client, uint16_t serverPort) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(e.path().filename().c_str());
        sockaddr_in mine{}, peer{};
        socklen_t a = sizeof mine, b = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0)
            continue;
        if (mine.sin_family == AF_INET && ntohs(mine.sin_port) == serverPort && peer.sin_port == local.sin_port)
            return fd;
    }
    return -1;
}

}  // namespace

// 511 receivers that stopped reading held 1.6 GB of kernel send buffers: the kernel grows
// a socket's buffer to several MiB while its peer takes nothing.
TEST(OVLHTTPServerHostilePeer, NeverReadingPeersHoldABoundedSendBuffer) {
    TestServer s;
    s.start();
    s.serve("big.mp4", std::string(32 << 20, 'v'));
    std::vector<std::unique_ptr<RawClient>> stalled;
    std::vector<int> clientFds;
    for (int i = 0; i < 4; ++i) {
        const int fd = connectTo(s.port());
        ASSERT_GE(fd, 0);
        clientFds.push_back(fd);
        const std::string request = "GET /big.mp4 HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    // The kernel doubles what it is told; loopback segments add their overhead on top.
    constexpr int kBound = 2 * OVLHTTPConnectionBase::kMaxSendBufferBytes + 64 * 1024;
    for (int fd : clientFds) {
        int server = -1;
        ASSERT_TRUE(waitUntil([&] { return (server = serverSideOf(fd, s.port())) >= 0; }));
        // Until nothing more moves: both ends' buffers are full.
        int queued = -1, previous = -2;
        ASSERT_TRUE(waitUntil([&] {
            previous = queued;
            ::ioctl(server, SIOCOUTQ, &queued);
            std::this_thread::sleep_for(50ms);
            return queued == previous && queued > 0;
        }));
        int size = 0;
        socklen_t len = sizeof size;
        ASSERT_EQ(::getsockopt(server, SOL_SOCKET, SO_SNDBUF, &size, &len), 0);
        EXPECT_LE(size, kBound);
        EXPECT_LE(queued, kBound) << "bytes the kernel holds for a peer that reads nothing";
    }
    for (int fd : clientFds) ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
}

// Past the per-address cap a newcomer used to take the place of a kept-alive connection
// whose next request was already on its way: that request was lost. 34 clients from one
// address: a connection that was answered once answers every request it is sent; only a
// newcomer may be turned away, and it comes back.
TEST(OVLHTTPServerHostilePeer, PerPeerCapNeverDropsARequestOnItsWay) {
    TestServer s;
    s.start();
    s.serve("movie.mp4", std::string(1 << 20, 'm'));
    constexpr int kClients = 34;
    constexpr int kRequests = 120;
    std::atomic<int> lost{0}, refused{0}, answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            auto client = std::make_unique<RawClient>(s.port());
            bool servedBefore = false;
            for (int i = 0; i < kRequests;) {
                const unsigned start = rng() % ((1u << 20) - 4096);
                const std::string request = fmt::format(
                    "GET /movie.mp4 HTTP/1.1\r\nConnection: Keep-Alive\r\nRange: bytes={}-{}\r\n\r\n", start, start + 4095);
                const bool sent = client->send(request);
                const RawResponse r = sent ? client->readResponse() : RawResponse{};
                if (r.status == 206 && r.body.size() == 4096) {
                    ++answered;
                    ++i;
                    servedBefore = true;
                    continue;
                }
                // Closed without an answer.
                if (servedBefore) ++lost;
                else ++refused;
                servedBefore = false;
                std::this_thread::sleep_for(2ms);
                client = std::make_unique<RawClient>(s.port());
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(lost.load(), 0) << "requests lost on connections that had been answered";
    EXPECT_EQ(answered.load(), kClients * kRequests);
    EXPECT_LE(s.server->numberOfHTTPConnections(), static_cast<size_t>(kClients));
}
