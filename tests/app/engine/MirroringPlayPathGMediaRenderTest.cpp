#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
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
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/LogCapture.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/TestXClient.h"
#include "fakes/XvfbServer.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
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
    }

    platform::AsioRunLoop net_{"test-mirror-play-net"};
    platform::ManualRunLoop idle_;  // no repeated searches
    std::unique_ptr<fakes::LiveEngineRig> rig_;
    std::unique_ptr<OVLUPnPService> service_;
    std::shared_ptr<OVLMediaControllerWrapper> registry_;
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
    platform::RunLoop::setMain(&mainLoop);
    OVLRendererCapabilitiesManager::defaultManager().setDevicesListFromData(OVLEmbeddedCapabilitiesData());
    Orvanelle_DevicesAndMedia::resetForTesting();
    OVLMoviePlayerObserver::resetForTesting();
    // The SDK exists before any registry is installed: its start points the facade at the
    // service manager's registry, which ours replaces here.
    OrvanellePrivate::sharedInstance();

    fakes::TestServer http;
    http.config.listenAddress = peer->hostAddress();
    http.config.wifiIPAddress = [address = peer->hostAddress()] { return std::optional<std::string>(address); };

    // What the SDK installs at start: the playback task with our server's address and token.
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

    // Real time passes for the renderer; the main loop follows it.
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
    ASSERT_EQ(record->mrType(), OVLRendererKind::UPnPRenderer);
    rig_->device = record;

    // The engine's own play and stop requests: through the facade.
    MirroringEngine::Dependencies deps = rig_->dependencies();
    deps.stopMedia = nullptr;
    deps.makePipeline = [](const MirroringEngine::PipelineSetup& setup) -> std::shared_ptr<MirroringPipeline> {
        MirroringSession::Options options;
        options.audioDevices = std::make_shared<fakes::MirroringSessionHarness::NoSound>();
        options.encoderFactory = fakes::MirroringSessionHarness::softwareEncoderOnly();
        return MirroringSession::create(setup, options);
    };
    auto engine = MirroringEngine::create(std::move(deps));
    http.config.delegate = [weak = std::weak_ptr<MirroringEngine>(engine)]() -> std::shared_ptr<OVLStreamingDelegate> {
        return weak.lock();
    };
    http.start();

    fakes::LogCapture log;
    engine->startMirroring();
    mainLoop.runUntilIdle();
    ASSERT_EQ(engine->currentState(), MirroringEngineState::Starting);
    // The registry makes the receiver's renderer current as soon as it knows the receiver.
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
    ASSERT_TRUE(uri.rfind(fmt::format("http://{}:{}/mirror/", peer->hostAddress(), http.port()), 0) == 0) << uri;
    EXPECT_NE(uri.find("?token=" + http.server->liveStreamToken()), std::string::npos) << uri;
    EXPECT_TRUE(log.contains("SetAVTransportURI:")) << log.text();
    const std::string route = uri.substr(0, uri.find('?')).substr(uri.find("/mirror/"));
    EXPECT_TRUE(log.contains("GET " + route)) << log.text();
    // The renderer's own player pulls it, as a transport stream.
    EXPECT_TRUE(log.contains("User-Agent: GStreamer")) << log.text();
    EXPECT_TRUE(log.contains("Content-type: video/vnd.dlna.mpeg-tts")) << log.text();
    ASSERT_TRUE(pumpUntil([&] { return follow() && engine->currentState() == MirroringEngineState::Mirroring; }));

    // Ten seconds of the renderer's own clock, without leaving PLAYING, while the engine mirrors.
    const double from = state->trackPosition();
    ASSERT_TRUE(pumpUntil(
        [&] {
            follow();
            return state->transportState() != State::Playing || state->trackPosition() - from >= 10.0;
        },
        2000));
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
