/*
 * End-to-end test in which the controller plays a remote HLS playlist on a peer receiver while its
 * hlsProxyURL hook rewrites the URL to our server's proxy. The test steps the manual timer loop
 * through connect, launch and load, then reads the LOAD payload. That payload must name the
 * playlist content type and a contentId under our server's /hlswrapper/index.m3u8. ffmpeg then
 * pulls that URL, the copy must decode cleanly with a video stream, and the origin must never see
 * a wrapper path. A second test checks that with an empty server URL the origin URL is handed out
 * unchanged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/OCDeviceManagerConnection.h"
#include "OVLSDK/OVLSDKRoot.h"
#include "fakes/CastPeerTestSupport.h"
#include "fakes/HLSTestMedia.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/WaitUntil.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// A remote HLS stream played on the castv2 receiver with the application's Cast hook: the
// receiver is told to load our server's proxy URL, and that URL plays.
class CastHLSThroughOurProxy : public fakes::CastPeerTest {
protected:
    // Disconnects before draining the timers, so callbacks still pending run against a
    // disconnected controller before the peer fixture tears down.
    void TearDown() override {
        if (controller) controller->disconnect();
        timers.runUntilIdle();
        fakes::CastPeerTest::TearDown();
    }

    std::shared_ptr<ChromecastController> controller;
};

TEST_F(CastHLSThroughOurProxy, TheReceiverLoadsOurHlsWrapperURLAndItDecodes) {
    // The test is skipped when the ffmpeg tools are missing.
    if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg/ffprobe not installed");
    fakes::TestServer server;
    server.start();
    fakes::ScratchDir media("cast-hls");
    ASSERT_TRUE(fakes::makeHLS(media.path(), 3));
    fakes::HLSFolderOrigin origin(media.path());

    ChromecastController::Options o;
    o.center = &platform::NotificationCenter::defaultCenter();
    o.connectionFactory = OCDeviceManagerConnection::factory({&network.ioContext(), &timers});
    o.clientPackageName = "com.orvanelle.tests";
    o.loop = &timers;
    o.httpServerURL = [&server] { return std::optional<std::string>(server.url("")); };
    // No registry is supplied; the controller is given null.
    o.registry = [] { return nullptr; };
    o.hlsProxyURL = [&server](const std::string& url) {
        return OVLSDKRoot::receiverHLSURL(*server.hlsProxy, server.server->serverURL(), url);
    };
    o.gateway = std::make_shared<OVLNotifications>(*o.loop, *o.center);
    controller = ChromecastController::create(o);

    const std::string remote = origin.url("/index.m3u8");
    controller->playOnDevice(peerDevice(controller), remote, "HLS", nullptr);
    // Connected, launched and loaded a second apart: the clock moves once each step is waiting.
    const auto peerSaw = [&](const std::string& type) {
        return fakes::waitUntil([&] {
            for (const auto& m : fakes::wireMessages(*peer))
                if (m.type() == type) return true;
            return false;
        }, 10s, 20ms);
    };
    // Waits for at least two pending timers before moving the manual clock one second, so the
    // advance reaches the step that is waiting.
    const auto nextStep = [&] {
        fakes::waitUntil([&] { return timers.pendingCount() >= 2; });
        timers.advance(1s);
    };
    ASSERT_TRUE(peerSaw("CONNECT"));
    nextStep();
    ASSERT_TRUE(peerSaw("LAUNCH"));
    ASSERT_TRUE(fakes::waitUntil([&] { return controller->status().has_value(); }));
    nextStep();
    ASSERT_TRUE(peerSaw("LOAD"));
    nlohmann::json load;
    // Keeps the payload of the last LOAD seen.
    for (const auto& m : fakes::wireMessages(*peer))
        if (m.type() == "LOAD") load = m.payload;

    const std::string loaded = load["media"]["contentId"];
    EXPECT_EQ(load["media"]["contentType"], "application/vnd.apple.mpegurl");
    // rfind at position 0 tests for a prefix: the URL must start with our server's wrapper
    // playlist path and a query.
    ASSERT_EQ(loaded.rfind(server.url("/hlswrapper/index.m3u8?"), 0), 0u) << loaded;
    const auto copy = media.path() / "copy.ts";
    int status = 0;
    // Copies the streams from the loaded URL into copy.ts. Error lines go to the output, and a
    // failure leaves status nonzero.
    fakes::runShell("ffmpeg -nostdin -v error -i '" + loaded + "' -c copy -y '" + copy.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fakes::decodeErrors(copy), "");
    EXPECT_GT(fakes::probeCount(copy, "v"), 0);
    // The proxy requests the origin's own paths, so no wrapper path reaches the origin.
    for (const auto& path : origin.requestedPaths()) EXPECT_EQ(path.find("hlswrapper"), std::string::npos);
}

// Without a running server there is no proxy URL to hand out: the receiver gets the origin's.
TEST(OVLSDKRootHLS, WithoutAServerTheURLStaysAsItIs) {
    HLSm3u8Proxy proxy(std::make_shared<fakes::FakeHttpClient>());
    // An empty server URL makes receiverHLSURL return the origin URL as given.
    EXPECT_EQ(OVLSDKRoot::receiverHLSURL(proxy, "", "http://origin.example/a.m3u8"), "http://origin.example/a.m3u8");
}

}  // namespace
}  // namespace orv
