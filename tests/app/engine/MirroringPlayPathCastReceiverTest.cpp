#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "OVLDLNA/Server/CMAFChunkFrame.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/OCDevice.h"
#include "OVLDLNA/Cast/OCDeviceManagerConnection.h"
#include "OVLDLNA/Server/OVLCMAFResponse.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLPlaybackOptions.h"
#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "fakes/CastMirroringPull.h"
#include "fakes/CastPeerTestSupport.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/LogCapture.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/SpiegelStream.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/TestXClient.h"
#include "fakes/WaitUntil.h"
#include "fakes/XvfbServer.h"
#include "platform/ManualRunLoop.h"
#include "platform/UserDefaults.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The application's play path to a Cast receiver: the engine's play request goes through the
// registry's playback front to the receiver's renderer, whose playback task hands the screen
// to the Cast controller; on the real Cast channel the castv2 receiver LOADs the stream URL
// and pulls it from our HTTP server while a session captures an X server.
class MirroringPlayPathCastReceiver : public fakes::CastPeerTest {
protected:
    void TearDown() override {
        if (controller) controller->disconnect();
        fakes::CastPeerTest::TearDown();
    }

    std::shared_ptr<ChromecastController> controller;
};

// The renderers live on the test's main loop: they are let go before it.
struct MainLoopScope {
    MainLoopScope(platform::RunLoop& loop, std::shared_ptr<OVLMediaControllerWrapper>& registry)
        : loop_(loop), registry_(registry) {}
    ~MainLoopScope() {
        if (registry_) registry_->unsetCurrentDevice(false);
        registry_.reset();
        static_cast<platform::ManualRunLoop&>(loop_).runUntilIdle();
    }
    platform::RunLoop& loop_;
    std::shared_ptr<OVLMediaControllerWrapper>& registry_;
};

TEST_F(MirroringPlayPathCastReceiver, ThePlaybackTaskHasTheReceiverLoadAndPullTheScreen) {
    fakes::LogCapture log;
    auto x = fakes::XvfbServer::start(1280, 720);
    ASSERT_TRUE(x);
    x->exportDisplay();
    fakes::TestXClient client(x->displayName());
    client.createWindow(0, 0, 1280, 720, 0x3060C0);
    client.createWindow(200, 150, 400, 300, 0xF0F0F0);

    fakes::LiveEngineRig rig("Peer", "CAST", true);
    auto& mainLoop = rig.mainLoop;
    auto& transportState = rig.transportState;
    auto device = rig.device;

    fakes::TestServer server;

    controller = makeController(server);
    auto castDevice = peerDevice(controller);
    std::shared_ptr<OVLMediaControllerWrapper> registry;
    MainLoopScope scope(mainLoop, registry);
    registry = fakes::installCastPlayPath(controller, castDevice, mainLoop);

    std::vector<std::string> played;
    MirroringEngine::Dependencies deps = rig.dependencies();
    deps.playMedia = [&](const std::string& url, const MirroringEngine::Device&) {
        played.push_back(url);
        registry->setCurrentDeviceWithUUID("cast-peer", false);
        registry->play(OVLMediaItem::initWithUri(url, std::string("Screen")), nullptr);
    };
    deps.makePipeline = fakes::MirroringSessionHarness::sessionPipeline(fakes::MirroringSessionHarness::sessionEncoderInSoftware());
    auto engine = MirroringEngine::create(std::move(deps));
    server.config.delegate = [weak = std::weak_ptr<MirroringEngine>(
                                  engine)]() -> std::shared_ptr<OVLStreamingDelegate> { return weak.lock(); };
    server.start();

    // The receiver pulls what it is told to load (the check ends the pull).
    const fs::path wire = fakes::makeTempDir("cast-pull") / "wire.bin";
    ASSERT_TRUE(peer->commandAndWait({{"cmd", "fetchOnLoad"}, {"path", wire.string()}, {"seconds", 600}},
                                     "fetchOnLoad"));

    engine->startMirroring();
    mainLoop.runUntilIdle();
    ASSERT_EQ(engine->currentState(), MirroringEngineState::Starting);
    ASSERT_EQ(played, (std::vector<std::string>{"mirror://OurScreen"}));
    // The task hands over and ends at once.
    ASSERT_TRUE(registry->currentMediaRenderer());
    EXPECT_TRUE(registry->currentMediaRenderer()->taskManager()->taskQueue().empty());

    fakes::expectReceiverPlaysAndPullsTheSession(
        *peer, timers, *controller, server, wire,
        [&] {
            transportState.setAlways(1);
            EXPECT_EQ(engine->currentState(), MirroringEngineState::Mirroring);
        },
        [&] {
            engine->stopStreamGeneration();
            mainLoop.runUntilIdle();
        });
}

}  // namespace
}  // namespace orv
