/*
 * Plays a generated MP4 end to end on a gmediarender peer inside a network namespace. The fixture
 * wires the pieces in order: test HTTP server, the playback task's services and factory, the UPnP
 * service, then the controller wrapper, which acts as the registry. The test then discovers the
 * peer, selects it, plays, pauses, resumes, seeks and stops, reading each outcome from the
 * renderer's state. The main loop is a manual loop moved in 50 ms virtual steps while replies
 * arrive on the Asio loop in real time, so every wait polls a condition and sleeps between steps.
 * TearDown undoes the global registrations.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <cstdlib>
#include <functional>
#include <thread>

#include "OVLDLNA/OVLMediaController.h"
#include "OVLDLNA/OVLMediaControllerWrapper.h"
#include "OVLDLNA/OVLMediaRenderer.h"
#include "OVLDLNA/OVLPlaybackTask.h"
#include "OVLDLNA/OVLRendererDeviceState.h"
#include "OVLDLNA/OVLTaskManager.h"
#include "OVLDLNA/OVLUPnPService.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererDevice.h"
#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LogCapture.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// The whole play path against a real renderer: the registry's playback front, the renderer's
// queue, the playback task with its action sequence, our control point and the HTTP server,
// with gmediarender in a network namespace fetching the file and playing it. The main loop
// runs on virtual time in small steps while answers arrive in real time.
class PlaybackTaskWithGMediaRender : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        peer_ = fakes::GMediaRenderInNamespace::start(whyNot);
        // Without a running peer the macro is given the reason that start reported.
        if (!peer_) ORV_PEER_UNAVAILABLE(whyNot);
        // The main loop is set before anything that posts work to it is built.
        platform::RunLoop::setMain(&main_);
        net_.start();
        // Fills the shared capabilities manager from embedded data; resetForTesting in TearDown
        // clears it.
        OVLRendererCapabilitiesManager::defaultManager().setDevicesListFromData(OVLEmbeddedCapabilitiesData());

        http_ = std::make_unique<fakes::TestServer>();
        // The server listens on, and reports as its Wi-Fi address, the host side of the namespace
        // link, so the URLs it hands out can be reached by the peer.
        http_->config.listenAddress = peer_->hostAddress();
        http_->config.wifiIPAddress = [address = peer_->hostAddress()] { return std::optional<std::string>(address); };
        http_->start();

        OVLPlaybackTask::Services tasks;
        // These lambdas capture this and read http_ only when called.
        tasks.httpServerURL = [this] { return http_->server->serverURL(); };
        tasks.liveStreamToken = [this] { return http_->server->liveStreamToken(); };
        OVLPlaybackTask::setServices(std::move(tasks));
        OVLPlaybackTask::installAsPlaybackTaskFactory();

        OVLUPnPService::Config config;
        config.networkLoop = &net_;
        config.controlPoint.http = std::make_shared<platform::CurlHttpClient>();
        config.controlPoint.ssdp.interfaceAddress = peer_->hostAddress();
        config.mediaControllerHooks.mainLoop = &main_;
        // idle_ is never run, so timers placed on it never fire; discover() sends each search
        // itself.
        config.timerLoop = &idle_;  // no repeated searches
        service_ = std::make_unique<OVLUPnPService>(std::move(config));

        OVLMediaControllerWrapper::Services s;
        // A weak reference keeps the lambdas from holding the controller alive; once it is gone,
        // lock() yields null and findDeviceData returns nullptr.
        std::weak_ptr<OVLMediaController> controller = service_->mediaController();
        s.makeRenderer = [controller](const std::shared_ptr<OVLRendererDevice>& device, std::shared_ptr<void> data) {
            return OVLMediaRenderer::initWithRendererDevice(device, controller.lock(),
                                                            std::static_pointer_cast<UPnPDeviceData>(data));
        };
        s.findDeviceData = [controller](const std::string& uuid) -> std::shared_ptr<void> {
            auto c = controller.lock();
            return c ? c->FindDeviceData(uuid) : nullptr;
        };
        // Every device counts as supported, with no limited mode and no Sony workaround.
        s.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
        s.isMediaRendererSupportLimited = [] { return false; };
        s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
        registry_ = OVLMediaControllerWrapper::create(service_->mediaController(), s);
        OVLMediaControllerWrapper::setDefaultWrapperProvider([registry = registry_] { return registry; });
        // Started only after the registry exists to receive discovered devices.
        service_->Start();
    }
    void TearDown() override {
        // Drops the current device and drains the main loop while the service still exists.
        if (registry_) registry_->unsetCurrentDevice(false);
        main_.runUntilIdle();
        service_.reset();
        net_.stop();
        if (http_) std::filesystem::remove_all(http_->root);
        http_.reset();
        // A second drain runs callbacks posted while the service and server shut down.
        main_.runUntilIdle();
        registry_.reset();
        OVLTaskManager::setPlaybackTaskFactory(nullptr);
        OVLPlaybackTask::setServices({});
        OVLMediaControllerWrapper::setDefaultWrapperProvider(nullptr);
        OVLRendererCapabilitiesManager::resetForTesting();
        platform::RunLoop::setMain(nullptr);
        peer_.reset();
    }

    // Sends up to 30 searches, each followed by ten 100 ms polls, so it gives up after about 30 s
    // of real time. It returns as soon as the registry lists the peer's UUID.
    bool discover() {
        for (int attempt = 0; attempt < 30; ++attempt) {
            service_->Search();
            for (int i = 0; i < 10; ++i) {
                main_.runUntilIdle();
                if (registry_->indexOfDeviceWithUUID(peer_->uuid()) >= 0) return true;
                std::this_thread::sleep_for(100ms);
            }
        }
        return false;
    }

    // Runs up to 600 rounds, each a 50 ms virtual step, a drain, a check and a 20 ms real sleep.
    // That is 30 s of virtual time and at least 12 s of real time before it returns false.
    bool pumpUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 600; ++i) {
            main_.advance(std::chrono::milliseconds(50));
            main_.runUntilIdle();
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::unique_ptr<fakes::GMediaRenderInNamespace> peer_;
    platform::AsioRunLoop net_{"test-play-net"};
    platform::ManualRunLoop main_;
    platform::ManualRunLoop idle_;
    std::unique_ptr<fakes::TestServer> http_;
    std::unique_ptr<OVLUPnPService> service_;
    std::shared_ptr<OVLMediaControllerWrapper> registry_;
};

TEST_F(PlaybackTaskWithGMediaRender, ALocalMP4PlaysFromOurServerAndFollowsTheCommands) {
    ASSERT_TRUE(discover()) << "the renderer did not answer our searches";
    ASSERT_TRUE(registry_->setCurrentDeviceWithUUID(peer_->uuid(), false));
    auto renderer = registry_->currentMediaRenderer();
    ASSERT_TRUE(renderer);
    // Waits until initialisation ends and the queue is empty, so tasks queued afterwards come from
    // play.
    ASSERT_TRUE(pumpUntil([&] { return !renderer->initializing() && renderer->taskManager()->taskQueue().empty(); }));
    auto state = renderer->state();

    // Twenty seconds of video in an MP4 (Motion JPEG, which the renderer's plugins decode).
    const auto dir = fakes::makeTempDir("play-mp4");
    const auto source = dir / "movie.mp4";
    // Produces 20 s at 10 frames per second, 200 frames of 160x120. A status of 0 means the shell
    // ran ffmpeg and it succeeded.
    const int status = std::system(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=duration=20:size=160x120:rate=10 "
                                  "-c:v mjpeg -q:v 5 -f mp4 '{}'",
                                  source.string())
                                      .c_str());
    ASSERT_EQ(status, 0);
    const auto file = http_->serve("films/movie.mp4", fakes::readFile(source));
    // If the server maps no URL for the file, the URI is empty and the later checks fail.
    const std::string uri = http_->server->URLForLocalPath(file.string()).value_or("");
    auto item = OVLMediaItem::initWithUri(uri, "Movie", 20);
    item->setMediaType(OVLMediaType::Video);

    // Capture starts before play so the SetAVTransportURI line and its protocol info are recorded.
    fakes::LogCapture log;
    registry_->play(item, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Playing; }))
        << state->transportStateString();
    EXPECT_EQ(state->trackURI(), uri);
    EXPECT_TRUE(log.contains("SetAVTransportURI:" + uri + " metadata:<DIDL-Lite")) << log.text();
    EXPECT_TRUE(log.contains("http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_SP_AAC"));
    // The play tasks must finish before the pause and seek commands are queued.
    ASSERT_TRUE(pumpUntil([&] { return renderer->taskManager()->taskQueue().empty(); }));
    // A position of 2 s or more shows the peer is decoding; the next check confirms it fetched the
    // file from our server.
    ASSERT_TRUE(pumpUntil([&] { return state->trackPosition() >= 2; })) << "position does not advance";
    EXPECT_TRUE(log.contains("GET /films/movie.mp4\nRequest from: " + peer_->peerAddress() + ":")) << log.text();

    registry_->togglePause();
    EXPECT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::PausedPlayback; }));
    // After resuming, the position must pass this value.
    const double pausedAt = state->trackPosition();
    registry_->togglePause();
    EXPECT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Playing; }));
    EXPECT_TRUE(pumpUntil([&] { return state->trackPosition() > pausedAt; }));

    registry_->seek(12.0);
    // Seeking to 12 must leave the position between 12 and the clip's 20 s end.
    EXPECT_TRUE(pumpUntil([&] { return state->trackPosition() >= 12; }));
    EXPECT_LT(state->trackPosition(), 20);

    registry_->stop();
    EXPECT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Stopped; }))
        << state->transportStateString();
}

}  // namespace
}  // namespace orv
