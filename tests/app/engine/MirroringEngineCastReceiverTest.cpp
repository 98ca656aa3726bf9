/*
 * Drives a mirroring engine through a real Cast channel to a test receiver peer while a session
 * captures an Xvfb screen. Starting mirroring runs the engine's play step, which has a
 * ChromecastController load the stream URL on the peer. The peer, armed to fetch whatever it
 * loads, pulls that URL from the HTTP server, whose streaming delegate is the engine. The fixture
 * holds the controller so teardown can disconnect it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Server/CMAFChunkFrame.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/OCDevice.h"
#include "OVLDLNA/Cast/OCDeviceManagerConnection.h"
#include "OVLDLNA/Server/OVLCMAFResponse.h"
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
#include "platform/CurlHttpClient.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The whole road to a Cast receiver: the engine asks to play the screen, the controller on
// the real Cast channel has the castv2 receiver LOAD the stream URL, and the receiver pulls
// that URL from our HTTP server while a session captures an X server.
class MirroringEngineCastReceiver : public fakes::CastPeerTest {
protected:
    // Disconnects before the base teardown, because the controller's connections run on the base
    // fixture's network context and timers.
    void TearDown() override {
        if (controller) controller->disconnect();
        fakes::CastPeerTest::TearDown();
    }

    // Kept on the fixture rather than in the test body, so TearDown still reaches it when an
    // assertion ends the test early.
    std::shared_ptr<ChromecastController> controller;
};

TEST_F(MirroringEngineCastReceiver, TheReceiverLoadsThePulledStreamAndItDecodes) {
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

    ChromecastController::Options o;
    o.center = &platform::NotificationCenter::defaultCenter();
    o.scanner.ioContext = [this] { return &network.ioContext(); };
    o.connectionFactory = OCDeviceManagerConnection::factory({&network.ioContext(), &timers});
    o.clientPackageName = "com.orvanelle.tests";
    o.loop = &timers;
    o.deviceEnvironment.http = std::make_shared<platform::CurlHttpClient>();
    o.httpServerURL = [&server] { return std::optional<std::string>(server.url("")); };
    o.liveStreamToken = [&server] { return server.server->liveStreamToken(); };
    o.registry = [] { return nullptr; };
    o.gateway = std::make_shared<OVLNotifications>(*o.loop, *o.center);
    controller = ChromecastController::create(o);
    // The Cast device is the local test peer on its own port, with the same name that was given to
    // the rig.
    auto gck = std::make_shared<OCDevice>("127.0.0.1", peer->port());
    gck->setFriendlyName("Peer");
    auto castDevice = ChromecastDevice::initWithDevice(gck, controller, {nullptr, 8008, &timers});

    std::vector<std::string> played;

    MirroringEngine::Dependencies deps = rig.dependencies();
    // The application's play path hands the screen to the Cast receiver with its alias.
    deps.playMedia = [&](const std::string& url, const MirroringEngine::Device&) {
        played.push_back(url);
        controller->playOnDevice(
            castDevice, url + "?alias=" + device->alias().value_or(""), "Screen",
            std::make_shared<OVLPlaybackOptions>(false, false, false, std::nullopt, std::nullopt));
    };
    deps.makePipeline = fakes::MirroringSessionHarness::sessionPipeline(fakes::MirroringSessionHarness::sessionEncoderInSoftware());
    auto engine = MirroringEngine::create(std::move(deps));
    // Holds the engine weakly, so the server does not keep it alive; once the engine is gone, the
    // delegate lookup yields null.
    server.config.delegate = [weak = std::weak_ptr<MirroringEngine>(
                                  engine)]() -> std::shared_ptr<OVLStreamingDelegate> { return weak.lock(); };
    server.start();

    // The receiver pulls what it is told to load (the check ends the pull).
    const fs::path wire = fakes::makeTempDir("cast-pull") / "wire.bin";
    // Armed before startMirroring, because the load it reacts to comes from the play step that
    // starting triggers; what the peer pulls lands in wire.bin.
    ASSERT_TRUE(peer->commandAndWait({{"cmd", "fetchOnLoad"}, {"path", wire.string()}, {"seconds", 600}},
                                     "fetchOnLoad"));

    engine->startMirroring();
    mainLoop.runUntilIdle();
    ASSERT_EQ(engine->currentState(), MirroringEngineState::Starting);
    // The play step has run exactly once, with the engine's own screen URL and no alias yet.
    ASSERT_EQ(played, (std::vector<std::string>{"mirror://OurScreen"}));

    fakes::expectReceiverPlaysAndPullsTheSession(
        *peer, timers, *controller, server, wire,
        [&] {
            // From here on every transport query reports 1, after which the engine counts as
            // mirroring.
            transportState.setAlways(1);
            EXPECT_EQ(engine->currentState(), MirroringEngineState::Mirroring);
        },
        [&] {
            // Ends stream generation and lets the main loop handle it before the helper finishes.
            engine->stopStreamGeneration();
            mainLoop.runUntilIdle();
        });
}

}  // namespace
}  // namespace orv
