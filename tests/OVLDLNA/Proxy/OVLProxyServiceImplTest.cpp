#include "OVLDLNA/Proxy/OVLProxyServiceImpl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "fakes/LogCapture.h"
#include "fakes/RelayRig.h"
#include "fakes/WaitUntil.h"

namespace orv {
namespace {

using fakes::RawClient;
using fakes::RelayRig;

TEST(OVLProxyServiceImpl, TakesTheNextPortWhenTheFirstIsTaken) {
    // Hold a port whose neighbour is free, then offer both.
    auto bindLoopback = [](uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    int held = -1;
    uint16_t taken = 0;
    for (int attempt = 0; attempt < 50 && held < 0; ++attempt) {
        held = bindLoopback(0);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
        taken = ntohs(addr.sin_port);
        const int next = taken < 65535 ? bindLoopback(static_cast<uint16_t>(taken + 1)) : -1;
        if (next < 0) {
            ::close(held);
            held = -1;
        } else {
            ::close(next);
        }
    }
    ASSERT_GE(held, 0);

    RelayRig rig;
    rig.config.firstPort = taken;
    rig.config.lastPort = static_cast<uint16_t>(std::min(65535, taken + 8));
    rig.start();
    // The next port, unless a parallel test took that one meanwhile.
    EXPECT_GT(rig.port(), taken);
    EXPECT_LE(rig.port(), rig.config.lastPort);
    auto context = rig.relay->createContextForMediaItem(RelayRig::item("http://example.invalid/a.mp4", "a.mp4"));
    EXPECT_EQ(context->proxyURL(), fmt::format("http://127.0.0.1:{}/proxy/{}", rig.port(), context->token()));
    EXPECT_EQ(context->token().size(), 32u + 4u);
    EXPECT_EQ(context->token().substr(32), ".mp4");
    ::close(held);
}

// A newer context under the same token replaces the older one, and the older one going
// away leaves the newer one's entry in place.
TEST(OVLProxyServiceImpl, TokenTableKeepsTheNewestContext) {
    RelayRig rig;
    rig.start();
    rig.origin.serve("/same.mp4", {.body = "media"});
    const std::string uri = rig.origin.url("/same.mp4");
    auto older = rig.relay->createContextForMediaItem(RelayRig::item(uri, "same.mp4"));
    auto newer = rig.relay->createContextForMediaItem(RelayRig::item(uri, "same.mp4"));
    ASSERT_EQ(older->token(), newer->token());
    EXPECT_EQ(rig.relay->contextForToken(newer->token()), newer);

    // Push the older one out of the pool; only `newer` and the pool hold contexts now.
    const std::string path = rig.pathOf(newer);
    older.reset();
    for (size_t i = 0; i < OVLProxyServiceImpl::kPoolSize; ++i)
        rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url("/other" + std::to_string(i)), "o.mp4"));
    EXPECT_EQ(rig.relay->contextForToken(newer->token()), newer);
    EXPECT_EQ(rig.get(path).status, 200);
}

TEST(OVLProxyServiceImpl, PoolKeepsTwentyContexts) {
    RelayRig rig;
    rig.start();
    std::string firstToken;
    for (size_t i = 0; i <= OVLProxyServiceImpl::kPoolSize; ++i) {
        auto context =
            rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url("/m" + std::to_string(i)), "m.mp4"));
        if (i == 0) firstToken = context->token();
        if (i == 1) {
            EXPECT_TRUE(rig.relay->contextForToken(firstToken));
        }
    }
    EXPECT_FALSE(rig.relay->contextForToken(firstToken));
    EXPECT_EQ(rig.get("/proxy/" + firstToken).status, 404);
}

TEST(OVLProxyServiceImpl, ClosesOnlyTheConnectionsOfOneReceiver) {
    RelayRig rig;
    rig.start();
    rig.origin.serve("/movie.mp4", {.body = fakes::patternedBody(1 << 20), .stallAfter = 1000});
    auto context = rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url("/movie.mp4"), "movie.mp4"));
    auto connectFrom = [&](const char* source) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_port = htons(rig.port());
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay), 0);
        const std::string request = "GET " + rig.pathOf(context) + " HTTP/1.1\r\n\r\n";
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        return fd;
    };
    int one = connectFrom("127.0.0.1");
    int two = connectFrom("127.0.0.2");
    ASSERT_TRUE(fakes::waitUntil([&] { return rig.origin.activeAnswers() == 2; }));
    rig.relay->closeAllConnectionsFromHost("127.0.0.2");
    EXPECT_TRUE(fakes::waitUntil([&] { return rig.relay->numberOfConnections() == 1; }));
    rig.relay->closeAllConnections();
    EXPECT_TRUE(fakes::waitUntil([&] { return rig.relay->numberOfConnections() == 0; }));
    rig.origin.release();
    ::close(one);
    ::close(two);
}

// A connection to the relay from a loopback address of our choosing; -1 when refused.
int connectFrom(const char* source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(port);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The relay closed this connection (a read sees its end, not data).
bool closedByRelay(int fd, int waitMs = 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// An origin that takes connections but answers only when the test says, so that the
// relay's requests stay unanswered meanwhile.
class HeldOrigin {
public:
    HeldOrigin() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~HeldOrigin() { ::close(fd_); }
    std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    // Takes `count` requests and answers each with `body`.
    void answer(size_t count, const std::string& body) {
        for (size_t i = 0; i < count; ++i) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(c, 0);
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            const std::string reply =
                fmt::format("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Hundreds of connections that never send a request cannot take the relay's descriptors:
// each peer holds at most its share and all together at most the cap, idle ones give way
// to new ones, and a receiver's request, answered or not, is never dropped for them.
TEST(OVLProxyServiceImplLimits, IdleConnectionsGiveWayAndRequestsAreNeverDropped) {
    fakes::LogCapture log;
    RelayRig rig;
    rig.config.maxConnections = 40;
    rig.start();
    ASSERT_EQ(rig.config.maxConnectionsPerPeer, 32u);
    HeldOrigin held;
    rig.origin.serve("/movie.mp4", {.body = "movie"});
    auto waiting = rig.relay->createContextForMediaItem(RelayRig::item(held.url("/slow.mp4"), "slow.mp4"));
    auto movie = rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url("/movie.mp4"), "movie.mp4"));

    RawClient receiver(rig.port());
    receiver.send("GET " + rig.pathOf(waiting) + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(fakes::waitUntil([&] { return log.contains("GET " + rig.pathOf(waiting)); }));

    std::vector<int> flood;
    auto floodFrom = [&](const char* source, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const int fd = connectFrom(source, rig.port());
            if (fd >= 0) flood.push_back(fd);
        }
    };
    auto closedCount = [&] {
        size_t n = 0;
        for (int fd : flood) n += closedByRelay(fd);
        return n;
    };
    // One peer: the receiver and 31 idle connections are held, the rest closed.
    floodFrom("127.0.0.1", 60);
    ASSERT_EQ(flood.size(), 60u);
    ASSERT_TRUE(fakes::waitUntil([&] { return closedCount() == 60 - 31; })) << closedCount();
    EXPECT_EQ(rig.relay->numberOfConnections(), 32u);
    // Many peers: at most the cap in all.
    const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                             "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
    for (const char* source : sources) floodFrom(source, 30);
    ASSERT_EQ(flood.size(), 300u);
    ASSERT_TRUE(fakes::waitUntil([&] { return closedCount() == 300 - 39; })) << closedCount();
    EXPECT_EQ(rig.relay->numberOfConnections(), 40u);

    // A receiver still gets its media at once, in place of an idle connection.
    auto reply = rig.get(rig.pathOf(movie));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "movie");

    // The first request was held through all of it and is answered now.
    held.answer(1, "slow media");
    const std::string all = receiver.receiveUntilClose();
    EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all;
    EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "slow media");
    for (int fd : flood) ::close(fd);
}

// When every connection holds a request still waiting for its answer, a new connection is
// refused rather than any of them dropped.
TEST(OVLProxyServiceImplLimits, RefusesNewConnectionsWhenEveryOneHoldsARequest) {
    fakes::LogCapture log;
    RelayRig rig;
    rig.config.maxConnections = 4;
    rig.start();
    HeldOrigin held;
    auto waiting = rig.relay->createContextForMediaItem(RelayRig::item(held.url("/slow.mp4"), "slow.mp4"));
    std::vector<std::unique_ptr<RawClient>> receivers;
    for (int i = 0; i < 4; ++i) {
        receivers.push_back(std::make_unique<RawClient>(rig.port()));
        receivers.back()->send("GET " + rig.pathOf(waiting) + " HTTP/1.1\r\n\r\n");
    }
    // Every request has been read.
    ASSERT_TRUE(fakes::waitUntil([&] { return log.count("GET " + rig.pathOf(waiting)) == 4; }));
    EXPECT_EQ(rig.relay->numberOfConnections(), 4u);
    const int extra = connectFrom("127.0.0.2", rig.port());
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closedByRelay(extra, 10000));
    ::close(extra);
    EXPECT_EQ(rig.relay->numberOfConnections(), 4u);

    held.answer(4, "slow media");
    for (auto& receiver : receivers) {
        const std::string all = receiver->receiveUntilClose();
        EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "slow media") << all;
    }
}

}  // namespace
}  // namespace orv
