/*
 * Tests how the HTTP connection answers Range requests for a served 1000-byte file. A single
 * satisfiable range gets 206 with Content-Range and Content-Length. An unsatisfiable, malformed or
 * overlapping range falls back to the whole file as 200 with no length, ended by the close.
 * Several disjoint ranges become a multipart/byteranges body sorted by offset. Further tests cover
 * renderer rules that add lengths and keep-alive, responses that cannot seek, HEAD requests and
 * empty files.
 */
#include <gtest/gtest.h>

#include "fakes/HTTPTestSupport.h"
#include "OVLDLNA/Server/OVLReceiverHeaderRules.h"

using namespace orv;
using namespace orv::fakes;
using namespace std::chrono_literals;

namespace {

// Byte i is 'a' + 7i mod 26, so a body taken from the wrong offset fails the substr comparison.
std::string thousandBytes() {
    std::string s(1000, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// Reports renderer family 4; together with rokuSupport returning true, the server sends lengths
// and keeps the connection open.
class RokuRules : public OVLReceiverHeaderRules {
public:
    std::optional<int32_t> currentRendererFamily() override { return 4; }
};

// first and count give the slice of the content expected as the body; a whole-file answer uses 0
// and 1000.
struct RangeCase {
    const char* range;
    int status;
    const char* contentRange;  // null: whole body answered
    uint64_t first;
    uint64_t count;
};

}  // namespace

TEST(OVLHTTPConnectionRanges, AnswersEachFormOfRange) {
    // Single-number and case-insensitive forms with spaces are accepted, and -1000 selects the
    // whole file as a 206. An end of 1000 (the last byte is 999), a reversed range, overlapping
    // ranges, a trailing comma, or a suffix longer than the file all fall back to a plain 200.
    const RangeCase cases[] = {
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=-200", 206, "bytes 800-999/1000", 800, 200},
        {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=5", 206, "bytes 5-5/1000", 5, 1},
        {"BYTES = 10-19", 206, "bytes 10-19/1000", 10, 10},
        {"bytes=-1000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=1000-", 200, nullptr, 0, 1000},
        {"bytes=0-1000", 200, nullptr, 0, 1000},
        {"bytes=5-1", 200, nullptr, 0, 1000},
        {"bytes=0-99,50-149", 200, nullptr, 0, 1000},
        {"items=0-99", 200, nullptr, 0, 1000},
        {"bytes=0-99,", 200, nullptr, 0, 1000},
        {"bytes=-", 200, nullptr, 0, 1000},
        {"bytes=-1001", 200, nullptr, 0, 1000},
        {"bytes=abc", 200, nullptr, 0, 1000},
        // A suffix of nothing must not become an empty 206 that never completes.
        {"bytes=-0", 200, nullptr, 0, 1000},
    };
    TestServer s;
    s.start();
    const std::string content = thousandBytes();
    s.serve("clip.mp4", content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        CurlResult r = curl(s.url("/clip.mp4"), fmt::format("-H 'Range: {}'", c.range));
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, content.substr(c.first, c.count));
        EXPECT_EQ(r.header("content-type"), "video/mp4");
        if (c.contentRange) {
            EXPECT_EQ(r.header("content-range"), c.contentRange);
            EXPECT_EQ(r.header("content-length"), std::to_string(c.count));
        } else {
            EXPECT_FALSE(r.header("content-range"));
            EXPECT_FALSE(r.header("content-length"));  // the close ends the body
            EXPECT_EQ(r.header("accept-ranges"), "bytes");
        }
    }
}

// The ranges are requested as 500-599 then 0-99, but the parts arrive sorted, 0-99 first. The body
// opens with CRLF before the first boundary and ends with the closing boundary.
TEST(OVLHTTPConnectionRanges, SeveralRangesComeAsMultipartInOrderAndTheConnectionCloses) {
    TestServer s;
    s.start();
    const std::string content = thousandBytes();
    s.serve("clip.mp4", content);

    CurlResult r = curl(s.url("/clip.mp4"), "-H 'Range: bytes=500-599,0-99'");
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, 206);
    auto type = r.header("content-type");
    ASSERT_TRUE(type);
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type->rfind(prefix, 0), 0u) << *type;
    const std::string boundary = type->substr(prefix.size());
    const std::string expected = "\r\n--" + boundary + "\r\nContent-Range: bytes 0-99/1000\r\n\r\n" +
                                 content.substr(0, 100) + "\r\n--" + boundary +
                                 "\r\nContent-Range: bytes 500-599/1000\r\n\r\n" + content.substr(500, 100) +
                                 "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(r.body, expected);

    // Without a length only the close ends a multipart body, keep-alive or not.
    RawClient client(s.port());
    client.send("GET /clip.mp4 HTTP/1.1\r\nConnection: Keep-Alive\r\nRange: bytes=0-9,20-29\r\n\r\n");
    RawResponse raw = client.readResponse();
    EXPECT_EQ(raw.status, 206);
    EXPECT_NE(raw.body.find("Content-Range: bytes 20-29/1000"), std::string::npos);
    EXPECT_TRUE(client.closedByServer());
}

// With these rules a multipart body carries a Content-Length equal to its size, and the later
// /ping on the same connection shows it stayed open; a plain 200 body still closes.
TEST(OVLHTTPConnectionRanges, RokuReceiversGetLengthsAndKeepTheirConnection) {
    TestServer s;
    s.config.rokuSupport = [] { return true; };
    s.config.receiverRules = std::make_shared<RokuRules>();
    s.start();
    const std::string content = thousandBytes();
    s.serve("clip.mp4", content);

    RawClient client(s.port());
    client.send("GET /clip.mp4 HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    RawResponse whole = client.readResponse();
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), "1000");
    EXPECT_EQ(whole.body, content);
    // A plain body still ends with the close.
    EXPECT_TRUE(client.closedByServer());

    RawClient multi(s.port());
    multi.send("GET /clip.mp4 HTTP/1.1\r\nConnection: Keep-Alive\r\nRange: bytes=0-9,20-29\r\n\r\n");
    RawResponse parts = multi.readResponse();
    EXPECT_EQ(parts.status, 206);
    ASSERT_TRUE(parts.header("Content-Length"));
    EXPECT_EQ(std::to_string(parts.body.size()), *parts.header("Content-Length"));
    multi.send("GET /ping HTTP/1.1\r\n\r\n");
    EXPECT_EQ(multi.readResponse().body, "pong");
}

TEST(OVLHTTPConnectionRanges, SingleRangeKeepsTheConnectionAlive) {
    TestServer s;
    s.start();
    const std::string content = thousandBytes();
    s.serve("clip.mp4", content);
    RawClient client(s.port());
    // Three ranges run on one connection; starting at 990 returns the last 10 bytes, and each 206
    // leaves the connection ready for the next request.
    for (int start : {0, 600, 990}) {
        SCOPED_TRACE(start);
        client.send(fmt::format("GET /clip.mp4 HTTP/1.1\r\nConnection: Keep-Alive\r\nRange: bytes={}-\r\n\r\n", start));
        RawResponse r = client.readResponse();
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.body, content.substr(start));
    }
}

// /ping answers the 4-byte "pong" and cannot seek. A range starting at 0 is cut to the announced
// length, while a range starting at 2 falls back to the whole body as 200.
TEST(OVLHTTPConnectionRanges, ResponsesThatIgnoreOffsetsNeverSendMoreThanAnnounced) {
    struct Case {
        const char* range;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"bytes=0-1", 206, "po"},
        {"bytes=0-3", 206, "pong"},
        {"bytes=2-3", 200, "pong"},  // cannot move to byte 2: whole body
    };
    TestServer s;
    s.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        RawClient client(s.port());
        client.send(fmt::format("GET /ping HTTP/1.1\r\nConnection: Keep-Alive\r\nRange: {}\r\n\r\n", c.range));
        RawResponse r = client.readResponse();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        if (c.status == 206) {
            // Nothing beyond the announced length: the next answer starts cleanly.
            client.send("GET /ping HTTP/1.1\r\n\r\n");
            RawResponse next = client.readResponse();
            EXPECT_EQ(next.status, 200) << next.statusLine;
            EXPECT_EQ(next.body, "pong");
        }
    }
}

// HEAD and an empty file (Content-Length 0) leave a Keep-Alive connection open for at least 100
// ms. The final HEAD omits Keep-Alive, so the server closes afterwards.
TEST(OVLHTTPConnectionRanges, HeadAndEmptyFilesAnswerHeadersOnlyAndFollowKeepAlive) {
    TestServer s;
    s.start();
    s.serve("clip.mp4", thousandBytes());
    s.serve("empty.mp4", "");

    RawClient client(s.port());
    client.send("HEAD /clip.mp4 HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    RawResponse head = client.readResponse(/*head=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-type"), "video/mp4");
    EXPECT_FALSE(client.closedByServer(100ms));  // no body bytes follow

    client.send("GET /empty.mp4 HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    RawResponse empty = client.readResponse();
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Length"), "0");
    EXPECT_FALSE(client.closedByServer(100ms));

    client.send("HEAD /clip.mp4 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readResponse(/*head=*/true).status, 200);
    EXPECT_TRUE(client.closedByServer());
}
