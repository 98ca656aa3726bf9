/*
 * Tests that OVLHTTPFileResponse treats the byte at its initial offset as position 0:
 * contentLength is what remains of the file from there, offset counts from there, and reads and
 * setOffset move within that window until isDone.
 */
#include "OVLDLNA/Server/OVLHTTPFileResponse.h"

#include <gtest/gtest.h>

#include "fakes/HTTPTestSupport.h"

using namespace orv;
using namespace orv::fakes;

namespace {

// Byte i holds i % 251, so the pattern repeats only every 251 bytes and a read taken from the
// wrong file offset yields different text.
std::string numbered(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

std::string text(const platform::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(OVLHTTPFileResponse, ExposesTheFileFromItsInitialOffset) {
    auto dir = makeTempDir("files");
    const std::string content = numbered(1000);
    writeFile(dir / "f.bin", content);
    struct Case {
        uint64_t initial;
        uint64_t length;
    };
    // An initial offset of 1000 sits exactly at the end of the 1000-byte file and 5000 lies past
    // it; both must give length 0, not a wrapped count.
    for (const auto& c : {Case{0, 1000}, Case{100, 900}, Case{1000, 0}, Case{5000, 0}}) {
        SCOPED_TRACE(c.initial);
        auto r = std::make_shared<OVLHTTPFileResponse>((dir / "f.bin").string(), c.initial,
                                                       std::weak_ptr<OVLHTTPConnectionBase>());
        EXPECT_EQ(r->contentLength(), c.length);
        EXPECT_EQ(r->offset(), 0u);
        EXPECT_EQ(r->isDone(), c.length == 0);
        if (c.length == 0) continue;
        EXPECT_EQ(text(r->readDataOfLength(50)), content.substr(c.initial, 50));
        EXPECT_EQ(r->offset(), 50u);
        // The offset is relative to the initial one: with initial 100 and length 900, offset 890
        // is file byte 990, so a 1000-byte read returns only the last 10.
        r->setOffset(c.length - 10);
        EXPECT_EQ(text(r->readDataOfLength(1000)), content.substr(c.initial + c.length - 10));
        EXPECT_TRUE(r->isDone());
    }
}
