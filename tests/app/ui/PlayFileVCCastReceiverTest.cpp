#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QPushButton>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "OVLCommon/OVLNetworking.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/OCDevice.h"
#include "OVLDLNA/Cast/OCDeviceManagerConnection.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLSDK/OVLMoviePlayerObserver.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/engine/AnalyticsTracker.h"
#include "app/ui/PlayFileVC.h"
#include "app/ui/SDKPlayFileServices.h"
#include "fakes/CastPeerTestSupport.h"
#include "fakes/FacadeRoot.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/QtTestApplication.h"
#include "fakes/TestReceiverManager.h"
#include "fakes/WaitUntil.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The file tab plays an MP4 on the castv2 receiver: served as it is by our HTTP server on
// loopback, handed by the SDK facade to the registry, whose playback task has the Cast
// controller LOAD it; the receiver pulls it, and the tab's stop reaches it on the channel.
// (The facade sends pause and seek to a Cast receiver only after an SDK start has switched
// Cast on; the gmediarender test follows those from the tab to a receiver.)
class PlayFileVCOnCastReceiver : public fakes::CastPeerTest {
protected:
    void TearDown() override {
        tab.reset();
        if (controller) controller->disconnect();
        sdkRoot.reset();
        if (registry) registry->unsetCurrentDevice(false);
        registry.reset();
        mainLoop.runUntilIdle();
        receivers.reset();
        fakes::CastPeerTest::TearDown();
    }

    // Both loops follow real time, never ahead of it: the tab's and the Cast controller's.
    bool pumpUntil(const std::function<bool()>& done) {
        return fakes::followRealTimeUntil(
            [&](std::chrono::milliseconds step) {
                if (step.count() > 0) mainLoop.advance(step);
                mainLoop.runUntilIdle();
                if (step.count() > 0) timers.advance(step);
            },
            done);
    }
    bool peerSaw(const std::string& type, size_t times = 1) {
        return pumpUntil([&] {
            size_t n = 0;
            for (const auto& m : fakes::wireMessages(*peer)) n += m.type() == type;
            return n >= times;
        });
    }
    template <class W>
    W* widget(const char* name) const {
        return tab->view()->findChild<W*>(name);
    }

    platform::ManualRunLoop mainLoop;
    std::shared_ptr<ChromecastController> controller;
    std::shared_ptr<OVLMediaControllerWrapper> registry;
    std::shared_ptr<DMRManager> receivers;
    MediaConverter converter;
    AnalyticsTracker analytics;
    std::unique_ptr<PlayFileVC> tab;
    // The SDK root's settings, the test's own.
    fakes::ScratchSettings sdkSettings_;
    std::unique_ptr<OVLSDKRoot> sdkRoot;
};

TEST_F(PlayFileVCOnCastReceiver, AnMP4IsServedAsItIsPulledByTheReceiverAndStopped) {
    fakes::qtTestApplication();

    fakes::TestServer server;
    server.start();

    controller = makeController(server);
    auto castDevice = peerDevice(controller);
    registry = fakes::installCastPlayPath(controller, castDevice, mainLoop);
    sdkRoot = fakes::makeFacadeRoot(mainLoop, *sdkSettings_, registry, [s = server.server] { return s; }, controller);
    sdkRoot->serviceManager()->start();
    // The root's network facility announces its address once, and the registry reloads at that;
    // the receiver is added again after it.
    ASSERT_TRUE(pumpUntil([&] { return sdkRoot->networking().wifiIPAddress().has_value(); }));
    mainLoop.runUntilIdle();
    registry->addMediaRenderer(castDevice);
    mainLoop.runUntilIdle();

    receivers = fakes::makeTestReceiverManager(std::make_shared<fakes::FakeDevicesAndMedia>());
    receivers->setCurrentDevice(castDevice);
    // As the application's root does: the converter asks this manager about the receiver.
    converter.setReceivers(receivers);

    // Ten seconds of H.264 and AAC in MP4: a Cast receiver takes it as it is.
    const fs::path dir = fakes::makeTempDir("playfile-cast");
    const fs::path mp4 = dir / "Sunday.mp4";
    ASSERT_EQ(std::system(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=duration=10:size=320x180:rate=10 -f lavfi "
                                      "-i sine=duration=10 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac '{}'",
                                      mp4.string())
                              .c_str()),
              0);
    const fs::path wire = dir / "pulled.bin";
    ASSERT_TRUE(peer->commandAndWait({{"cmd", "fetchOnLoad"}, {"path", wire.string()}, {"seconds", 2}},
                                     "fetchOnLoad"));

    fakes::LogCapture log;
    tab = std::make_unique<PlayFileVC>(mainLoop, &platform::NotificationCenter::defaultCenter(), sdkRoot->devicesAndMedia(), *receivers,
                                       std::make_shared<SDKPlayFileServices>(sdkRoot->devicesAndMedia(), converter, analytics));
    tab->setOpenPanel([&] { return std::optional<std::string>(mp4.string()); });
    widget<QPushButton>("openMediaFileButton")->click();
    ASSERT_TRUE(pumpUntil([&] { return tab->isPlayingFile(); })) << log.text();
    EXPECT_EQ(tab->dlnaFilePath(), mp4.string()) << "no copy for a Cast receiver";

    ASSERT_TRUE(peerSaw("LOAD")) << log.text();
    std::optional<fakes::WireMessage> load;
    for (const auto& m : fakes::wireMessages(*peer))
        if (m.type() == "LOAD") load = m;
    ASSERT_TRUE(load);
    const std::string contentId = load->payload["media"]["contentId"];
    EXPECT_EQ(contentId.rfind(fmt::format("http://127.0.0.1:{}/Sunday.mp4", server.port()), 0), 0u) << contentId;
    ASSERT_TRUE(peer->waitForEvent("fetched"));
    for (const auto& e : peer->events()) {
        if (e.value("event", "") != "fetched") continue;
        EXPECT_EQ(e.value("status", 0), 200) << e.dump();
    }
    EXPECT_EQ(fakes::readFile(wire).substr(4, 4), "ftyp") << "the receiver pulled the MP4 itself";

    bool stopped = false;
    tab->stopPlayingFileWithCompletionBlock([&] { stopped = true; });
    EXPECT_TRUE(peerSaw("STOP")) << log.text();
    EXPECT_TRUE(pumpUntil([&] { return stopped; }));
    tab.reset();
    EXPECT_TRUE(fs::exists(mp4)) << "the user's own file is never deleted";
    fs::remove_all(dir);
}

}  // namespace
}  // namespace orv
