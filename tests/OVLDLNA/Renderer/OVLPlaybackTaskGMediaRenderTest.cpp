/*
 * Plays a real MP4 end to end on gmediarender, which the fixture starts in a network namespace;
 * the test is skipped when the renderer cannot start. The single test discovers the renderer,
 * makes it current and waits for its initialisation to drain the task queue. It then encodes a
 * twenty-second clip with ffmpeg, serves it from the rig's HTTP server and plays it through the
 * registry. pumpUntil drives the virtual-time main loop until a condition holds. Pause, resume,
 * seek and stop are each checked against the state the renderer reports.
 */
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
#include "fakes/PlayPathRig.h"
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
        // When start returns null, whyNot holds its reason, which is handed to
        // ORV_PEER_UNAVAILABLE.
        if (!peer_) ORV_PEER_UNAVAILABLE(whyNot);
        rig_ = std::make_unique<fakes::PlayPathRig>(main_, peer_->hostAddress());
        // The lambda keeps a raw pointer to the peer. That is sound only because TearDown resets
        // rig_ before peer_.
        rig_->upnp->peerRunning = [peer = peer_.get()] { return peer->running(); };
        rig_->http.start();
    }
    // The rig goes first, so the control point and HTTP server stop before the peer they point at.
    void TearDown() override {
        rig_.reset();
        peer_.reset();
    }

    bool pumpUntil(const std::function<bool()>& done) { return rig_->pumpUntil(done); }

    std::unique_ptr<fakes::GMediaRenderInNamespace> peer_;
    platform::ManualRunLoop main_;
    std::unique_ptr<fakes::PlayPathRig> rig_;
};

TEST_F(PlaybackTaskWithGMediaRender, ALocalMP4PlaysFromOurServerAndFollowsTheCommands) {
    ASSERT_TRUE(rig_->upnp->discover(peer_->uuid())) << "the renderer did not answer our searches";
    ASSERT_TRUE(rig_->upnp->registry->setCurrentDeviceWithUUID(peer_->uuid(), false));
    auto renderer = rig_->upnp->registry->currentMediaRenderer();
    ASSERT_TRUE(renderer);
    // Commands start only after the renderer has finished initialising and its task queue is
    // empty.
    ASSERT_TRUE(pumpUntil([&] { return !renderer->initializing() && renderer->taskManager()->taskQueue().empty(); }));
    auto state = renderer->state();

    // Twenty seconds of video in an MP4 (Motion JPEG, which the renderer's plugins decode).
    const auto dir = fakes::makeTempDir("play-mp4");
    const auto source = dir / "movie.mp4";
    // Motion JPEG at 160x120 and 10 frames per second keeps the file small. Any nonzero status
    // from the shell fails the test.
    const int status = std::system(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=duration=20:size=160x120:rate=10 "
                                  "-c:v mjpeg -q:v 5 -f mp4 '{}'",
                                  source.string())
                                      .c_str());
    ASSERT_EQ(status, 0);
    const auto file = rig_->http.serve("films/movie.mp4", fakes::readFile(source));
    // value_or gives an empty URI when the server has no URL for the path, which then fails the
    // trackURI check.
    const std::string uri = rig_->http.server->URLForLocalPath(file.string()).value_or("");
    auto item = OVLMediaItem::initWithUri(uri, "Movie", 20);
    item->setMediaType(OVLMediaType::Video);

    fakes::LogCapture log;
    rig_->upnp->registry->play(item, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Playing; }))
        << state->transportStateString();
    EXPECT_EQ(state->trackURI(), uri);
    // The logged SetAVTransportURI line carries DIDL-Lite metadata, and its protocol info names
    // MPEG4_P2_SP_AAC for video/mp4.
    EXPECT_TRUE(log.contains("SetAVTransportURI:" + uri + " metadata:<DIDL-Lite")) << log.text();
    EXPECT_TRUE(log.contains("http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_SP_AAC"));
    ASSERT_TRUE(pumpUntil([&] { return renderer->taskManager()->taskQueue().empty(); }));
    ASSERT_TRUE(pumpUntil([&] { return state->trackPosition() >= 2; })) << "position does not advance";
    // The server's log shows the GET came from the peer's address, so the renderer fetched the
    // file itself.
    EXPECT_TRUE(log.contains("GET /films/movie.mp4\\nRequest from: " + peer_->peerAddress() + ":")) << log.text();

    rig_->upnp->registry->togglePause();
    EXPECT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::PausedPlayback; }));
    // The paused position is kept so that resuming is proven by the position moving past it.
    const double pausedAt = state->trackPosition();
    rig_->upnp->registry->togglePause();
    EXPECT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Playing; }));
    EXPECT_TRUE(pumpUntil([&] { return state->trackPosition() > pausedAt; }));

    rig_->upnp->registry->seek(12.0);
    EXPECT_TRUE(pumpUntil([&] { return state->trackPosition() >= 12; }));
    // After a seek to 12, the position must land between 12 and the clip's length of 20.
    EXPECT_LT(state->trackPosition(), 20);

    rig_->upnp->registry->stop();
    EXPECT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Stopped; }))
        << state->transportStateString();
}

}  // namespace
}  // namespace orv
