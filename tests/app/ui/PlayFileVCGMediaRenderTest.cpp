#include <gtest/gtest.h>

#include <fmt/format.h>

#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLSDK/OVLMoviePlayerObserver.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/engine/AnalyticsTracker.h"
#include "app/ui/PlayFileVC.h"
#include "app/ui/SDKPlayFileServices.h"
#include "fakes/FacadeRoot.h"
#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/QtTestApplication.h"
#include "fakes/TestReceiverManager.h"
#include "fakes/PlayPathRig.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The file tab, driven as a person would, plays an MKV on gmediarender in a network namespace:
// the application's converter copies it into MP4 in the media folder, the SDK facade hands it
// to the registry, the playback task tells the renderer, and the renderer fetches the copy from
// our HTTP server on the host end of its veth pair. Pause, seek and stop go the same way.
class PlayFileVCWithGMediaRender : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::qtTestApplication();
        std::string whyNot;
        peer_ = fakes::GMediaRenderInNamespace::start(whyNot);
        if (!peer_) ORV_PEER_UNAVAILABLE(whyNot);

        rig_ = std::make_unique<fakes::PlayPathRig>(main_, peer_->hostAddress());
        rig_->upnp->peerRunning = [peer = peer_.get()] { return peer->running(); };
        rig_->http.start();
        sdkRoot_ = fakes::makeFacadeRoot(main_, *sdkSettings_, rig_->upnp->registry, [s = rig_->http.server] { return s; });
        sdkRoot_->serviceManager()->start();
        receivers_ = fakes::makeTestReceiverManager(std::make_shared<fakes::FakeDevicesAndMedia>());
    }
    void TearDown() override {
        tab_.reset();
        receivers_.reset();
        sdkRoot_.reset();
        rig_.reset();
        peer_.reset();
    }

    // The main loop follows real time in small steps while the renderer and the copy work.
    bool pumpUntil(const std::function<bool()>& done) { return rig_->pumpUntil(done); }

    template <class W>
    W* widget(const char* name) const {
        return tab_->view()->findChild<W*>(name);
    }

    std::unique_ptr<fakes::GMediaRenderInNamespace> peer_;
    platform::ManualRunLoop main_;
    std::unique_ptr<fakes::PlayPathRig> rig_;
    // The SDK root's settings, the test's own.
    fakes::ScratchSettings sdkSettings_;
    std::unique_ptr<OVLSDKRoot> sdkRoot_;
    std::shared_ptr<DMRManager> receivers_;
    MediaConverter converter_;
    AnalyticsTracker analytics_;
    std::unique_ptr<PlayFileVC> tab_;
};

TEST_F(PlayFileVCWithGMediaRender, AnMKVIsCopiedToMP4AndPlaysPausesSeeksAndStops) {
    auto device = rig_->upnp->discover(peer_->uuid());
    ASSERT_TRUE(device) << "the renderer did not answer our searches";
    // Discovery alone names no receiver kind here; as a Sony TV it is not served MKV as it is.
    if (!device->alias()) device->setAlias("SonyTV");
    receivers_->setCurrentDevice(device);
    // As the application's root does: the converter asks this manager about the receiver.
    converter_.setReceivers(receivers_);

    // Twenty seconds of H.264 and AAC in Matroska: this renderer is not served MKV as it is.
    const fs::path dir = fakes::makeTempDir("playfile-e2e");
    const fs::path mkv = dir / "Harbour at night.mkv";
    const int status = std::system(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=duration=20:size=320x240:rate=10 "
                                               "-f lavfi -i sine=frequency=440:duration=20 -c:v libx264 -preset "
                                               "ultrafast -pix_fmt yuv420p -c:a aac '{}'",
                                               mkv.string())
                                       .c_str());
    ASSERT_EQ(status, 0);

    fakes::LogCapture log;
    tab_ = std::make_unique<PlayFileVC>(main_, &platform::NotificationCenter::defaultCenter(), sdkRoot_->devicesAndMedia(), *receivers_,
                                        std::make_shared<SDKPlayFileServices>(sdkRoot_->devicesAndMedia(), converter_, analytics_));
    tab_->setOpenPanel([&] { return std::optional<std::string>(mkv.string()); });
    widget<QPushButton>("openMediaFileButton")->click();

    ASSERT_TRUE(pumpUntil([&] { return tab_->isPlayingFile(); })) << log.text();
    const auto copy = tab_->dlnaFilePath();
    ASSERT_TRUE(copy);
    EXPECT_EQ(fs::path(*copy).extension(), ".mp4");
    EXPECT_NE(fs::path(*copy).parent_path(), dir) << "a copy, not the file itself";
    auto& published = sdkRoot_->devicesAndMedia();
    const auto playing = static_cast<int32_t>(OVLDeviceTransportState::Playing);
    ASSERT_TRUE(pumpUntil([&] { return published.transportState() == playing; })) << log.text();
    ASSERT_TRUE(pumpUntil([&] { return published.trackPosition() >= 2; })) << "position does not advance";
    const std::string name = fs::path(*copy).filename().string();
    EXPECT_TRUE(log.contains("GET /" + name + "\\nRequest from: " + peer_->peerAddress() + ":")) << log.text();
    EXPECT_TRUE(widget<QSlider>("trackPositionSlider")->isEnabled());

    widget<QToolButton>("playPauseMediaFileButton")->click();
    const auto paused = static_cast<int32_t>(OVLDeviceTransportState::Paused);
    EXPECT_TRUE(pumpUntil([&] { return published.transportState() == paused; }));
    widget<QToolButton>("playPauseMediaFileButton")->click();
    EXPECT_TRUE(pumpUntil([&] { return published.transportState() == playing; }));

    // One seek, a second after the slider settles at 60 % of the twenty seconds.
    auto* slider = widget<QSlider>("trackPositionSlider");
    slider->setValue(40);
    slider->setValue(60);
    EXPECT_TRUE(pumpUntil([&] { return published.trackPosition() >= 12; })) << published.trackPosition();
    EXPECT_LT(published.trackPosition(), 20);
    EXPECT_EQ(log.count("User seeks file to"), 1u);

    bool stopped = false;
    auto renderer = rig_->upnp->registry->currentMediaRenderer();
    ASSERT_TRUE(renderer);
    tab_->stopPlayingFileWithCompletionBlock([&] { stopped = true; });
    EXPECT_FALSE(tab_->isPlayingFile());
    EXPECT_TRUE(pumpUntil([&] { return renderer->state()->transportState() == OVLRendererTransportState::Stopped; }));
    // The renderer's own STOPPED ends the tab's wait, not the tab's time-out.
    EXPECT_TRUE(pumpUntil([&] { return stopped; }));
    EXPECT_EQ(published.transportState(), 3);
    EXPECT_FALSE(log.contains("did not report the stop"));
    tab_.reset();
    EXPECT_FALSE(fs::exists(*copy));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace orv
