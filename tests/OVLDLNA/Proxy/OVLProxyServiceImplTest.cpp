#include "OVLDLNA/Proxy/OVLProxyServiceImpl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/RelayRig.h"
#include "fakes/WaitUntil.h"

namespace orv {
namespace {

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

}  // namespace
}  // namespace orv
