#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Server/OVLReceiverHeaderRules.h"
#include "OVLDLNA/Server/OVLScreenClientResponse.h"
#include "OVLDLNA/Server/OVLStreamingDelegate.h"
#include "OVLModel/OVLRendererDevice.h"
#include "fakes/HTTPTestSupport.h"

namespace orv {
namespace {

using fakes::RawClient;

// The SDK delegate's TS pull: numbered 188-byte packets (byte 1 counts), as many bytes per
// pull as set.
class TSDelegate : public OVLStreamingDelegate {
public:
    // The requested length is ignored: each pull yields bytesPerPull bytes filled with 0xFF, and
    // every whole 188-byte slot gets the sync byte 0x47 and the next counter value in byte 1. With
    // 400 bytes, slots start at 0 and 188 (376 <= 400), so the last 24 bytes stay 0xFF.
    // processPackets is passed to the completion with the data.
    bool readDataOfLength(uint64_t, DataCompletion completion) override {
        // One pull at a time, as the engine's packager serves them: appends keep packet order.
        std::lock_guard lock(mutex_);
        platform::Bytes data(bytesPerPull, 0xFF);
        for (size_t i = 0; i + 188 <= data.size(); i += 188) {
            data[i] = 0x47;
            // The counter is cut to 8 bits, so it wraps after 255; readers compare neighbours as
            // uint8_t, which keeps the wrap consistent.
            data[i + 1] = uint8_t(counter++);
        }
        completion(std::move(data), processPackets);
        return true;
    }
    // TCLStreamEndsOnceMirroringIsIdle sets this to true to make the server end its chunked
    // stream.
    std::optional<bool> liveStreamIsIdle() override { return idle.load(); }
    // Counted so tests can tell that a GET resets the stream and that a HEAD or a refused request
    // does not.
    void resetLiveStream() override { ++resets; }

    size_t bytesPerPull = 376;
    bool processPackets = false;
    std::atomic<bool> idle{false};
    std::atomic<int> resets{0};
    std::atomic<int> counter{0};

private:
    std::mutex mutex_;
};

// The registry's answer for the current renderer, as the SDK's rules give it to the server.
class CurrentRendererRules final : public OVLReceiverHeaderRules {
public:
    explicit CurrentRendererRules(std::shared_ptr<OVLRendererDevice> device) : device_(std::move(device)) {}
    // A device without an alias is reported as an empty alias.
    std::string currentRendererAlias() override { return device_->alias().value_or(""); }

private:
    std::shared_ptr<OVLRendererDevice> device_;
};

class ScreenRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.config.receiverRules = std::make_shared<CurrentRendererRules>(device_);
        // The captured weak pointer keeps the server from owning the delegate. The lambda returns
        // null once the fixture's delegate is gone.
        server_.config.delegate = [weak = std::weak_ptr<TSDelegate>(delegate_)]()
            -> std::shared_ptr<OVLStreamingDelegate> { return weak.lock(); };
        server_.start();
        context_ = server_.hlsClient->createContextWithPlaylistURL("screen://OurScreen", "DLNA");
    }
    void TearDown() override {
        server_.hlsClient->closeContextWithID("");
    }
    std::string mirrorPath(bool token = true) const {
        // Passing false leaves out the token query, which TokenAndALiveContextAreRequired uses to
        // check that a request without one is refused.
        return "/mirror/" + context_->contextID() + (token ? "?token=" + server_.server->liveStreamToken() : "");
    }
    static std::string request(const std::string& method, const std::string& path) {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    // Body bytes of a chunked or a plain stream, at least n of them.
    static std::string readBody(RawClient& client, bool chunked, size_t n) {
        // A plain stream has no framing, so exactly n bytes are read, or none if the connection
        // ends first.
        if (!chunked) return client.receiveExactly(n).value_or("");
        std::string body;
        while (body.size() < n) {
            auto sizeLine = client.receiveLine();
            if (!sizeLine) break;
            // Chunk sizes are hex, so a line "bc" means 188 bytes. Reading size + 2 also consumes
            // the chunk's trailing CRLF. A zero-size chunk or a failed read stops early, so
            // callers must check the length they get back.
            const size_t size = std::stoul(*sizeLine, nullptr, 16);
            auto data = client.receiveExactly(size + 2);
            if (!data || size == 0) break;
            body += data->substr(0, size);
        }
        return body;
    }

    std::shared_ptr<TSDelegate> delegate_ = std::make_shared<TSDelegate>();
    std::shared_ptr<OVLRendererDevice> device_ = std::make_shared<OVLRendererDevice>();
    fakes::TestServer server_;
    std::shared_ptr<OVLHLSClientContext> context_;
};

TEST_F(ScreenRouteTest, EachReceiverKindGetsItsPacketsTransferAndHeaders) {
    struct Case {
        const char* alias;
        bool processPackets;
        size_t bytesPerPull;
        bool chunked;
        bool features;
        size_t packetSize;
    };
    // A packetSize of 192 marks the timestamped form: each 188-byte packet is preceded by four
    // zero bytes.
    const Case cases[] = {
        {"DLNA", false, 376, false, true, 188},
        {"SonyTV", true, 400, false, true, 192},  // 400 bytes: the 24-byte tail is dropped
        {"LGDLNATV", false, 376, true, true, 188},
        {"HisenseTV", false, 376, true, true, 188},
        {"ToshibaTV", false, 376, false, false, 188},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        device_->setAlias(c.alias);
        delegate_->processPackets = c.processPackets;
        delegate_->bytesPerPull = c.bytesPerPull;
        // Resetting the counter gives each case packets numbered from zero.
        delegate_->counter = 0;
        RawClient client(server_.port());
        ASSERT_TRUE(client.send(request("GET", mirrorPath())));
        auto response = client.readResponse(/*head=*/true);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.header("Content-type"), "video/vnd.dlna.mpeg-tts");
        EXPECT_EQ(response.header("Cache-Control"), "no-store, no-cache, must-revalidate");
        EXPECT_EQ(response.header("contentFeatures.dlna.org").has_value(), c.features);
        EXPECT_EQ(response.header("Transfer-Encoding").has_value(), c.chunked);
        EXPECT_FALSE(response.header("Content-Length"));
        EXPECT_FALSE(response.header("Accept-Ranges"));

        const std::string body = readBody(client, c.chunked, 6 * c.packetSize);
        ASSERT_GE(body.size(), 6 * c.packetSize);
        for (size_t k = 0; k < 6; ++k) {
            const char* p = body.data() + k * c.packetSize;
            if (c.packetSize == 192) {
                // In the timestamped form the sync byte sits after the 4-byte prefix, so the
                // pointer skips it before the check.
                ASSERT_EQ(std::string(p, 4), std::string(4, '\0')) << k;
                p += 4;
            }
            ASSERT_EQ(uint8_t(p[0]), 0x47) << k;
        }
        client.close();
        // A new context gets a new ID, and mirrorPath picks it up, so the next case does not read
        // the previous case's stream.
        server_.hlsClient->closeContextWithID("");
        context_ = server_.hlsClient->createContextWithPlaylistURL("screen://OurScreen", "DLNA");
    }
}

TEST_F(ScreenRouteTest, TokenAndALiveContextAreRequired) {
    struct Case {
        std::string path;
        int status;
    };
    const std::string token = "?token=" + server_.server->liveStreamToken();
    // The first 8 characters are "/mirror/", so the second case keeps the prefix and the token but
    // names a context ID that was never created.
    const Case cases[] = {
        {mirrorPath(/*token=*/false), 404},
        {mirrorPath() .substr(0, 8) + "0123456789abcdef0123456789abcdef01234567" + token, 404},
        {"/mirror/" + context_->contextID() + "?token=wrong", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RawClient client(server_.port());
        ASSERT_TRUE(client.send(request("GET", c.path)));
        EXPECT_EQ(client.readResponse(true).status, c.status);
    }
    // None of the refused requests may reset the live stream.
    EXPECT_EQ(delegate_->resets.load(), 0);
}

TEST_F(ScreenRouteTest, TheReceiverAppRouteServesTheSameContext) {
    struct Case {
        std::string path;
        int status;
    };
    const std::string token = "?token=" + server_.server->liveStreamToken();
    // Only the single "ws" segment followed by the ID is accepted, and the token is still
    // required.
    const Case cases[] = {
        {"/mirror/ws/" + context_->contextID() + token, 200},
        {"/mirror/ws/" + context_->contextID(), 404},
        {"/mirror/xx/" + context_->contextID() + token, 404},
        {"/mirror/ws/ws/" + context_->contextID() + token, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RawClient client(server_.port());
        ASSERT_TRUE(client.send(request("GET", c.path)));
        auto response = client.readResponse(/*head=*/true);
        EXPECT_EQ(response.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(response.header("Content-type"), "video/vnd.dlna.mpeg-tts");
            // The response's own Transfer-Encoding header decides how the body is decoded.
            const std::string body = readBody(client, response.header("Transfer-Encoding").has_value(), 188);
            ASSERT_GE(body.size(), 188u);
            EXPECT_EQ(uint8_t(body[0]), 0x47);
        }
    }
}

TEST_F(ScreenRouteTest, HeadKeepsTheStreamAndGetResetsIt) {
    device_->setAlias("DLNA");
    {
        // This client is scoped so its HEAD connection closes before the GET is sent.
        RawClient client(server_.port());
        ASSERT_TRUE(client.send(request("HEAD", mirrorPath())));
        EXPECT_EQ(client.readResponse(true).status, 200);
    }
    EXPECT_EQ(delegate_->resets.load(), 0);
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(request("GET", mirrorPath())));
    EXPECT_EQ(client.readResponse(true).status, 200);
    EXPECT_EQ(delegate_->resets.load(), 1);
}

TEST_F(ScreenRouteTest, TCLStreamEndsOnceMirroringIsIdle) {
    device_->setAlias("TCLTV");
    delegate_->idle = true;
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(request("GET", mirrorPath())));
    // Without head=true the whole response is read; the idle TCL stream must finish with the empty
    // terminating chunk.
    auto response = client.readResponse();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Transfer-Encoding"), "chunked");
    ASSERT_GE(response.rawBody.size(), 5u);
    EXPECT_EQ(response.rawBody.substr(response.rawBody.size() - 5), "0\r\n\r\n");
}

TEST_F(ScreenRouteTest, TwoConnectionsReadTheSharedStreamFromTheirOwnPositions) {
    device_->setAlias("DLNA");
    RawClient first(server_.port());
    RawClient second(server_.port());
    // Both clients get their response heads before either body is read, so both are connected to
    // the stream at once.
    for (auto* client : {&first, &second}) {
        ASSERT_TRUE(client->send(request("GET", mirrorPath())));
        ASSERT_EQ(client->readResponse(true).status, 200);
    }
    for (auto* client : {&first, &second}) {
        const std::string body = readBody(*client, false, 20 * 188);
        ASSERT_EQ(body.size(), 20 * 188u);
        // Consecutive packets of the one stream: no gap, no repeat within a reader.
        for (size_t k = 1; k < 20; ++k)
            ASSERT_EQ(uint8_t(body[k * 188 + 1]), uint8_t(body[(k - 1) * 188 + 1] + 1)) << k;
    }
    EXPECT_EQ(context_->connectionCount(), 2u);
}

TEST(OVLScreenClientResponsePackets, TimestampedFormDropsTheTail) {
    // 400 bytes hold two whole 188-byte packets (376 bytes). Each becomes 192 bytes with its
    // prefix, giving 384, and the 24-byte remainder is dropped.
    platform::Bytes data(400, 0x47);
    auto out = OVLScreenClientResponse::timestampedPackets(data);
    ASSERT_EQ(out.size(), 384u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(platform::Bytes(out.begin() + ptrdiff_t(k * 192), out.begin() + ptrdiff_t(k * 192 + 4)),
                  platform::Bytes(4, 0));
        EXPECT_EQ(out[k * 192 + 4], 0x47);
    }
}

}  // namespace
}  // namespace orv
