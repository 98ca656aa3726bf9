#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLSDK/OVLMoviePlayerObserver.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "fakes/FacadeRoot.h"
#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/LogCapture.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/TestXClient.h"
#include "fakes/PlayPathRig.h"
#include "fakes/XvfbServer.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using State = OVLRendererTransportState;

// The application's play path to a DLNA renderer: the engine's play request goes through the
// facade to the registry, whose renderer runs the playback task; its preparation opens a
// client context for the screen and hands gmediarender, in a network namespace, the
// "/mirror/<context>" route of our server. The renderer pulls the live transport stream of a
// session capturing an X server. The main loop runs on virtual time that follows real time
// in small steps, since the renderer answers in real time.
class MirroringPlayPathGMediaRender : public ::testing::Test {
protected:
    void TearDown() override {
        sdkRoot_.reset();
        playPath_.reset();
    }

    std::unique_ptr<fakes::LiveEngineRig> rig_;
    std::unique_ptr<fakes::PlayPathRig> playPath_;
    // The facade's SDK, over the play path's registry and server.
    // The SDK root's settings, the test's own.
    fakes::ScratchSettings sdkSettings_;
    std::unique_ptr<OVLSDKRoot> sdkRoot_;
};

TEST_F(MirroringPlayPathGMediaRender, TheRendererPullsTheLiveScreenUntilMirroringStops) {
    std::string whyNot;
    auto peer = fakes::GMediaRenderInNamespace::start(whyNot);
    if (!peer) ORV_PEER_UNAVAILABLE(whyNot);
    auto x = fakes::XvfbServer::start(1280, 720);
    if (!x) ORV_PEER_UNAVAILABLE("Xvfb cannot be started");
    x->exportDisplay();
    fakes::TestXClient client(x->displayName());
    client.createWindow(0, 0, 1280, 720, 0x3060C0);
    client.createWindow(200, 150, 400, 300, 0xF0F0F0);

    rig_ = std::make_unique<fakes::LiveEngineRig>(peer->friendlyName(), "DLNA", false);
    auto& mainLoop = rig_->mainLoop;

    // What the SDK's root wires: our server on the peer's host address, the playback task
    // with its address and token, the registry.
    playPath_ = std::make_unique<fakes::PlayPathRig>(mainLoop, peer->hostAddress());
    playPath_->upnp->peerRunning = [peer = peer.get()] { return peer->running(); };
    auto& http = playPath_->http;
    auto& registry = playPath_->upnp->registry;
    sdkRoot_ = fakes::makeFacadeRoot(mainLoop, *sdkSettings_, registry, [&http] { return http.server; });
    auto pumpUntil = [this](const std::function<bool()>& done, std::chrono::milliseconds limit = fakes::kPatience) {
        return playPath_->pumpUntil(done, limit);
    };
    auto record = playPath_->upnp->discover(peer->uuid());
    ASSERT_TRUE(record) << "the renderer did not answer our searches";
    ASSERT_EQ(record->mrType(), OVLRendererKind::UPnPRenderer);
    rig_->device = record;

    // The engine's own play and stop requests: through the facade.
    MirroringEngine::Dependencies deps = rig_->dependenciesThroughFacade();
    deps.makePipeline = fakes::MirroringSessionHarness::sessionPipeline(fakes::MirroringSessionHarness::softwareEncoderOnly());
    auto engine = MirroringEngine::create(std::move(deps));
    http.config.delegate = [weak = std::weak_ptr<MirroringEngine>(engine)]() -> std::shared_ptr<OVLStreamingDelegate> {
        return weak.lock();
    };
    http.start();
    sdkRoot_->serviceManager()->start();

    fakes::LogCapture log;
    engine->startMirroring();
    mainLoop.runUntilIdle();
    ASSERT_EQ(engine->currentState(), MirroringEngineState::Starting);
    // The registry makes the receiver's renderer current as soon as it knows the receiver.
    ASSERT_TRUE(pumpUntil([&] { return registry->currentMediaRenderer() != nullptr; })) << log.text();
    auto renderer = registry->currentMediaRenderer();
    ASSERT_EQ(renderer->uuid(), peer->uuid());
    auto state = renderer->state();
    ASSERT_TRUE(state);

    // The renderer's reports reach the engine as the facade passes them on.
    auto follow = [&] { return rig_->follow(*state); };
    ASSERT_TRUE(pumpUntil([&] { return follow() && state->transportState() == State::Playing; }))
        << state->transportStateString() << "\n"
        << log.text();
    const std::string uri = state->trackURI();
    ASSERT_TRUE(uri.rfind(fmt::format("http://{}:{}/mirror/", peer->hostAddress(), http.port()), 0) == 0) << uri;
    EXPECT_NE(uri.find("?token=" + http.server->liveStreamToken()), std::string::npos) << uri;
    EXPECT_TRUE(log.contains("SetAVTransportURI:")) << log.text();
    const std::string route = uri.substr(0, uri.find('?')).substr(uri.find("/mirror/"));
    // The renderer's own player pulls it, as a transport stream. It may say PLAYING before its
    // request reaches our server, and the server's request lines are written after that.
    EXPECT_TRUE(pumpUntil([&] {
        follow();
        return log.contains("GET " + route) && log.contains("User-Agent: GStreamer") &&
               log.contains("Content-type: video/vnd.dlna.mpeg-tts");
    })) << log.text();
    ASSERT_TRUE(pumpUntil([&] { return follow() && engine->currentState() == MirroringEngineState::Mirroring; }));

    // Ten seconds of the renderer's own clock, without leaving PLAYING, while the engine mirrors.
    const double from = state->trackPosition();
    ASSERT_TRUE(pumpUntil(
        [&] {
            follow();
            return state->transportState() != State::Playing || state->trackPosition() - from >= 10.0;
        }));
    EXPECT_EQ(state->transportState(), State::Playing) << "left PLAYING after " << state->trackPosition() - from
                                                       << " s: " << state->transportStateString();
    EXPECT_GE(state->trackPosition() - from, 10.0) << "the renderer's position did not move on";
    EXPECT_EQ(engine->currentState(), MirroringEngineState::Mirroring);

    engine->stopMirroring();
    EXPECT_TRUE(pumpUntil([&] { return follow() && state->transportState() == State::Stopped; }))
        << state->transportStateString();
    EXPECT_TRUE(log.contains("DLNA operation: Stop (")) << "the renderer was not told to stop";
    EXPECT_TRUE(pumpUntil([&] { return follow() && engine->currentState() == MirroringEngineState::Idle; }));
}

}  // namespace
}  // namespace orv
