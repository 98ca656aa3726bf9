/*
 * Runs an end-to-end test that mirrors an X window with sound from the main view's mirroring tab
 * to a fake castv2 receiver. The fixture owns the audio driver manager, the Cast controller, the
 * facade and the view. The test starts Xvfb, a private PulseAudio daemon, a receiver list and a
 * live engine rig, and sends the engine's play request through the registry to the Cast
 * controller. It then clicks Start and Stop in the tab. The receiver's captured bytes are unframed
 * into an MP4, and ffprobe and ffmpeg check it for H.264 video, AAC audio, a frame count and
 * loudness.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <string>

#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/OCDevice.h"
#include "OVLDLNA/Cast/OCDeviceManagerConnection.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/engine/AnalyticsTracker.h"
#include "app/engine/AudioDriverManager.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "app/ui/MainViewController.h"
#include "app/ui/MirroringMainViewHooks.h"
#include "app/ui/MirroringScreenVC.h"
#include "fakes/CastPeerTestSupport.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/MirroringTabRoad.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/PrivatePulseDaemon.h"
#include "fakes/QtTestApplication.h"
#include "fakes/SpiegelStream.h"
#include "fakes/TestReceiverManager.h"
#include "fakes/TestXClient.h"
#include "fakes/TonePlayer.h"
#include "fakes/WaitUntil.h"
#include "fakes/XvfbServer.h"
#include "platform/PulseAudioClient.h"
#include "platform/UserDefaults.h"
#include "fakes/ScratchSettings.h"
#include "fakes/SourceTree.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The main road from the tab: a person picks a window, turns sound on and presses Start; the
// engine's play request goes through the registry's playback task to the Cast controller, and
// the castv2 receiver pulls that window with the sound of the "Orvanelle Audio" device; Stop
// ends it and gives the user's output back.
class MirroringTabCastReceiver : public fakes::CastPeerTest {
protected:
    // The view holds the hooks, which were given the drivers by reference, so the view is released
    // before the drivers. The Cast connection is closed before the base fixture tears down its
    // peer.
    void TearDown() override {
        tone.stop();
        view.reset();
        if (castController) castController->disconnect();
        fakes::CastPeerTest::TearDown();
        drivers.reset();
    }

    // What the popover and the sound check read; it goes after the drivers.
    fakes::ScratchSettings settings_;
    std::shared_ptr<AudioDriverManager> drivers;
    AnalyticsTracker analytics;
    std::shared_ptr<ChromecastController> castController;
    // Bare: the tab reads its published state, which this test does not drive.
    std::shared_ptr<Orvanelle_DevicesAndMedia> devicesAndMedia = Orvanelle_DevicesAndMedia::create({{}, {}, {}, &platform::NotificationCenter::defaultCenter(), nullptr, nullptr});
    std::shared_ptr<MainViewController> view;
    fakes::TonePlayer tone;
};

// The renderers live on the test's main loop: they are let go before it.
struct MainLoopScope {
    MainLoopScope(platform::ManualRunLoop& loop, std::shared_ptr<OVLMediaControllerWrapper>& registry)
        : loop_(loop), registry_(registry) {}
    // Unsets the current device and clears the test's registry pointer, then drains the loop so
    // that work posted by the release runs while the loop still exists. The scope is declared
    // after the rig that owns the loop, so it is destroyed first.
    ~MainLoopScope() {
        if (registry_) registry_->unsetCurrentDevice(false);
        registry_.reset();
        loop_.runUntilIdle();
    }
    platform::ManualRunLoop& loop_;
    // This is a reference to the test's own pointer, so the registry assigned after the scope is
    // built is the one released here.
    std::shared_ptr<OVLMediaControllerWrapper>& registry_;
};

TEST_F(MirroringTabCastReceiver, AWindowWithSoundStartedFromTheTabDecodesAtTheReceiver) {
    auto x = fakes::XvfbServer::start(1280, 720);
    ASSERT_TRUE(x);
    x->exportDisplay();
    fakes::TestXClient client(x->displayName());
    const xcb_window_t editor = fakes::openEditorWindow(client);

    const fs::path dir = fakes::makeTempDir("tab-cast");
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
    // Sound starts off, so turning it on in the tab is part of the person's choices. The last-used
    // tab index 0 is expected to be the mirroring tab, which the cast after the popover opens
    // checks.
    defaults.setBool(MirroringScreenVC::kEnableAudioKey, false);
    defaults.setInteger(MainViewController::kLastUsedMainWindowTabKey, 0);

    fakes::qtTestApplication();
    auto facade = std::make_shared<fakes::FakeDevicesAndMedia>();
    auto receivers = fakes::makeTestReceiverManager(facade);
    auto receiver = fakes::testReceiver("Peer", "CAST", OVLRendererKind::Chromecast, "peer-uuid");
    // The engine's currentDevice reads this choice back through the receiver manager.
    receivers->setCurrentDevice(receiver);

    fakes::LiveEngineRig rig("Peer", "CAST", true);
    auto& mainLoop = rig.mainLoop;
    fakes::TestServer server;
    castController = makeController(server);
    auto castDevice = peerDevice(castController);
    std::shared_ptr<OVLMediaControllerWrapper> registry;
    // The scope is built before the registry is assigned, so it is torn down ahead of the rig's
    // loop whatever the assignment returns.
    MainLoopScope scope(mainLoop, registry);
    registry = fakes::installCastPlayPath(castController, castDevice, mainLoop);

    MirroringEngine::Dependencies deps = rig.dependencies();
    deps.currentDevice = [receivers] { return receivers->currentDevice(); };
    // Ignores the engine's device and plays on the registry device with UUID "cast-peer", wrapping
    // the stream URL in a media item titled Screen. The lambda captures the registry by reference,
    // so the registry must outlive every play request.
    deps.playMedia = [&](const std::string& url, const MirroringEngine::Device&) {
        registry->setCurrentDeviceWithUUID("cast-peer", false);
        registry->play(OVLMediaItem::initWithUri(url, std::string("Screen")), nullptr);
    };
    deps.makePipeline = fakes::MirroringSessionHarness::sessionPipeline(
        fakes::MirroringSessionHarness::sessionEncoderInSoftware(), drivers);  // sound from the audio driver manager
    auto engine = MirroringEngine::create(std::move(deps));
    // The server reaches the engine's streaming delegate through a weak pointer, so it never keeps
    // the engine alive. Once the engine is gone, the delegate is null.
    server.config.delegate = [weak = std::weak_ptr<MirroringEngine>(engine)]() -> std::shared_ptr<OVLStreamingDelegate> {
        return weak.lock();
    };
    server.start();

    auto hooks = std::make_shared<MirroringMainViewHooks>(engine, *drivers, analytics);
    hooks->setReceiverManager(receivers);
    view = MainViewController::create(mainLoop, *devicesAndMedia,
                                      {.hooks = hooks,
                                       .center = &platform::NotificationCenter::defaultCenter(),
                                       .settings = settings_.get()});
    view->showPopover();
    mainLoop.runUntilIdle();
    auto* tab = dynamic_cast<MirroringScreenVC*>(view->currentTabViewSubviewVC());
    ASSERT_TRUE(tab);

    // The person's choices: the window, sound on, Start.
    fakes::chooseWindowWithSound(*tab, *engine, *drivers, editor);
    // The helper reports its problems through gtest assertions, and a fatal one ends the test
    // here.
    if (HasFatalFailure()) return;

    const fs::path wire = dir / "wire.bin";
    // The peer is armed before Start, so it saves into wire.bin what it fetches once it gets a
    // load, with 4 as the seconds value.
    ASSERT_TRUE(peer->commandAndWait({{"cmd", "fetchOnLoad"}, {"path", wire.string()}, {"seconds", 4}},
                                     "fetchOnLoad"));
    QTest::mouseClick(tab->startStopButton(), Qt::LeftButton);
    mainLoop.runUntilIdle();
    // The engine stays in Starting until the transport state reports playing, which the rig's
    // observable supplies later by hand.
    ASSERT_EQ(engine->currentState(), MirroringEngineState::Starting);
    EXPECT_TRUE(tab->startStopButton()->isHidden());
    // Sound capture runs: the device is the system's output now.
    EXPECT_EQ(platform::PulseAudioClient::connect()->defaultSinkName(), AudioDriverManager::kAudioDriverSinkName);
    ASSERT_TRUE(tone.start(dir, AudioDriverManager::kAudioDriverSinkName, 20));

    // Waits for at least two pending timers on the fixture's virtual clock, then moves it one
    // second so the controller's timed steps fire. Advancing before the timers are set would let
    // the second pass with nothing to fire.
    auto settleAndAdvance = [&] {
        fakes::waitUntil([&] { return timers.pendingCount() >= 2; });
        timers.advance(1s);
    };
    // Returns true once any message event from the peer has a JSON payload of the given type.
    // Payloads that fail to parse come back as a non-object, because exceptions are turned off,
    // and are skipped.
    auto peerSaw = [&](const std::string& type) {
        return peer->waitUntil([&](const std::vector<fakes::CastV2Receiver::Event>& events) {
            for (const auto& e : events) {
                if (e.value("event", "") != "message") continue;
                auto payload = nlohmann::json::parse(e.value("data", ""), nullptr, false);
                if (payload.is_object() && payload.value("type", "") == type) return true;
            }
            return false;
        });
    };
    // The handshake is checked in order: CONNECT, then LAUNCH and a receiver status, then LOAD,
    // with the clock advanced between steps.
    ASSERT_TRUE(peerSaw("CONNECT"));
    settleAndAdvance();
    ASSERT_TRUE(peerSaw("LAUNCH"));
    ASSERT_TRUE(fakes::waitUntil([&] { return castController->status().has_value(); }));
    settleAndAdvance();
    ASSERT_TRUE(peerSaw("LOAD"));
    ASSERT_TRUE(fakes::waitUntil([&] {
        const auto status = castController->status();
        return status && status->playerState == 2;
    }));
    // The engine learns the transport state only through the rig's observable, so the test sets it
    // here, and the engine is expected to move to Mirroring.
    rig.transportState.setAlways(1);
    mainLoop.runUntilIdle();
    EXPECT_EQ(engine->currentState(), MirroringEngineState::Mirroring);
    // The receiver plays: the popover gets out of the way by itself.
    EXPECT_TRUE(fakes::waitUntil([&] {
        mainLoop.runUntilIdle();
        return !view->isPopoverShown();
    }));

    // Waits until the peer has finished its fetch before the popover is reopened, so the capture
    // is complete before Stop.
    ASSERT_TRUE(peer->waitForEvent("fetched"));
    view->showPopover();
    mainLoop.runUntilIdle();
    EXPECT_EQ(tab->startStopButton()->text(), "Stop Mirroring");

    // Stop; the receiver reports the stop, and the session ends.
    QTest::mouseClick(tab->startStopButton(), Qt::LeftButton);
    mainLoop.runUntilIdle();
    rig.transportState.setAlways(3);
    // Advances virtual time one second at a time, at most 12 times, stopping early as soon as the
    // engine reaches Idle.
    for (int i = 0; i < 12 && engine->currentState() != MirroringEngineState::Idle; ++i) mainLoop.advance(1s);
    EXPECT_EQ(engine->currentState(), MirroringEngineState::Idle);
    mainLoop.runUntilIdle();
    EXPECT_EQ(tab->startStopButton()->text(), "Start Mirroring");
    // Ending the session gives the default sink back to the user's output.
    EXPECT_EQ(platform::PulseAudioClient::connect()->defaultSinkName(), "user_speakers");

    std::string mp4;
    // The capture is unframed into MP4 bytes, and the returned count must be above 5.
    ASSERT_GT(fakes::unframeSpiegel(fakes::readFile(wire), mp4), 5);
    const fs::path file = dir / "received.mp4";
    fakes::writeFile(file, mp4);
    const std::string streams = fakes::runCommand(
        fmt::format("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '{}'", file.string()));
    EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,audio"), std::string::npos) << streams;
    const std::string frames = fakes::runCommand(fmt::format(
        "ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '{}'",
        file.string()));
    // Requires more than 10 decoded video frames in the received file.
    EXPECT_GT(std::atoi(frames.c_str()), 10) << frames;
    // The loudest tenth of a second carries the tone; silence would stay near 0.
    const std::string decoded = fakes::runCommand(
        fmt::format("ffmpeg -v error -i '{}' -map 0:a:0 -ac 1 -ar 44100 -f s16le - 2>/dev/null", file.string()));
    const double loudest = fakes::loudestTenthOfASecondRMS(decoded);
    EXPECT_GT(loudest, 8000.0) << "decoded " << decoded.size() / 2 << " samples";
}

}  // namespace
}  // namespace orv
