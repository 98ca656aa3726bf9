/*
 * Checks how OVLHTTPConnectionBase sends bodies that a response produces over time: chunk framing,
 * endings by close, delayed headers, aborts and back-pressure. StreamingServer swaps in
 * ScriptedConnection, which answers "/stream" with the ScriptedResponse placed in the shared
 * Script and answers "/pong" with an already finished chunked "pong". The test thread pushes bytes
 * into the response, which wakes the connection through responseHasAvailableData. The connection
 * then pulls with readDataOfLength and checks isDone. Counters kept under the response's mutex let
 * the test wait for each pull.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "fakes/HTTPTestSupport.h"
#include "OVLDLNA/Server/OVLHTTPConnectionBase.h"

using namespace orv;
using namespace orv::fakes;
using namespace std::chrono_literals;

namespace {

// A response fed by the test from its own thread, as live responses are fed by their
// producers.
class ScriptedResponse : public OVLHTTPResponse {
public:
    // `generates`: every read is answered in full, as a live source that never runs dry.
    explicit ScriptedResponse(bool chunked, uint64_t contentLength = 0, bool generates = false)
        : chunked_(chunked), contentLength_(contentLength), generates_(generates) {}

    // Set by the route before the response is returned; until then push and finish store data
    // without waking anyone.
    void attach(std::weak_ptr<OVLHTTPConnectionBase> connection) {
        std::lock_guard lock(mutex_);
        connection_ = std::move(connection);
    }
    // done_ is overwritten, not latched, so a later push with the default false clears it again;
    // the wake happens outside the lock because readDataOfLength takes the same non-recursive
    // mutex and may be reached from the wake.
    void push(const std::string& bytes, bool done = false) {
        {
            std::lock_guard lock(mutex_);
            pending_ += bytes;
            done_ = done;
        }
        wake();
    }
    // Marks the end without data; isDone turns true only once pending bytes are read.
    void finish() { push("", true); }
    void releaseHeaders() {
        {
            std::lock_guard lock(mutex_);
            delay_ = false;
        }
        wake();
    }
    void abortConnection() {
        if (auto c = connection()) c->responseDidAbort(shared_from_this());
    }
    // Takes no lock, so it is used before the response is handed to the server, when no other
    // thread reads delay_.
    void setDelayHeaders() { delay_ = true; }

    uint64_t contentLength() override { return contentLength_; }
    uint64_t offset() override { return 0; }
    void setOffset(uint64_t) override {}
    // Counts reads and records the first and largest requested length; a generating response
    // returns exactly length bytes of 'x', otherwise at most what is pending, e.g. asking for 4
    // with "hello" pending returns "hell" and leaves "o".
    platform::Bytes readDataOfLength(uint64_t length) override {
        std::lock_guard lock(mutex_);
        ++reads_;
        maxAsked_ = std::max(maxAsked_, length);
        if (reads_ == 1) firstAsked_ = length;
        if (generates_) {
            handedOut_ += length;
            return platform::Bytes(length, 'x');
        }
        size_t n = std::min<size_t>(length, pending_.size());
        platform::Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        pending_.erase(0, n);
        handedOut_ += n;
        return out;
    }
    // True only when finished and drained, so bytes still pending at finish are read first.
    bool isDone() override {
        std::lock_guard lock(mutex_);
        return done_ && pending_.empty();
    }
    bool isChunked() override { return chunked_; }
    bool delayResponseHeaders() override {
        std::lock_guard lock(mutex_);
        return delay_;
    }
    void connectionDidClose() override { closed_ = true; }

    uint64_t handedOut() {
        std::lock_guard lock(mutex_);
        return handedOut_;
    }
    uint64_t maxAsked() {
        std::lock_guard lock(mutex_);
        return maxAsked_;
    }
    uint64_t firstAsked() {
        std::lock_guard lock(mutex_);
        return firstAsked_;
    }
    // Atomic because the connection sets it while the test thread polls it.
    std::atomic<bool> closed_{false};

private:
    std::shared_ptr<OVLHTTPConnectionBase> connection() {
        std::lock_guard lock(mutex_);
        return connection_.lock();
    }
    void wake() {
        if (auto c = connection()) c->responseHasAvailableData(shared_from_this());
    }

    std::mutex mutex_;
    std::weak_ptr<OVLHTTPConnectionBase> connection_;
    const bool chunked_;
    const uint64_t contentLength_;
    const bool generates_;
    bool delay_ = false;
    std::string pending_;
    bool done_ = false;
    int reads_ = 0;
    uint64_t maxAsked_ = 0;
    uint64_t firstAsked_ = 0;
    uint64_t handedOut_ = 0;
};

// Routes "/stream" to the response the test prepared and "/ping" to a fixed body.
struct Script {
    std::mutex mutex;
    std::shared_ptr<ScriptedResponse> next;
    // Moving out leaves next empty, so a prepared response answers a single "/stream" request.
    std::shared_ptr<ScriptedResponse> take() {
        std::lock_guard lock(mutex);
        return std::move(next);
    }
    void prepare(std::shared_ptr<ScriptedResponse> r) {
        std::lock_guard lock(mutex);
        next = std::move(r);
    }
};

class ScriptedConnection : public OVLHTTPConnectionBase {
public:
    ScriptedConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const OVLHTTPServerConfig> config,
                       std::weak_ptr<OVLHTTPServer> server, std::shared_ptr<Script> script)
        : OVLHTTPConnectionBase(std::move(socket), std::move(config), std::move(server)), script_(std::move(script)) {}

protected:
    // The response holds the connection only weakly, so it does not keep the connection alive.
    std::shared_ptr<OVLHTTPResponse> httpResponseForMethod(const std::string& method, const std::string& uri) override {
        if (uri == "/stream") {
            auto r = script_->take();
            if (r) r->attach(weak_from_this());
            return r;
        }
        // Finished before it is returned, so its whole body is available on the first read.
        if (uri == "/pong") {
            auto r = std::make_shared<ScriptedResponse>(true);
            r->push("pong", true);
            return r;
        }
        return OVLHTTPConnectionBase::httpResponseForMethod(method, uri);
    }

private:
    std::shared_ptr<Script> script_;
};

struct StreamingServer : TestServer {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    StreamingServer() {
        start();
        // Installed after start(); connections accepted from then on are ScriptedConnections that
        // share this Script.
        server->setConnectionClass([script = script](boost::asio::ip::tcp::socket socket,
                                                     std::shared_ptr<const OVLHTTPServerConfig> cfg,
                                                     std::weak_ptr<OVLHTTPServer> srv) {
            return std::make_shared<ScriptedConnection>(std::move(socket), std::move(cfg), std::move(srv), script);
        });
    }
};

}  // namespace

TEST(OVLHTTPConnectionStreaming, ChunkedBodyIsFramedAndEndsWithTheLastChunk) {
    StreamingServer s;
    struct Case {
        const char* name;
        bool doneWithLastPiece;  // else done later, with no more data
        const char* wire;
    };
    // Both orders must give the same wire bytes: each of "hello" and "world!" becomes a chunk led
    // by its hex length, followed by the zero-length last chunk.
    const Case cases[] = {
        {"done with the last piece", true, "5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n"},
        {"done afterwards without data", false, "5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = std::make_shared<ScriptedResponse>(true);
        s.script->prepare(response);
        RawClient client(s.port());
        client.send("GET /stream HTTP/1.1\r\nConnection: Keep-Alive\r\nRange: bytes=0-1\r\n\r\n");
        response->push("hello");
        // Waiting until "hello" has been pulled puts "world!" into a separate read, and so into a
        // separate chunk.
        ASSERT_TRUE(waitUntil([&] { return response->handedOut() == 5; }));
        response->push("world!", c.doneWithLastPiece);
        if (!c.doneWithLastPiece) {
            ASSERT_TRUE(waitUntil([&] { return response->handedOut() == 11; }));
            response->finish();
        }
        RawResponse r = client.readResponse();
        EXPECT_EQ(r.status, 200);  // a range on a chunked answer is ignored
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
        EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
        // rawBody keeps the chunk framing, while body is the decoded payload.
        EXPECT_EQ(r.rawBody, c.wire);
        EXPECT_EQ(r.body, "helloworld!");
        EXPECT_TRUE(waitUntil([&] { return response->closed_.load(); }));

        // The finished response waking the connection again changes nothing.
        response->push("late");
        // The late push also cleared done_, yet the /pong answer arrives with exactly its own
        // framing, so nothing more was taken from the finished response.
        client.send("GET /pong HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
        RawResponse next = client.readResponse();
        EXPECT_EQ(next.rawBody, "4\r\npong\r\n0\r\n\r\n");
        EXPECT_FALSE(client.closedByServer(50ms));
    }
}

TEST(OVLHTTPConnectionStreaming, ChunkedAnswerClosesWithoutKeepAlive) {
    StreamingServer s;
    RawClient client(s.port());
    client.send("GET /pong HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readResponse().body, "pong");
    EXPECT_TRUE(client.closedByServer());
}

TEST(OVLHTTPConnectionStreaming, PlainStreamEndingWithoutDataClosesTheConnection) {
    StreamingServer s;
    auto response = std::make_shared<ScriptedResponse>(false, OVLHTTPResponse::kUnboundedLength);
    s.script->prepare(response);
    RawClient client(s.port());
    client.send("GET /stream HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    response->push("abc");
    ASSERT_TRUE(waitUntil([&] { return response->handedOut() == 3; }));
    // A live body of no announced length that ends: only the close can say so.
    response->finish();
    RawResponse r = client.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "abc");
    // The connection count reaching 0 shows the server closed its side, not only that the client
    // saw the body end.
    EXPECT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
}

TEST(OVLHTTPConnectionStreaming, DelayedHeadersAreSentWhenTheResponseWakesTheConnection) {
    StreamingServer s;
    auto response = std::make_shared<ScriptedResponse>(true);
    response->setDelayHeaders();
    s.script->prepare(response);
    RawClient client(s.port());
    client.send("GET /stream HTTP/1.1\r\n\r\n");
    // An empty result after 100ms shows that not even the status line was sent while headers were
    // delayed.
    auto early = client.receiveSome(1024, 100ms);
    ASSERT_TRUE(early);
    EXPECT_EQ(*early, "");  // nothing at all until the response is ready
    // Data comes first and the release second; the release's wake is what lets the connection send
    // headers and body together.
    response->push("ready", true);
    response->releaseHeaders();
    RawResponse r = client.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ready");
}

TEST(OVLHTTPConnectionStreaming, AbortEndsTheConnectionAfterQueuedWrites) {
    StreamingServer s;
    auto response = std::make_shared<ScriptedResponse>(true);
    s.script->prepare(response);
    RawClient client(s.port());
    client.send("GET /stream HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    response->push(std::string(100000, 'q'));
    ASSERT_TRUE(waitUntil([&] { return response->handedOut() == 100000; }));
    response->abortConnection();
    std::string all = client.receiveUntilClose();
    // "186a0" is the hex size line for the 100000 queued bytes, so the whole chunk was written
    // before the close.
    EXPECT_NE(all.find("186a0\r\n" + std::string(100000, 'q')), std::string::npos);
    // Only the last 5 bytes are searched, where a zero-length last chunk would sit.
    EXPECT_EQ(all.find("0\r\n\r\n", all.size() - 5), std::string::npos);  // no last chunk: aborted
    EXPECT_TRUE(waitUntil([&] { return response->closed_.load(); }));
}

TEST(OVLHTTPConnectionStreaming, ReadsAreBoundedByWhatTheReceiverDrains) {
    StreamingServer s;
    auto response = std::make_shared<ScriptedResponse>(false, OVLHTTPResponse::kUnboundedLength, /*generates=*/true);
    s.script->prepare(response);
    // A 64 KiB receive buffer keeps the amount the client's socket can absorb small.
    RawClient client(s.port(), /*receiveBuffer=*/65536);
    client.send("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return response->handedOut() > 0; }));
    // The client reads nothing: once the socket buffers are full the connection stops
    // asking for more instead of piling data up in memory.
    uint64_t settled = 0;
    // Polls until handedOut stays unchanged across a 50ms pause, meaning the connection has
    // stopped pulling.
    ASSERT_TRUE(waitUntil([&] {
        uint64_t now = response->handedOut();
        std::this_thread::sleep_for(50ms);
        bool stable = response->handedOut() == now;
        settled = now;
        return stable;
    }));
    // 16 MiB is a loose ceiling that still rules out unbounded buffering in the server.
    EXPECT_LT(settled, 16u * 1024 * 1024);
    // The first pull asks for the full kMaxQueuedBodyBytes, and no later pull asks for more.
    EXPECT_EQ(response->firstAsked(), OVLHTTPConnectionBase::kMaxQueuedBodyBytes);
    EXPECT_LE(response->maxAsked(), OVLHTTPConnectionBase::kMaxQueuedBodyBytes);

    // Draining resumes the pulls.
    size_t drained = 0;
    // Reading 4 MiB beyond the settled amount exceeds what had been handed out when pulling
    // stopped, so the connection must have pulled again.
    while (drained < settled + 4u * 1024 * 1024) {
        auto piece = client.receiveSome(1 << 20);
        ASSERT_TRUE(piece && !piece->empty());
        drained += piece->size();
    }
    EXPECT_GT(response->handedOut(), settled);
}
