/*
 * Runs the real renderer stack end to end against a gmediarender peer in its own network
 * namespace. SetUp starts the peer, then the UPnP service on an Asio network loop, then an HTTP
 * server bound to the host's end of the veth pair. startPlaying discovers the device, waits for it
 * to appear in the registry, builds and initialises the renderer, serves a generated silent WAV
 * and queues a playback task. The test then queues seek, pause, volume, mute and stop tasks. It
 * checks each effect through the polled device state, or by asking the controller directly.
 * TearDown takes everything down again.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "OVLDLNA/Registry/OVLMediaController.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLDLNA/Registry/OVLUPnPService.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "fakes/FakeMediaControllerWrapper.h"
#include "fakes/FakePlaybackTask.h"
#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/RecordingUPnPTask.h"
#include "fakes/WaitUntil.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Twenty seconds of silence to play, pause and seek in, as the bytes of a WAV file.
std::string silenceWAV() {
    // dataBytes is 8000 × 2 × 20 = 320000 bytes. The RIFF size field is 36 + 320000, counting
    // every byte of the file after that field.
    const uint32_t rate = 8000, seconds = 20, dataBytes = rate * 2 * seconds;
    std::ostringstream out;
    // Writes the value's bytes in host byte order.
    const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + dataBytes);
    out << "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    out << "data";
    u32(dataBytes);
    // 320000 zero bytes, which play as silence.
    out << std::string(dataBytes, '\0');
    return out.str();
}

// The renderer, its queue and its polling on a manual main loop, against gmediarender
// through our control point and media controller. Answers arrive in real time on the
// network thread; the main loop's virtual time moves in small steps meanwhile. The media
// comes from our own HTTP server, listening on this host's end of the renderer's veth pair.
class OVLMediaRendererWithGMediaRender : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        // start returns null and fills whyNot when the peer cannot run, and the macro is then
        // given that reason.
        peer_ = fakes::GMediaRenderInNamespace::start(whyNot);
        if (!peer_) ORV_PEER_UNAVAILABLE(whyNot);
        net_.start();
        OVLUPnPService::Config config;
        config.networkLoop = &net_;
        config.controlPoint.http = std::make_shared<platform::CurlHttpClient>();
        // Binding SSDP to the host address keeps discovery on the veth link to the peer.
        config.controlPoint.ssdp.interfaceAddress = peer_->hostAddress();
        config.mediaControllerHooks.mainLoop = &main_;
        config.mediaControllerHooks.registry = [registry = registry_] { return registry; };
        config.timerLoop = &idle_;  // no repeated searches
        service_ = std::make_unique<OVLUPnPService>(std::move(config));
        service_->Start();

        http_ = std::make_unique<fakes::TestServer>();
        http_->config.listenAddress = peer_->hostAddress();
        // Media URLs are built from this address, so the renderer fetches over its own link.
        http_->config.wifiIPAddress = [address = peer_->hostAddress()] { return std::optional<std::string>(address); };
        http_->start();
    }
    void TearDown() override {
        // Drops the renderer and the registry's reference to it before the service that supplies
        // its media controller.
        renderer_.reset();
        registry_->setCurrentMediaRenderer(nullptr);
        service_.reset();
        // The network loop is stopped once the service is gone. The main loop is then drained of
        // posted work before the peer is shut down.
        net_.stop();
        // http_ is null when SetUp stopped early. The served files are removed from its root.
        if (http_) std::filesystem::remove_all(http_->root);
        http_.reset();
        main_.runUntilIdle();
        peer_.reset();
    }

    std::shared_ptr<UPnPDeviceData> discover() {
        std::shared_ptr<UPnPDeviceData> device;
        // Repeats the search until the media controller knows the peer's UUID or the peer has
        // exited. In the second case the result is null.
        fakes::searchUntil([&] { service_->Search(); }, [&] {
            device = service_->mediaController()->FindDeviceData(peer_->uuid());
            return device != nullptr || !peer_->running();
        });
        return device;
    }

    // The renderer answers in real time: the loop follows it, never ahead. A renderer that is
    // gone ends the wait at once.
    bool pumpUntil(const std::function<bool()>& done) {
        // met keeps the value of done() at the last check, so the caller can tell success from the
        // peer having stopped.
        bool met = false;
        fakes::followRealTimeUntil(
            [&](std::chrono::milliseconds step) {
                // A zero step only runs work that is already due, without moving virtual time.
                if (step.count() > 0) main_.advance(step);
                main_.runUntilIdle();
            },
            [&] { return (met = done()) || !peer_->running(); });
        return met;
    }

    bool idle() const { return renderer_->taskManager()->taskQueue().empty(); }

    // Hands a recording task to a controller request and returns the next result it records, such
    // as "onGetVolumeResult 0.30".
    std::string ask(const std::function<void(const std::shared_ptr<fakes::RecordingUPnPTask>&)>& request) {
        auto task = std::make_shared<fakes::RecordingUPnPTask>();
        request(task);
        return task->next();
    }

    // Discovers the renderer, makes ours for it and has it play a silent file; `playing` says
    // whether the renderer was seen playing it.
    void startPlaying(bool& playing) {
        deviceData_ = discover();
        ASSERT_TRUE(deviceData_) << "the renderer did not answer our searches";
        std::shared_ptr<OVLRendererDevice> device;
        // The registry hears of the renderer on the main loop, after the media controller.
        ASSERT_TRUE(pumpUntil([&] {
            for (const auto& d : registry_->rendererDevices())
                if (d->uuid() == peer_->uuid()) device = d;
            return device != nullptr;
        }));

        // The renderer's collaborators: the shared main loop, a fake playback-task maker and an
        // empty capabilities manager.
        OVLMediaRenderer::Services services;
        services.center = &platform::NotificationCenter::defaultCenter();
        services.mainLoop = &main_;
        services.gateway = std::make_shared<OVLNotifications>(main_, *services.center);
        services.registry = [registry = registry_] { return registry; };
        services.makePlaybackTask = fakes::FakePlaybackTask::maker();
        services.capabilities = OVLRendererCapabilitiesManager::create({});
        renderer_ = OVLMediaRenderer::initWithRendererDevice(device, service_->mediaController(), deviceData_,
                                                             services);
        registry_->setCurrentMediaRenderer(renderer_);
        renderer_->initRenderer(false);
        // state_ is only read once initialisation is done and the task queue has emptied.
        ASSERT_TRUE(pumpUntil([&] { return !renderer_->initializing() && idle(); }));
        state_ = renderer_->state();

        const auto file = http_->serve("music/silence.wav", silenceWAV());
        uri_ = http_->server->URLForLocalPath(file.string()).value_or("");
        // The URL must use the host address and the server's port, because that is what the
        // renderer can reach.
        ASSERT_EQ(uri_, fmt::format("http://{}:{}/music/silence.wav", peer_->hostAddress(), http_->port()));
        // The 20 s duration matches the length of the generated file.
        item_ = OVLMediaItem::initWithUri(uri_, "Silence", 20);
        item_->setMediaType(OVLMediaType::Audio);
        renderer_->addPlaybackTask(item_, 1, nullptr);
        playing = pumpUntil([&] { return state_->transportState() == OVLRendererTransportState::Playing; });
    }

    std::shared_ptr<UPnPDeviceData> deviceData_;
    std::shared_ptr<OVLRendererDeviceState> state_;
    std::string uri_;
    std::shared_ptr<OVLMediaItem> item_;

    std::unique_ptr<fakes::GMediaRenderInNamespace> peer_;
    platform::AsioRunLoop net_{"test-renderer-net"};
    platform::ManualRunLoop main_;
    platform::ManualRunLoop idle_;
    std::shared_ptr<fakes::FakeMediaControllerWrapper> registry_ = std::make_shared<fakes::FakeMediaControllerWrapper>();
    std::unique_ptr<OVLUPnPService> service_;
    std::unique_ptr<fakes::TestServer> http_;
    std::shared_ptr<OVLMediaRenderer> renderer_;
};

TEST_F(OVLMediaRendererWithGMediaRender, TasksChangeTheRendererAndPollsFollow) {
    fakes::LogCapture log;
    bool playing = false;
    startPlaying(playing);
    // An ASSERT inside startPlaying only returns from that helper, so the test has to stop here
    // itself.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(playing) << log.text() << "\nrenderer:\n" << peer_->output();
    const auto& deviceData = deviceData_;
    const auto& state = state_;
    const auto& uri = uri_;
    const auto& item = item_;
    EXPECT_TRUE(pumpUntil([&] { return renderer_->taskToFinish() == 8; }));  // seen playing
    EXPECT_EQ(state->trackURI(), uri);
    EXPECT_EQ(renderer_->currentMediaItem(), item);
    ASSERT_TRUE(pumpUntil([&] { return state->trackPosition() >= 1; })) << "position does not advance";
    // Played from our server, fetched by the renderer from its end of the pair.
    EXPECT_TRUE(log.contains("GET /music/silence.wav\\nRequest from: " + peer_->peerAddress() + ":")) << log.text();

    renderer_->addSeekTask(12.0);
    EXPECT_TRUE(pumpUntil([&] { return state->trackPosition() >= 12; }));
    // Seeking to 12 s in a 20 s file. The upper bound shows the file had not simply played to its
    // end.
    EXPECT_LT(state->trackPosition(), 20);

    renderer_->addPauseTask();
    EXPECT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::PausedPlayback; }));
    // Kept so that resumed playback can be shown by the position moving past it.
    const double pausedAt = state->trackPosition();
    renderer_->addPauseTask();  // the toggle plays again
    EXPECT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Playing; }));
    EXPECT_TRUE(pumpUntil([&] { return state->trackPosition() > pausedAt; }));

    renderer_->setVolume(0.3f);
    // The volume change runs as a queued task, so the test waits for the queue to empty before
    // querying the renderer. The answer is formatted to two decimals.
    ASSERT_TRUE(pumpUntil([&] { return idle(); }));
    auto controller = service_->mediaController();
    EXPECT_EQ(ask([&](const auto& t) { controller->RequestGetVolume(deviceData, t); }), "onGetVolumeResult 0.30");
    renderer_->taskManager()->addToggleMuteTask();
    // Waits for both the empty queue and the renderer's own mute flag before asking the device.
    ASSERT_TRUE(pumpUntil([&] { return idle() && renderer_->mute(); }));
    EXPECT_EQ(ask([&](const auto& t) { controller->RequestGetMute(deviceData, t); }), "onGetMuteResult true");

    renderer_->addStopTask();
    // On failure, prints the transport state, the queue length, the front task and taskToFinish.
    EXPECT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Stopped; }))
        << state->transportStateString() << " queue " << renderer_->taskManager()->taskQueue().size() << " "
        << (idle() ? "" : renderer_->taskManager()->taskQueue().front()->description()) << " toFinish "
        << renderer_->taskToFinish();
}

}  // namespace
}  // namespace orv
