#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <cstdlib>
#include <functional>
#include <thread>

#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererDevice.h"
#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/UPnPRendererRegistry.h"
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
        if (!peer_) ORV_PEER_UNAVAILABLE(whyNot);
        platform::RunLoop::setMain(&main_);
        OVLRendererCapabilitiesManager::defaultManager().setDevicesListFromData(OVLEmbeddedCapabilitiesData());

        http_ = std::make_unique<fakes::TestServer>();
        http_->config.listenAddress = peer_->hostAddress();
        http_->config.wifiIPAddress = [address = peer_->hostAddress()] { return std::optional<std::string>(address); };
        http_->start();

        OVLPlaybackTask::Services tasks;
        tasks.httpServerURL = [this] { return http_->server->serverURL(); };
        tasks.liveStreamToken = [this] { return http_->server->liveStreamToken(); };
        OVLPlaybackTask::setServices(std::move(tasks));
        OVLPlaybackTask::installAsPlaybackTaskFactory();

        upnp_ = std::make_unique<fakes::UPnPRendererRegistry>(main_, peer_->hostAddress());
    }
    void TearDown() override {
        upnp_.reset();
        if (http_) std::filesystem::remove_all(http_->root);
        http_.reset();
        main_.runUntilIdle();
        OVLTaskManager::setPlaybackTaskFactory(nullptr);
        OVLPlaybackTask::setServices({});
        OVLRendererCapabilitiesManager::resetForTesting();
        platform::RunLoop::setMain(nullptr);
        peer_.reset();
    }

    bool pumpUntil(const std::function<bool()>& done) { return upnp_->pumpUntil(done); }

    std::unique_ptr<fakes::GMediaRenderInNamespace> peer_;
    platform::ManualRunLoop main_;
    std::unique_ptr<fakes::TestServer> http_;
    std::unique_ptr<fakes::UPnPRendererRegistry> upnp_;
};

TEST_F(PlaybackTaskWithGMediaRender, ALocalMP4PlaysFromOurServerAndFollowsTheCommands) {
    ASSERT_TRUE(upnp_->discover(peer_->uuid())) << "the renderer did not answer our searches";
    ASSERT_TRUE(upnp_->registry->setCurrentDeviceWithUUID(peer_->uuid(), false));
    auto renderer = upnp_->registry->currentMediaRenderer();
    ASSERT_TRUE(renderer);
    ASSERT_TRUE(pumpUntil([&] { return !renderer->initializing() && renderer->taskManager()->taskQueue().empty(); }));
    auto state = renderer->state();

    // Twenty seconds of video in an MP4 (Motion JPEG, which the renderer's plugins decode).
    const auto dir = fakes::makeTempDir("play-mp4");
    const auto source = dir / "movie.mp4";
    const int status = std::system(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=duration=20:size=160x120:rate=10 "
                                  "-c:v mjpeg -q:v 5 -f mp4 '{}'",
                                  source.string())
                                      .c_str());
    ASSERT_EQ(status, 0);
    const auto file = http_->serve("films/movie.mp4", fakes::readFile(source));
    const std::string uri = http_->server->URLForLocalPath(file.string()).value_or("");
    auto item = OVLMediaItem::initWithUri(uri, "Movie", 20);
    item->setMediaType(OVLMediaType::Video);

    fakes::LogCapture log;
    upnp_->registry->play(item, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Playing; }))
        << state->transportStateString();
    EXPECT_EQ(state->trackURI(), uri);
    EXPECT_TRUE(log.contains("SetAVTransportURI:" + uri + " metadata:<DIDL-Lite")) << log.text();
    EXPECT_TRUE(log.contains("http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_SP_AAC"));
    ASSERT_TRUE(pumpUntil([&] { return renderer->taskManager()->taskQueue().empty(); }));
    ASSERT_TRUE(pumpUntil([&] { return state->trackPosition() >= 2; })) << "position does not advance";
    EXPECT_TRUE(log.contains("GET /films/movie.mp4\nRequest from: " + peer_->peerAddress() + ":")) << log.text();

    upnp_->registry->togglePause();
    EXPECT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::PausedPlayback; }));
    const double pausedAt = state->trackPosition();
    upnp_->registry->togglePause();
    EXPECT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Playing; }));
    EXPECT_TRUE(pumpUntil([&] { return state->trackPosition() > pausedAt; }));

    upnp_->registry->seek(12.0);
    EXPECT_TRUE(pumpUntil([&] { return state->trackPosition() >= 12; }));
    EXPECT_LT(state->trackPosition(), 20);

    upnp_->registry->stop();
    EXPECT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Stopped; }))
        << state->transportStateString();
}

}  // namespace
}  // namespace orv
