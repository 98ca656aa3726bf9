#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>

#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLDLNA/Proxy/OVLProxyServiceImpl.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLRendererDevice.h"
#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/PlayPathRig.h"
#include "fakes/TestMediaOrigin.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

// gmediarender in its namespace plays remote media from a test origin on 127.0.0.1 through
// the play path as the SDK wires it (fakes/PlayPathRig.h): the redirect in front of the
// media is followed, and the renderer, marked as needing the relay, fetches it from the
// relay on this host's end of its veth pair.
TEST(OVLProxyWithGMediaRender, RendererPlaysAndSeeksThroughTheRelay) {
    std::string whyNot;
    auto peer = fakes::GMediaRenderInNamespace::start(whyNot);
    if (!peer) ORV_PEER_UNAVAILABLE(whyNot);
    platform::ManualRunLoop main;
    platform::ManualRunLoop idle;
    platform::AsioRunLoop net{"relay-renderer-net"};
    net.start();
    fakes::PlayPathRig rig(main, peer->hostAddress());
    rig.upnp->peerRunning = [peer = peer.get()] { return peer->running(); };

    // Twenty seconds of video in an MP4 (Motion JPEG, which the renderer's plugins decode),
    // its index in front so that only a seek asks for a range, and far larger than the
    // renderer buffers ahead, so that the seek cannot be served from what it already holds.
    const auto dir = fakes::makeTempDir("relay-mp4");
    const auto source = dir / "movie.mp4";
    ASSERT_EQ(std::system(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=duration=20:size=640x480:rate=25 "
                                      "-c:v mjpeg -q:v 2 -movflags +faststart -f mp4 '{}'",
                                      source.string())
                              .c_str()),
              0);
    fakes::TestMediaOrigin origin;
    origin.serve("/remote/movie.mp4", {.body = fakes::readFile(source), .contentType = "video/mp4"});
    origin.serve("/short/link", {.redirectStatus = 302, .location = "/remote/movie.mp4"});
    OVLProxyServiceConfig config;
    config.center = &platform::NotificationCenter::defaultCenter();
    config.ioContext = &net.ioContext();
    config.timerLoop = &idle;
    config.firstPort = 0;
    config.lastPort = 0;
    config.listenAddress = peer->hostAddress();
    config.wifiIPAddress = [address = peer->hostAddress()] { return std::optional<std::string>(address); };
    config.http = std::make_shared<platform::CurlHttpClient>();
    config.capabilities = rig.capabilities;
    config.gateway = rig.upnp->renderers.gateway;
    auto relay = OVLProxyServiceImpl::create(config);
    ASSERT_TRUE(relay->start());
    rig.tasks.proxyService = relay;

    auto device = rig.upnp->discover(peer->uuid());
    ASSERT_TRUE(device) << "the renderer did not answer our searches";
    ASSERT_TRUE(rig.upnp->registry->setCurrentDeviceWithUUID(peer->uuid(), false));
    auto renderer = rig.upnp->registry->currentMediaRenderer();
    ASSERT_TRUE(renderer);
    ASSERT_TRUE(rig.pumpUntil([&] { return !renderer->initializing() && renderer->taskManager()->taskQueue().empty(); }));

    device->setNeedsProxy(true);
    fakes::LogCapture log;
    auto item = OVLMediaItem::initWithUri(origin.url("/short/link"), "Movie", 20);
    item->setFilename(std::string("movie.mp4"));
    item->setMediaType(OVLMediaType::Video);
    renderer->addPlaybackTask(item, 1, nullptr);
    auto state = renderer->state();
    ASSERT_TRUE(rig.pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Playing; }));
    ASSERT_TRUE(rig.pumpUntil([&] { return state->trackPosition() >= 1; })) << "position does not advance";
    EXPECT_TRUE(log.contains("[OVLProxyService] new proxy connection from: " + peer->peerAddress()));
    EXPECT_EQ(state->trackURI().rfind(fmt::format("http://{}:{}/proxy/", peer->hostAddress(), relay->portNumber()), 0),
              0u)
        << state->trackURI();
    ASSERT_FALSE(origin.requestsFor("/remote/movie.mp4").empty());

    renderer->addSeekTask(12.0);
    EXPECT_TRUE(rig.pumpUntil([&] { return state->trackPosition() >= 12; }));
    EXPECT_LT(state->trackPosition(), 20);
    // The renderer seeks by asking the relay for a range, which the origin then serves.
    // The origin may note the request only after the renderer has moved on.
    EXPECT_TRUE(rig.pumpUntil([&] {
        for (const auto& r : origin.requestsFor("/remote/movie.mp4"))
            if (r.header("Range") && *r.header("Range") != "bytes=0-") return true;
        return false;
    }));

    renderer->addStopTask();
    EXPECT_TRUE(rig.pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Stopped; }));
    relay->stop();
}

}  // namespace
}  // namespace orv
