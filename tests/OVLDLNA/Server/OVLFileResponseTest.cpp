/*
 * Tests OVLFileResponse when its file changes or is absent. A response reads whatever the file
 * still holds and then returns empty reads instead of blocking, and a missing file reports length
 * 0. Over HTTP, a file truncated during transfer makes the server close the connection rather than
 * wait.
 */
#include <gtest/gtest.h>

#include "fakes/HTTPTestSupport.h"
#include "OVLDLNA/Server/OVLHTTPFileResponse.h"

using namespace orv;
using namespace orv::fakes;

namespace {

std::string numbered(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

}  // namespace

TEST(OVLFileResponse, FileThatCannotDeliverEndsWithoutData) {
    auto dir = makeTempDir("files");
    writeFile(dir / "shrinks.bin", numbered(1000));
    auto shrinking = std::make_shared<OVLFileResponse>((dir / "shrinks.bin").string(),
                                                       std::weak_ptr<OVLHTTPConnectionBase>());
    // The file is truncated after construction: the first read returns the 300 bytes that remain,
    // and every later read is empty.
    std::filesystem::resize_file(dir / "shrinks.bin", 300);
    EXPECT_EQ(shrinking->readDataOfLength(1000).size(), 300u);
    EXPECT_TRUE(shrinking->readDataOfLength(1000).empty());
    EXPECT_TRUE(shrinking->readDataOfLength(1000).empty());

    auto missing = std::make_shared<OVLFileResponse>((dir / "missing.bin").string(),
                                                     std::weak_ptr<OVLHTTPConnectionBase>());
    EXPECT_EQ(missing->contentLength(), 0u);
    EXPECT_TRUE(missing->readDataOfLength(10).empty());
}

TEST(OVLFileResponse, ShrunkFileEndsTheConnectionInsteadOfHanging) {
    TestServer s;
    s.start();
    auto path = s.serve("big.mp4", std::string(24 << 20, 'v'));
    RawClient client(s.port(), 65536);
    client.send("GET /big.mp4 HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    auto first = client.receiveSome(1024);
    ASSERT_TRUE(first && !first->empty());
    // Cutting the file to 1 MiB mid-transfer must end the body early: fewer than 24 MiB arrive,
    // and the connection is released.
    std::filesystem::resize_file(path, 1 << 20);
    std::string rest = client.receiveUntilClose();
    EXPECT_LT(first->size() + rest.size(), size_t(24 << 20));
    EXPECT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
}
