/*
 * Runs the real playback task on a scripted renderer, with media on a test origin and a real relay
 * on 127.0.0.1. SetUp starts the relay on an Asio loop and installs the task factory with services
 * that name a fixed server URL and this relay. It also sets the scripted controller to answer
 * automatically and serves /start as a 302 to /final.mp4. Each test reads the trackURI that the
 * scripted renderer received: the origin's final URL, the relay's URL, or nothing when the media
 * cannot be reached.
 */
#include <gtest/gtest.h>

#include <thread>

#include "OVLDLNA/OVLPlaybackTask.h"
#include "OVLDLNA/Proxy/OVLProxyServiceImpl.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/RendererHarness.h"
#include "fakes/TestMediaOrigin.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"

namespace orv {
namespace {

using fakes::RendererHarness;

// The real playback task on a scripted renderer, with remote media on a test origin and the
// real relay: redirects are followed before the receiver hears of the media, and a receiver
// that needs the relay gets the relay's URL, which serves the origin's bytes.
class PlaybackTaskRemoteMedia : public ::testing::Test {
protected:
    void SetUp() override {
        net.start();
        OVLProxyServiceConfig config;
        config.ioContext = &net.ioContext();
        // relayTimers is never advanced here, so the relay's timers do not fire.
        config.timerLoop = &relayTimers;
        // The port range is 0 to 0, and the tests read the bound port back through portNumber().
        config.firstPort = 0;
        config.lastPort = 0;
        config.listenAddress = "127.0.0.1";
        config.wifiIPAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        config.http = std::make_shared<platform::CurlHttpClient>();
        relay = OVLProxyServiceImpl::create(config);
        ASSERT_TRUE(relay->start());
        OVLPlaybackTask::installAsPlaybackTaskFactory();
        OVLPlaybackTask::Services s;
        s.httpServerURL = [] { return std::string("http://10.0.0.2:8080/"); };
        s.proxyService = [r = relay]() -> std::shared_ptr<OVLProxyService> { return r; };
        OVLPlaybackTask::setServices(std::move(s));
        h.controller->setAutoAnswer(true);
        origin.serve("/final.mp4", {.body = body, .headers = {{"contentFeatures.dlna.org", "DLNA.ORG_OP=01"}}});
        origin.serve("/start", {.redirectStatus = 302, .location = "/final.mp4"});
    }
    void TearDown() override {
        // Renderers go before the services they use are cleared, and the relay stops before its
        // network loop.
        h.renderers.clear();
        OVLPlaybackTask::setServices({});
        relay->stop();
        relay.reset();
        net.stop();
    }
    // The follower and the relay answer in real time; the main loop's time moves meanwhile.
    void runUntil(const std::function<bool()>& done) {
        // Up to 400 rounds of 0.05 harness time and a 5 ms sleep. It returns nothing, so callers
        // check the outcome themselves.
        for (int i = 0; i < 400 && !done(); ++i) {
            h.run(0.05);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    RendererHarness h;
    platform::AsioRunLoop net{"remote-media-net"};
    platform::ManualRunLoop relayTimers;
    std::shared_ptr<OVLProxyServiceImpl> relay;
    fakes::TestMediaOrigin origin;
    const std::string body = std::string(300000, 'm');
};

TEST_F(PlaybackTaskRemoteMedia, ResolvesRedirectsAndRelaysWhereTheReceiverNeedsIt) {
    struct Case {
        const char* name;
        bool needsProxy;
        int32_t maxURLLength;
        bool relayed;
    } const cases[] = {
        {"direct", false, 1024, false},
        {"receiver needs the relay", true, 1024, true},
        {"URL longer than the receiver takes", false, 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = h.controller->device();
        // Clearing the scripted trackURI lets the wait below see only this case's URI.
        scripted.trackURI.clear();
        h.controller->setDevice(scripted);
        auto device = h.makeDevice();
        device->setNeedsProxy(c.needsProxy);
        device->setMaxDLNAURLLength(c.maxURLLength);
        auto r = h.makeRenderer(device);
        auto item = RendererHarness::item(origin.url("/start"));
        r->addPlaybackTask(item, 1, nullptr);
        runUntil([&] { return !h.controller->device().trackURI.empty(); });
        const std::string sent = h.controller->device().trackURI;
        // The content type comes from resolving the redirect before anything is sent to the
        // renderer.
        EXPECT_EQ(item->mainResource()->contentType().value_or(""), "video/mp4");
        EXPECT_EQ(r->usingProxy(), c.relayed);
        if (!c.relayed) {
            EXPECT_EQ(sent, origin.url("/final.mp4"));
        } else {
            // The relay URL starts with URLString() plus "/proxy/". The remainder is fetched raw
            // and must return the origin's 300000 bytes.
            ASSERT_EQ(sent.rfind(relay->URLString() + "/proxy/", 0), 0u) << sent;
            fakes::RawClient client(relay->portNumber());
            client.send("GET " + sent.substr(relay->URLString().size()) + " HTTP/1.1\r\n\r\n");
            auto reply = client.readResponse();
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(reply.body == body);
        }
        // Clearing renderers between cases keeps a previous renderer from answering.
        h.renderers.clear();
    }
}

TEST_F(PlaybackTaskRemoteMedia, UnreachableMediaEndsTheTaskWithoutSendingIt) {
    auto r = h.makeRenderer();
    // Nothing is expected to accept a connection on loopback port 1, so resolving the media fails.
    r->addPlaybackTask(RendererHarness::item("http://127.0.0.1:1/gone.mp4"), 1, nullptr);
    runUntil([&] { return r->taskManager()->taskQueue().empty(); });
    EXPECT_TRUE(r->taskManager()->taskQueue().empty());
    // An empty trackURI shows the renderer was never handed the media.
    EXPECT_EQ(h.controller->device().trackURI, "");
}

}  // namespace
}  // namespace orv
