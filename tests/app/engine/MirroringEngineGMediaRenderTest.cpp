#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/HLS/OVLHLSClientContext.h"
#include "OVLDLNA/Registry/OVLMediaController.h"
#include "OVLModel/OVLMediaItem.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/PlayPathRig.h"
#include "fakes/RecordingUPnPTask.h"
#include "fakes/TestXClient.h"
#include "fakes/WaitUntil.h"
#include "fakes/XvfbServer.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// A real DLNA renderer plays the live screen: gmediarender in a network namespace is told the
// "/mirror/<context>" URL of a mirroring session on a private X server, with the item's
// DIDL-Lite from the media model, through our control point. It fetches the transport stream
// from our server on the host end of its veth pair, reaches PLAYING and stays there while its
// own playback position moves on.
TEST(MirroringEngineGMediaRender, RendererPlaysTheLiveTransportStream) {
    std::string whyNot;
    auto peer = fakes::GMediaRenderInNamespace::start(whyNot);
    if (!peer) ORV_PEER_UNAVAILABLE(whyNot);
    auto x = fakes::XvfbServer::start(1280, 720);
    if (!x) ORV_PEER_UNAVAILABLE("Xvfb cannot be started");
    x->exportDisplay();
    fakes::TestXClient client(x->displayName());
    client.createWindow(0, 0, 1280, 720, 0x3060C0);
    client.createWindow(200, 150, 400, 300, 0xF0F0F0);

    fakes::LiveEngineRig rig("gmediarender", "DLNA", false);
    MirroringEngine::Dependencies deps = rig.dependencies();
    deps.playMedia = [](const std::string&, const MirroringEngine::Device&) {};
    deps.makePipeline = fakes::MirroringSessionHarness::sessionPipeline(fakes::MirroringSessionHarness::softwareEncoderOnly());
    auto engine = MirroringEngine::create(std::move(deps));

    // Our server, control point and registry as the SDK wires them, on the engine's main loop.
    fakes::PlayPathRig playPath(rig.mainLoop, peer->hostAddress());
    playPath.upnp->peerRunning = [peer = peer.get()] { return peer->running(); };
    auto& http = playPath.http;
    http.config.delegate = [weak = std::weak_ptr<MirroringEngine>(engine)]() -> std::shared_ptr<OVLStreamingDelegate> {
        return weak.lock();
    };
    http.start();

    ASSERT_TRUE(playPath.upnp->discover(peer->uuid())) << "the renderer did not answer our searches";
    auto controller = playPath.upnp->service->mediaController();
    const auto device = controller->FindDeviceData(peer->uuid());
    ASSERT_TRUE(device);

    engine->startMirroring();
    rig.mainLoop.runUntilIdle();
    ASSERT_EQ(engine->currentState(), MirroringEngineState::Starting);
    auto context = http.hlsClient->createContextWithPlaylistURL("screen://OurScreen", "DLNA");
    ASSERT_TRUE(context);
    const std::string url = fmt::format("http://{}:{}/mirror/{}?token={}", peer->hostAddress(), http.port(),
                                        context->contextID(), http.server->liveStreamToken());
    auto item = OVLMediaItem::initWithUri(url, "Screen", 0);
    item->setMediaType(OVLMediaType::Video);
    const std::string didl = item->getDidlForURI(url, nullptr);
    ASSERT_NE(didl.find("<DIDL-Lite"), std::string::npos) << didl;

    auto ask = [&](const std::function<void(const std::shared_ptr<fakes::RecordingUPnPTask>&)>& request) {
        auto task = std::make_shared<fakes::RecordingUPnPTask>();
        request(task);
        return task->next();
    };
    auto transportState = [&] {
        return ask([&](const auto& t) { controller->RequestGetTransportInfo(device, t); });
    };
    auto position = [&]() -> double {
        const std::string answer = ask([&](const auto& t) { controller->RequestGetPositionInfo(device, t); });
        const size_t last = answer.rfind(' ');
        return last == std::string::npos ? -1 : std::atof(answer.c_str() + last + 1);
    };
    EXPECT_EQ(ask([&](const auto& t) { controller->RequestSetAVTransportURI(device, url, didl, t); }),
              "onSetAVTransportURIResult");
    EXPECT_EQ(ask([&](const auto& t) { controller->RequestPlay(device, t); }), "onPlayResult");

    // Real time passes for the renderer; the engine's main loop follows it.
    auto follow = [&](std::chrono::milliseconds step) {
        if (step.count() > 0) rig.mainLoop.advance(step);
        rig.mainLoop.runUntilIdle();
    };
    std::string state;
    // A renderer that is gone ends every wait at once, with its last output.
    EXPECT_TRUE(fakes::followRealTimeUntil(follow, [&] {
        state = transportState();
        return state.find("PLAYING") != std::string::npos || !peer->running();
    }, fakes::kPatience, 500ms));
    ASSERT_NE(state.find("onGetTransportInfoResult PLAYING"), std::string::npos)
        << state << "\nrenderer:\n" << peer->output();
    rig.transportState.setAlways(1);
    rig.mainLoop.runUntilIdle();
    EXPECT_EQ(engine->currentState(), MirroringEngineState::Mirroring);

    // Ten seconds of the renderer's own clock, without leaving PLAYING: on a busy machine that
    // clock may run slower than ours, never the other way.
    const double from = position();
    double now = from;
    fakes::followRealTimeUntil(follow, [&] {
        state = transportState();
        now = position();
        return state.find("PLAYING") == std::string::npos || now - from >= 10.0 || !peer->running();
    }, fakes::kPatience, 500ms);
    ASSERT_TRUE(peer->running() && state.find("PLAYING") != std::string::npos)
        << "stopped after " << now - from << " s: " << state << "\nrenderer:\n" << peer->output();
    EXPECT_GE(now - from, 10.0) << "the renderer's position did not move on";
    EXPECT_EQ(engine->currentState(), MirroringEngineState::Mirroring);
    EXPECT_GE(context->connectionCount(), 1u);  // the renderer's own connection to the route

    EXPECT_EQ(ask([&](const auto& t) { controller->RequestStop(device, t); }), "onStopResult");
    engine->stopStreamGeneration();
    rig.mainLoop.runUntilIdle();
}

}  // namespace
}  // namespace orv
