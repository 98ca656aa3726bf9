#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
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
#include "app/engine/AnalyticsTracker.h"
#include "app/engine/AudioDriverManager.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "app/ui/MainViewController.h"
#include "app/ui/MirroringMainViewHooks.h"
#include "app/ui/MirroringScreenVC.h"
#include "fakes/FacadeRoot.h"
#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/LogCapture.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/MirroringTabRoad.h"
#include "fakes/PrivatePulseDaemon.h"
#include "fakes/QtTestApplication.h"
#include "fakes/TestReceiverManager.h"
#include "fakes/TestXClient.h"
#include "fakes/TonePlayer.h"
#include "fakes/PlayPathRig.h"
#include "fakes/XvfbServer.h"
#include "platform/ManualRunLoop.h"
#include "platform/PulseAudioClient.h"
#include "platform/UserDefaults.h"
#include "fakes/SourceTree.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TransportState = OVLRendererTransportState;

// The main road from the tab to a DLNA renderer: a person picks a window, turns sound on and
// presses Start; the engine's play request goes through the facade to the registry, whose
// playback task hands gmediarender (in a network namespace) the live transport stream of
// that window with the sound of the "Orvanelle Audio" device. The renderer's decoded sound is
// written to a file, so what it would play is what is judged. Stop ends it on the renderer
// and gives the user's output back. The main loop runs on virtual time that follows real
// time in small steps, since the renderer answers in real time.
class MirroringTabGMediaRender : public ::testing::Test {
protected:
    void TearDown() override {
        tone_.stop();
        view_.reset();
        sdkRoot_.reset();
        playPath_.reset();
        drivers.reset();
    }

    std::unique_ptr<fakes::LiveEngineRig> rig_;
    std::unique_ptr<fakes::PlayPathRig> playPath_;
    // What the popover and the sound check read; it goes after the drivers.
    fakes::ScratchSettings settings_;
    std::shared_ptr<AudioDriverManager> drivers;
    AnalyticsTracker analytics;
    // The facade's SDK, over the play path's registry and server.
    // The SDK root's settings, the test's own.
    fakes::ScratchSettings sdkSettings_;
    std::unique_ptr<OVLSDKRoot> sdkRoot_;
    std::shared_ptr<MainViewController> view_;
    fakes::TonePlayer tone_;
};

TEST_F(MirroringTabGMediaRender, AWindowWithSoundStartedFromTheTabPlaysOnTheRenderer) {
    const fs::path dir = fakes::makeTempDir("tab-gmediarender");
    const fs::path heard = dir / "heard.raw";
    std::string whyNot;
    auto peer = fakes::GMediaRenderInNamespace::start(whyNot, heard.string());
    if (!peer) ORV_PEER_UNAVAILABLE(whyNot);
    auto x = fakes::XvfbServer::start(1280, 720);
    if (!x) ORV_PEER_UNAVAILABLE("Xvfb cannot be started");
    x->exportDisplay();
    fakes::TestXClient client(x->displayName());
    const xcb_window_t editor = fakes::openEditorWindow(client);

    fakes::PrivatePulseDaemon daemon(dir / "pulse");  // the user's output is "user_speakers"
    ASSERT_TRUE(daemon.isRunning()) << daemon.log();
    AudioDriverManager::Options driverOptions;
    driverOptions.defaults = settings_.get();
    driverOptions.applicationSupportDirectory = dir / "support";
    driverOptions.resourcesDirectory = fakes::sourceResourcesDir();
    // The tab's sound check creates the device.
    driverOptions.installDriverWhenMissing = false;
    drivers = std::make_shared<AudioDriverManager>(driverOptions);
    auto& defaults = *settings_;
    defaults.setBool(MirroringScreenVC::kEnableAudioKey, false);
    defaults.setInteger(MainViewController::kLastUsedMainWindowTabKey, 0);
    fakes::qtTestApplication();

    rig_ = std::make_unique<fakes::LiveEngineRig>(peer->friendlyName(), "DLNA", false);
    auto& mainLoop = rig_->mainLoop;
    auto receivers = fakes::makeTestReceiverManager(std::make_shared<fakes::FakeDevicesAndMedia>());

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
    // The person chose it in the receiver list.
    receivers->setCurrentDevice(record);
    rig_->device = record;

    MirroringEngine::Dependencies deps = rig_->dependenciesThroughFacade();
    deps.currentDevice = [receivers] { return receivers->currentDevice(); };
    deps.makePipeline = fakes::MirroringSessionHarness::sessionPipeline(
        fakes::MirroringSessionHarness::softwareEncoderOnly(), drivers);  // sound from the audio driver manager
    auto engine = MirroringEngine::create(std::move(deps));
    http.config.delegate = [weak = std::weak_ptr<MirroringEngine>(engine)]() -> std::shared_ptr<OVLStreamingDelegate> {
        return weak.lock();
    };
    http.start();
    sdkRoot_->serviceManager()->start();

    auto hooks = std::make_shared<MirroringMainViewHooks>(engine, *drivers, analytics);
    hooks->setReceiverManager(receivers);
    hooks->setSDK(sdkRoot_->sdk().weak_from_this());
    view_ = MainViewController::create(mainLoop, sdkRoot_->devicesAndMedia(),
                                       {.hooks = hooks,
                                        .center = &platform::NotificationCenter::defaultCenter(),
                                        .settings = settings_.get()});
    view_->showPopover();
    mainLoop.runUntilIdle();
    auto* tab = dynamic_cast<MirroringScreenVC*>(view_->currentTabViewSubviewVC());
    ASSERT_TRUE(tab);

    // The person's choices: the window, sound on, Start.
    fakes::chooseWindowWithSound(*tab, *engine, *drivers, editor);
    if (HasFatalFailure()) return;

    fakes::LogCapture log;
    QTest::mouseClick(tab->startStopButton(), Qt::LeftButton);
    mainLoop.runUntilIdle();
    ASSERT_EQ(engine->currentState(), MirroringEngineState::Starting);
    EXPECT_TRUE(tab->startStopButton()->isHidden());
    EXPECT_EQ(platform::PulseAudioClient::connect()->defaultSinkName(), AudioDriverManager::kAudioDriverSinkName);
    ASSERT_TRUE(tone_.start(dir, AudioDriverManager::kAudioDriverSinkName, 30));

    ASSERT_TRUE(pumpUntil([&] { return registry->currentMediaRenderer() != nullptr; })) << log.text();
    auto renderer = registry->currentMediaRenderer();
    ASSERT_EQ(renderer->uuid(), peer->uuid());
    auto state = renderer->state();
    ASSERT_TRUE(state);
    // The renderer's reports reach the engine as the facade passes them on.
    auto follow = [&] { return rig_->follow(*state); };
    ASSERT_TRUE(pumpUntil([&] { return follow() && state->transportState() == TransportState::Playing; }))
        << state->transportStateString() << "\n"
        << log.text();
    const std::string uri = state->trackURI();
    EXPECT_EQ(uri.rfind(fmt::format("http://{}:{}/mirror/", peer->hostAddress(), http.port()), 0), 0u) << uri;
    ASSERT_TRUE(pumpUntil([&] { return follow() && engine->currentState() == MirroringEngineState::Mirroring; }));

    // Six seconds of the renderer's own clock without leaving PLAYING.
    const double from = state->trackPosition();
    ASSERT_TRUE(pumpUntil(
        [&] {
            follow();
            return state->transportState() != TransportState::Playing || state->trackPosition() - from >= 6.0;
        }));
    EXPECT_EQ(state->transportState(), TransportState::Playing) << state->transportStateString();

    view_->showPopover();
    mainLoop.runUntilIdle();
    EXPECT_EQ(tab->startStopButton()->text(), "Stop Mirroring");
    QTest::mouseClick(tab->startStopButton(), Qt::LeftButton);
    mainLoop.runUntilIdle();
    EXPECT_TRUE(pumpUntil([&] { return follow() && state->transportState() == TransportState::Stopped; }))
        << state->transportStateString();
    EXPECT_TRUE(log.contains("DLNA operation: Stop (")) << "the renderer was not told to stop";
    EXPECT_TRUE(pumpUntil([&] { return follow() && engine->currentState() == MirroringEngineState::Idle; }));
    mainLoop.runUntilIdle();
    EXPECT_EQ(tab->startStopButton()->text(), "Start Mirroring");
    EXPECT_EQ(platform::PulseAudioClient::connect()->defaultSinkName(), "user_speakers");

    // What the renderer decoded: the loudest tenth of a second carries the tone; silence, or a
    // stream without sound, would leave it near 0.
    std::ifstream in(heard, std::ios::binary);
    const std::string decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GT(decoded.size() / 2, size_t(44100 * 3)) << "the renderer decoded less than 3 s of sound";
    const double loudest = fakes::loudestTenthOfASecondRMS(decoded);
    EXPECT_GT(loudest, 4000.0) << "decoded " << decoded.size() / 2 << " samples";
}

}  // namespace
}  // namespace orv
