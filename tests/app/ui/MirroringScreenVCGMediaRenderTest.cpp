#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "OVLDLNA/OVLHLSClient.h"
#include "OVLDLNA/OVLMediaController.h"
#include "OVLDLNA/OVLMediaControllerWrapper.h"
#include "OVLDLNA/OVLMediaRenderer.h"
#include "OVLDLNA/OVLPlaybackTask.h"
#include "OVLDLNA/OVLRendererDeviceState.h"
#include "OVLDLNA/OVLTaskManager.h"
#include "OVLDLNA/OVLUPnPService.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLSDK/OVLMoviePlayerObserver.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "app/engine/AudioDriverManager.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "app/ui/MainViewController.h"
#include "app/ui/MirroringMainViewHooks.h"
#include "app/ui/MirroringScreenVC.h"
#include "app/ui/MirroringSourcePopup.h"
#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/LogCapture.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/PrivatePulseDaemon.h"
#include "fakes/QtTestApplication.h"
#include "fakes/TestReceiverManager.h"
#include "fakes/TestXClient.h"
#include "fakes/XvfbServer.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"
#include "platform/PulseAudioClient.h"
#include "platform/UserDefaults.h"

extern char** environ;

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using State = OVLRendererTransportState;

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
        if (player_ > 0) {
            kill(player_, SIGTERM);
            waitpid(player_, nullptr, 0);
        }
        view_.reset();
        if (registry_) registry_->unsetCurrentDevice(false);
        if (rig_) rig_->mainLoop.runUntilIdle();
        service_.reset();
        net_.stop();
        if (rig_) rig_->mainLoop.runUntilIdle();
        registry_.reset();
        Orvanelle_DevicesAndMedia::resetForTesting();
        OVLMoviePlayerObserver::resetForTesting();
        OrvanellePrivate::resetForTesting();
        OVLHLSClient::sharedClient().closeContextWithID("");
        OVLTaskManager::setPlaybackTaskFactory(nullptr);
        OVLPlaybackTask::setServices({});
        OVLMediaControllerWrapper::setDefaultWrapperProvider(nullptr);
        OVLRendererCapabilitiesManager::resetForTesting();
        platform::RunLoop::setMain(nullptr);
        DMRManager::resetForTesting();
        AudioDriverManager::resetForTesting();
    }

    // A 1 kHz tone at half scale into the sink, in the background.
    void playTone(const fs::path& dir, const std::string& sink) {
        std::vector<int16_t> pcm(size_t(44100) * 30 * 2);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = int16_t(16384 * std::sin(2 * M_PI * 1000 * double(i / 2) / 44100));
        const fs::path tone = dir / "tone.raw";
        std::ofstream(tone, std::ios::binary)
            .write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * sizeof(int16_t)));
        std::vector<std::string> args = {"pacat", "--playback", "--raw", "--format=s16le", "--rate=44100",
                                         "--channels=2", "-d", sink, tone.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawnp(&player_, "pacat", nullptr, nullptr, argv.data(), environ), 0);
    }

    platform::AsioRunLoop net_{"test-tab-gmediarender-net"};
    platform::ManualRunLoop idle_;  // no repeated searches
    std::unique_ptr<fakes::LiveEngineRig> rig_;
    std::unique_ptr<OVLUPnPService> service_;
    std::shared_ptr<OVLMediaControllerWrapper> registry_;
    std::shared_ptr<MainViewController> view_;
    pid_t player_ = -1;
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
    const xcb_window_t background = client.createWindow(0, 0, 1280, 720, 0x202020);
    const xcb_window_t editor = client.createWindow(100, 80, 640, 400, 0x3060C0, "Quarterly figures");
    const char wmClass[] = "editor\0Editor";
    xcb_change_property(client.connection(), XCB_PROP_MODE_REPLACE, editor, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wmClass, wmClass);
    client.setProperty32(editor, "_NET_WM_PID", XCB_ATOM_CARDINAL, {uint32_t(getpid())});
    client.setClientList({background, editor});

    fakes::PrivatePulseDaemon daemon(dir / "pulse");  // the user's output is "user_speakers"
    ASSERT_TRUE(daemon.isRunning()) << daemon.log();
    AudioDriverManager::resetForTesting();
    AudioDriverManager::Options driverOptions;
    driverOptions.applicationSupportDirectory = dir / "support";
    driverOptions.resourcesDirectory = ORV_SOURCE_RESOURCES_DIR;
    // The tab's sound check creates the device.
    driverOptions.installDriverWhenMissing = false;
    AudioDriverManager::setUpSharedInstance(driverOptions);
    auto& defaults = platform::UserDefaults::standard();
    defaults.setBool(MirroringScreenVC::kEnableAudioKey, false);
    defaults.setInteger(MainViewController::kLastUsedMainWindowTabKey, 0);
    fakes::qtTestApplication();

    rig_ = std::make_unique<fakes::LiveEngineRig>(peer->friendlyName(), "DLNA", false);
    auto& mainLoop = rig_->mainLoop;
    platform::RunLoop::setMain(&mainLoop);
    OVLRendererCapabilitiesManager::defaultManager().setDevicesListFromData(OVLEmbeddedCapabilitiesData());
    Orvanelle_DevicesAndMedia::resetForTesting();
    OVLMoviePlayerObserver::resetForTesting();
    // The SDK exists before any registry is installed: its start points the facade at the
    // service manager's registry, which ours replaces here.
    OrvanellePrivate::sharedInstance();
    auto receivers = std::make_shared<fakes::FakeDevicesAndMedia>();
    fakes::installTestReceiverManager(receivers);

    fakes::TestServer http;
    http.config.listenAddress = peer->hostAddress();
    http.config.wifiIPAddress = [address = peer->hostAddress()] { return std::optional<std::string>(address); };
    OVLPlaybackTask::Services tasks;
    tasks.httpServerURL = [&http] { return http.server->serverURL(); };
    tasks.liveStreamToken = [&http] { return http.server->liveStreamToken(); };
    OVLPlaybackTask::setServices(std::move(tasks));
    OVLPlaybackTask::installAsPlaybackTaskFactory();

    net_.start();
    OVLUPnPService::Config config;
    config.networkLoop = &net_;
    config.controlPoint.http = std::make_shared<platform::CurlHttpClient>();
    config.controlPoint.ssdp.interfaceAddress = peer->hostAddress();
    config.mediaControllerHooks.mainLoop = &mainLoop;
    config.timerLoop = &idle_;
    service_ = std::make_unique<OVLUPnPService>(std::move(config));
    OVLMediaControllerWrapper::Services s;
    std::weak_ptr<OVLMediaController> controller = service_->mediaController();
    s.makeRenderer = [controller](const std::shared_ptr<OVLRendererDevice>& device, std::shared_ptr<void> data) {
        return OVLMediaRenderer::initWithRendererDevice(device, controller.lock(),
                                                        std::static_pointer_cast<UPnPDeviceData>(data));
    };
    s.findDeviceData = [controller](const std::string& uuid) -> std::shared_ptr<void> {
        auto c = controller.lock();
        return c ? c->FindDeviceData(uuid) : nullptr;
    };
    s.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
    s.isMediaRendererSupportLimited = [] { return false; };
    s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
    registry_ = OVLMediaControllerWrapper::create(service_->mediaController(), s);
    OVLMediaControllerWrapper::setDefaultWrapperProvider([registry = registry_] { return registry; });
    service_->Start();

    auto pumpUntil = [&](const std::function<bool()>& done, int steps = 600) {
        for (int i = 0; i < steps; ++i) {
            mainLoop.advance(50ms);
            mainLoop.runUntilIdle();
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    bool found = false;
    for (int attempt = 0; attempt < 30 && !found; ++attempt) {
        service_->Search();
        found = pumpUntil([&] { return registry_->indexOfDeviceWithUUID(peer->uuid()) >= 0; }, 10);
    }
    ASSERT_TRUE(found) << "the renderer did not answer our searches";
    std::shared_ptr<OVLRendererDevice> record;
    for (const auto& d : registry_->rendererDevices())
        if (d->uuid() == peer->uuid()) record = d;
    ASSERT_TRUE(record);
    // The person chose it in the receiver list.
    DMRManager::sharedInstance().setCurrentDevice(record);
    rig_->device = record;

    MirroringEngine::Dependencies deps = rig_->dependencies();
    deps.currentDevice = [] { return DMRManager::sharedInstance().currentDevice(); };
    deps.stopMedia = nullptr;  // the facade's
    deps.makePipeline = [](const MirroringEngine::PipelineSetup& setup) -> std::shared_ptr<MirroringPipeline> {
        MirroringSession::Options options;
        options.encoderFactory = fakes::MirroringSessionHarness::softwareEncoderOnly();
        return MirroringSession::create(setup, options);  // sound from the audio driver manager
    };
    auto engine = MirroringEngine::create(std::move(deps));
    http.config.delegate = [weak = std::weak_ptr<MirroringEngine>(engine)]() -> std::shared_ptr<OVLStreamingDelegate> {
        return weak.lock();
    };
    http.start();

    view_ = MainViewController::create(mainLoop, std::make_shared<MirroringMainViewHooks>(engine));
    view_->showPopover();
    mainLoop.runUntilIdle();
    auto* tab = dynamic_cast<MirroringScreenVC*>(view_->currentTabViewSubviewVC());
    ASSERT_TRUE(tab);

    // The person's choices: the window, sound on, Start.
    MirroringSourcePopup* sources = tab->sourcePopup();
    const int editorIndex = sources->findText("Editor - Quarterly figures");
    ASSERT_GT(editorIndex, tab->separatorIndex());
    sources->setCurrentIndex(editorIndex);
    emit sources->activated(editorIndex);
    EXPECT_EQ(engine->capturedWindowNumber(), int64_t(editor));
    QTest::mouseClick(tab->enableAudioCheckbox(), Qt::LeftButton);
    ASSERT_TRUE(tab->isAudioEnabled());
    ASSERT_TRUE(AudioDriverManager::sharedInstance().isValidAudioDriverInstalled());

    fakes::LogCapture log;
    QTest::mouseClick(tab->startStopButton(), Qt::LeftButton);
    mainLoop.runUntilIdle();
    ASSERT_EQ(engine->currentState(), MirroringEngineState::Starting);
    EXPECT_TRUE(tab->startStopButton()->isHidden());
    EXPECT_EQ(platform::PulseAudioClient::connect()->defaultSinkName(), AudioDriverManager::kAudioDriverSinkName);
    playTone(dir, AudioDriverManager::kAudioDriverSinkName);

    ASSERT_TRUE(pumpUntil([&] { return registry_->currentMediaRenderer() != nullptr; })) << log.text();
    auto renderer = registry_->currentMediaRenderer();
    ASSERT_EQ(renderer->uuid(), peer->uuid());
    auto state = renderer->state();
    ASSERT_TRUE(state);
    // The renderer's reports reach the engine as the facade passes them on.
    auto follow = [&] {
        if (state->transportState() == State::Playing) rig_->transportState.set(1);
        else if (state->transportState() == State::Stopped) rig_->transportState.set(3);
        rig_->trackPosition.set(state->trackPosition());
        return true;
    };
    ASSERT_TRUE(pumpUntil([&] { return follow() && state->transportState() == State::Playing; }))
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
            return state->transportState() != State::Playing || state->trackPosition() - from >= 6.0;
        },
        2000));
    EXPECT_EQ(state->transportState(), State::Playing) << state->transportStateString();

    view_->showPopover();
    mainLoop.runUntilIdle();
    EXPECT_EQ(tab->startStopButton()->text(), "Stop Mirroring");
    QTest::mouseClick(tab->startStopButton(), Qt::LeftButton);
    mainLoop.runUntilIdle();
    EXPECT_TRUE(pumpUntil([&] { return follow() && state->transportState() == State::Stopped; }))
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
    const auto* samples = reinterpret_cast<const int16_t*>(decoded.data());
    const size_t count = decoded.size() / 2;
    EXPECT_GT(count, size_t(44100 * 3)) << "the renderer decoded less than 3 s of sound";
    double loudest = 0;
    for (size_t start = 0; start + 4410 <= count; start += 4410) {
        double sum = 0;
        for (size_t i = start; i < start + 4410; ++i) sum += double(samples[i]) * samples[i];
        loudest = std::max(loudest, std::sqrt(sum / 4410));
    }
    EXPECT_GT(loudest, 4000.0) << "decoded " << count << " samples";
}

}  // namespace
}  // namespace orv
