/*
 * Drives a started TestServer over raw sockets with hand-written request bytes, then checks the
 * status, a few headers, and whether the server hangs up afterwards. Each request uses its own
 * RawClient, which sends the whole request and reads one answer. The close check waits for the
 * server to close the socket. For connections that should stay open, it instead expects no close
 * within a short window. The deadline tests move the server's fake clock with timers.advance
 * instead of sleeping, so 30-second limits pass in milliseconds of real time.
 */
#include <gtest/gtest.h>

#include "fakes/HTTPTestSupport.h"

using namespace orv;
using namespace orv::fakes;
using namespace std::chrono_literals;

namespace {

// Builds count distinct header lines of the form "X-Line-i: i" ending in CRLF, used to probe the
// header-count limit; headerLines(2) gives "X-Line-0: 0\r\nX-Line-1: 1\r\n".
std::string headerLines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += fmt::format("X-Line-{}: {}\r\n", i, i);
    return out;
}

// One row of the table below: status 0 means readResponse finds no answer at all, and closesAfter
// is compared with closedByServer once that answer is read.
struct RequestCase {
    const char* name;
    std::string request;
    int status;         // 0: dropped without an answer
    bool closesAfter;   // even though the request asked for keep-alive
};

}  // namespace

TEST(OVLHTTPConnectionRequest, AnswersEachKindOfRequest) {
    const std::string keep = "Connection: Keep-Alive\r\n";
    // Every row expecting 400 or 405 also expects a close, even when keep-alive was asked; the 505
    // rows and the missing-file 404 keep the connection, while the websocket 404 closes since its
    // request never asks for keep-alive. The limit rows sit at their edges: 99 extra header lines
    // pass and 100 are dropped, and the "X: " line padded to 8190 bytes passes while 8191 is
    // dropped, the 5 subtracted covering "X: " plus CRLF.
    const RequestCase cases[] = {
        {"plain GET", "GET /ping HTTP/1.1\r\n" + keep + "\r\n", 200, true},
        {"HTTP/1.0", "GET /ping HTTP/1.0\r\n\r\n", 200, true},
        {"no route, no file", "GET /nothing/here.mp4 HTTP/1.1\r\n" + keep + "\r\n", 404, false},
        {"version 2.0", "GET /ping HTTP/2.0\r\n" + keep + "\r\n", 505, false},
        {"version 0.9", "GET /ping HTTP/0.9\r\n" + keep + "\r\n", 505, false},
        {"not HTTP", "GET /ping FOO/1.1\r\n\r\n", 400, true},
        {"request line without version", "GET /ping\r\n\r\n", 400, true},
        {"header line without colon", "GET /ping HTTP/1.1\r\nNoColonHere\r\n\r\n", 400, true},
        {"POST with a length", "POST /ping HTTP/1.1\r\n" + keep + "Content-Length: 5\r\n\r\nhello", 405, true},
        {"POST without a length", "POST /ping HTTP/1.1\r\n" + keep + "\r\n", 400, true},
        {"PUT with a bad length", "PUT /ping HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400, true},
        {"GET with a body length", "GET /ping HTTP/1.1\r\n" + keep + "Content-Length: 5\r\n\r\n", 400, true},
        {"GET with a bad length", "GET /ping HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, true},
        {"GET with a zero length", "GET /ping HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200, true},
        {"DELETE", "DELETE /ping HTTP/1.1\r\n" + keep + "\r\n", 405, true},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", 405, true},
        {"websocket upgrade", "GET /ping HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 404, true},
        {"99 header lines", "GET /ping HTTP/1.1\r\n" + headerLines(99) + "\r\n", 200, true},
        {"100 header lines", "GET /ping HTTP/1.1\r\n" + headerLines(100) + "\r\n", 0, true},
        {"longest header line", "GET /ping HTTP/1.1\r\nX: " + std::string(8190 - 5, 'a') + "\r\n\r\n", 200, true},
        {"header line too long", "GET /ping HTTP/1.1\r\nX: " + std::string(8191 - 5, 'a') + "\r\n\r\n", 0, true},
    };
    // One server serves every row, but each row opens its own connection, so a close in one row
    // cannot spoil the next.
    TestServer s;
    s.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(s.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.request));
        RawResponse r = client.readResponse();
        // The status line is printed on a mismatch so that a 0 (no answer) can be told apart from
        // a wrong code.
        EXPECT_EQ(r.status, c.status) << r.statusLine;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "pong");
        }
        // Answers to malformed or refused requests must announce the close that they perform.
        if (c.status == 400 || c.status == 405) {
            EXPECT_EQ(r.header("Connection"), "close");
        }
        if (c.closesAfter) {
            EXPECT_TRUE(client.closedByServer());
        } else {
            // Only shows the socket is not closed within 100ms of the answer; it cannot prove the
            // connection stays open indefinitely.
            EXPECT_FALSE(client.closedByServer(100ms));
        }
    }
}

// Pipelined requests: the 404 carries Content-Length 0 so the client can find where it ends, and
// the server must parse the second request from bytes it already holds instead of waiting for
// another read.
TEST(OVLHTTPConnectionRequest, KeptAliveErrorAnswersLetTheNextRequestThrough) {
    TestServer s;
    s.start();
    RawClient client(s.port());
    // Both requests in one packet: the second is read from what was buffered.
    ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
                            "GET /ping HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    RawResponse notFound = client.readResponse();
    EXPECT_EQ(notFound.status, 404);
    EXPECT_EQ(notFound.header("Content-Length"), "0");
    RawResponse ping = client.readResponse();
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "pong");
}

TEST(OVLHTTPConnectionRequest, PingAnswersPongAndClosesAfterTheBody) {
    TestServer s;
    s.start();
    RawClient client(s.port());
    client.send("GET /ping HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    RawResponse r = client.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "pong");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    // Having no length header is why the close asserted below is needed to end this body.
    EXPECT_FALSE(r.header("Content-Length"));
    EXPECT_EQ(r.header("Connection"), "close") << "a plain body ends with the close";
    // Only presence is checked, since the value depends on the wall clock.
    EXPECT_TRUE(r.header("Date"));
    EXPECT_TRUE(client.closedByServer());
}

TEST(OVLHTTPConnectionRequest, TricklingClientIsDroppedThirtySecondsAfterItsFirstLine) {
    TestServer s;
    s.start();
    RawClient client(s.port());
    ASSERT_TRUE(client.send("GET /ping HTTP/1.1\r\n"));
    // Only the request line has been sent; the pending timer count shows the head deadline is
    // armed before the fake clock is moved.
    ASSERT_TRUE(waitUntil([&] { return s.timers.pendingCount() >= 1; }));
    // A header line now and then does not buy more time: the deadline is for the whole head.
    for (int i = 0; i < 2; ++i) {
        // Two 14s steps bring the clock to 28s, still under 30s; the 50ms sleep lets the server
        // read each header line before the clock moves again.
        s.timers.advance(14s);
        ASSERT_TRUE(client.send("X-Slow: 1\r\n"));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(client.closedByServer(100ms));
    // Three more seconds reach 31s, past the 30s counted from the first line, so the close must
    // come now despite the recent header lines.
    s.timers.advance(3s);
    EXPECT_TRUE(client.closedByServer());
    // Polled because the server's own bookkeeping may lag behind the close the client sees.
    EXPECT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
    EXPECT_EQ(s.timers.pendingCount(), 0u) << "the connection's timers are gone with it";
}

TEST(OVLHTTPConnectionRequest, KeptAliveConnectionServesManyRequestsAndTimesOutWhenIdle) {
    TestServer s;
    s.start();
    RawClient client(s.port());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        client.send("HEAD /ping HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
        // HEAD answers carry headers only, so readResponse is told not to wait for a body.
        RawResponse r = client.readResponse(/*head=*/true);
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_FALSE(client.closedByServer(100ms));
    // The idle time-out is armed once the last answer has been written; keep moving the
    // clock until it has been armed and has fired.
    EXPECT_TRUE(waitUntil([&] {
        s.timers.advance(31s);
        return client.closedByServer(10ms);
    }));
}

// The Connection header tells the truth about what happens after the answer.
TEST(OVLHTTPConnectionRequest, ConnectionHeaderSaysWhetherTheConnectionStays) {
    struct Case {
        const char* name;
        std::string request;
        bool head;
        const char* connection;
        bool stays;
    };
    TestServer s;
    s.start();
    s.serve("clip.mp4", std::string(1000, 'c'));
    // Only the HEAD and single-range answers that asked for keep-alive stay open; the length-less
    // ping body and the multi-range answer end by close, and a HEAD that did not ask for
    // keep-alive closes too.
    const Case cases[] = {
        {"plain body asked to keep alive", "GET /ping HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", false, "close",
         false},
        {"HEAD kept alive", "HEAD /clip.mp4 HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", true, "Keep-Alive", true},
        {"HEAD not kept alive", "HEAD /clip.mp4 HTTP/1.1\r\n\r\n", true, "close", false},
        {"range kept alive", "GET /clip.mp4 HTTP/1.1\r\nRange: bytes=0-9\r\nConnection: keep-alive\r\n\r\n", false,
         "Keep-Alive", true},
        {"multi-range ends by close", "GET /clip.mp4 HTTP/1.1\r\nRange: bytes=0-9,20-29\r\nConnection: keep-alive\r\n\r\n",
         false, "close", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(s.port());
        client.send(c.request);
        RawResponse r = client.readResponse(c.head);
        EXPECT_EQ(r.header("Connection"), c.connection);
        if (c.stays) {
            // A second request on the same socket shows the connection is still usable, not merely
            // still open.
            client.send("GET /ping HTTP/1.1\r\n\r\n");
            EXPECT_EQ(client.readResponse().body, "pong");
        } else {
            EXPECT_TRUE(client.closedByServer());
        }
    }
}

// A chunked request body is never read, so its chunks would be taken for the next request.
TEST(OVLHTTPConnectionRequest, RequestWithTransferEncodingIsRefused) {
    TestServer s;
    s.start();
    RawClient client(s.port());
    // Keep-Alive is asked so the refusal has to override it; the chunk-size line and the request
    // text inside the chunk must never be parsed as a second request.
    client.send("GET /ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n"
                "1c\r\nGET /smuggled HTTP/1.1\r\n\r\n\r\n0\r\n\r\n");
    RawResponse r = client.readResponse();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(client.closedByServer());
}
