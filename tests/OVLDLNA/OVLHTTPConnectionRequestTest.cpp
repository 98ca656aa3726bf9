/*
 * Drives a TestServer over raw sockets with RawClient and checks how each request is answered and
 * whether the server then closes the connection. Time-outs run on the server's fake timers, moved
 * forward with advance, so no test waits thirty real seconds. The table test opens a new client
 * for each case, so a connection closed by one case cannot spoil the next.
 */
#include <gtest/gtest.h>

#include "fakes/HTTPTestSupport.h"

using namespace orv;
using namespace orv::fakes;
using namespace std::chrono_literals;

namespace {

// Builds count short header lines with distinct names, so only the number of lines is tested, not
// their length.
std::string headerLines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += fmt::format("X-Line-{}: {}\r\n", i, i);
    return out;
}

struct RequestCase {
    const char* name;
    std::string request;
    int status;         // 0: dropped without an answer
    bool closesAfter;   // even though the request asked for keep-alive
};

}  // namespace

TEST(OVLHTTPConnectionRequest, AnswersEachKindOfRequest) {
    const std::string keep = "Connection: Keep-Alive\r\n";
    // Ping answers are followed by a close even on keep-alive, while 404 and 505 keep the
    // connection. For the header limits, 99 lines pass and 100 are dropped unanswered. A line of
    // "X: " plus 8185 letters and CRLF is 8190 bytes and passes, and one byte more is dropped.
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
    TestServer s;
    s.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(s.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.request));
        RawResponse r = client.readResponse();
        EXPECT_EQ(r.status, c.status) << r.statusLine;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "pong");
        }
        // Every 400 and 405 answer must announce Connection: close, matching the cases that expect
        // the server to close.
        if (c.status == 400 || c.status == 405) {
            EXPECT_EQ(r.header("Connection"), "close");
        }
        if (c.closesAfter) {
            EXPECT_TRUE(client.closedByServer());
        } else {
            // A connection that should stay open must still be open after 100 ms.
            EXPECT_FALSE(client.closedByServer(100ms));
        }
    }
}

TEST(OVLHTTPConnectionRequest, KeptAliveErrorAnswersLetTheNextRequestThrough) {
    TestServer s;
    s.start();
    RawClient client(s.port());
    // Both requests in one packet: the second is read from what was buffered.
    ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
                            "GET /ping HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    RawResponse notFound = client.readResponse();
    EXPECT_EQ(notFound.status, 404);
    // A 404 carries Content-Length 0, so the client can tell where it ends and read the second
    // answer from the same connection.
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
    // Ping sends no Content-Length, so its body ends when the server closes, even though the
    // Connection header echoes the request's Keep-Alive.
    EXPECT_FALSE(r.header("Content-Length"));
    EXPECT_EQ(r.header("Connection"), "Keep-Alive");
    EXPECT_TRUE(r.header("Date"));
    EXPECT_TRUE(client.closedByServer());
}

TEST(OVLHTTPConnectionRequest, SilentClientIsDroppedAfterThirtySeconds) {
    TestServer s;
    s.start();
    RawClient client(s.port());
    ASSERT_TRUE(client.send("GET /ping HTTP/1.1\r\n"));
    // Wait until the connection has armed its time-out for the second line.
    ASSERT_TRUE(waitUntil([&] { return s.timers.pendingCount() >= 2; }));
    // 29 s keeps the connection, and 2 s more passes thirty and drops it, after which the server
    // counts no connections.
    s.timers.advance(29s);
    EXPECT_FALSE(client.closedByServer(200ms));
    s.timers.advance(2s);
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
}

TEST(OVLHTTPConnectionRequest, KeptAliveConnectionServesManyRequestsAndTimesOutWhenIdle) {
    TestServer s;
    s.start();
    RawClient client(s.port());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        client.send("HEAD /ping HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
        // Read as an answer to HEAD, three times over the one connection.
        RawResponse r = client.readResponse(/*head=*/true);
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_FALSE(client.closedByServer(100ms));
    // The idle time-out is armed once the last answer has been written; keep moving the
    // clock until it has been armed and has fired.
    EXPECT_TRUE(waitUntil([&] {
        // Each try moves the clock 31 s, past the thirty-second idle limit, and checks for the
        // close; retrying covers the gap before the timer is armed.
        s.timers.advance(31s);
        return client.closedByServer(10ms);
    }));
}
