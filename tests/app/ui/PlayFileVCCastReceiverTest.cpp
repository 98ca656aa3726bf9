#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <boost/asio/ip/tcp.hpp>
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
#include "app/ui/MainViewController.h"
#include "app/ui/PlayFileVC.h"
#include "app/ui/SDKPlayFileServices.h"
#include "fakes/CastPeerTestSupport.h"
#include "fakes/FacadeRoot.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/MainViewTestSupport.h"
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

    // The controller, the registry holding the peer as the current receiver, and the facade's
    // root serving `server`'s files, as the application's SDK root hands them out.
    void startPlayPath(fakes::TestServer& server) {
        controller = makeController(server);
        castDevice = peerDevice(controller);
        castDevice->setFriendlyName(std::string("Peer"));  // as discovery names the record
        registry = fakes::installCastPlayPath(controller, castDevice, mainLoop);
        sdkRoot = fakes::makeFacadeRoot(
            mainLoop, *sdkSettings_, registry, [s = server.server] { return s; }, controller);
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
    }

    // Ten seconds of H.264 and AAC in MP4: a Cast receiver takes it as it is.
    static fs::path makeMP4(const fs::path& dir) {
        const fs::path mp4 = dir / "Sunday.mp4";
        const int status =
            std::system(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=duration=10:size=320x180:rate=10 "
                                    "-f lavfi -i sine=duration=10 -c:v libx264 -preset ultrafast "
                                    "-pix_fmt yuv420p -c:a aac '{}'",
                                    mp4.string())
                            .c_str());
        return status == 0 ? mp4 : fs::path();
    }

    platform::ManualRunLoop mainLoop;
    std::shared_ptr<ChromecastController> controller;
    std::shared_ptr<ChromecastDevice> castDevice;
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
    startPlayPath(server);
    if (HasFatalFailure()) return;

    const fs::path dir = fakes::makeTempDir("playfile-cast");
    const fs::path mp4 = makeMP4(dir);
    ASSERT_FALSE(mp4.empty());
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

// The receiver refuses the file in each way a Cast receiver can, chosen from the popover's file
// tab: the play is shown as playing only until it ends without having played (at the
// controller's watchdog, on the test's clock, or at once when the channel closes), then the
// tab says so, Stop goes, and the status line and the tray image are idle. The next play of
// the same file on a receiver that takes it plays.
struct CastRefusal {
    const char* what;
    nlohmann::json set;     // the peer's answers while it refuses
    const char* seenFirst;  // what reaches the peer before it refuses
    bool closeAfterLaunch;  // the peer ends the channel at the LAUNCH
    bool refusedPort;       // nothing listens where the receiver is announced
};

TEST_F(PlayFileVCOnCastReceiver, AFileTheReceiverRefusesEndsIdleWithTheFailureAndTheNextPlayPlays) {
    fakes::qtTestApplication();
    fakes::TestServer server;
    server.start();
    startPlayPath(server);
    if (HasFatalFailure()) return;
    const fs::path dir = fakes::makeTempDir("playfile-cast-refused");
    const fs::path mp4 = makeMP4(dir);
    ASSERT_FALSE(mp4.empty());

    // A receiver announced where nothing listens any more.
    uint16_t closedPort = 0;
    {
        platform::AsioRunLoop probe{"port"};
        boost::asio::ip::tcp::acceptor acceptor(probe.ioContext(),
                                                {boost::asio::ip::make_address("127.0.0.1"), 0});
        closedPort = acceptor.local_endpoint().port();
    }
    auto refusing = std::make_shared<OCDevice>("127.0.0.1", closedPort);
    refusing->setFriendlyName("Peer");
    auto refusingDevice = ChromecastDevice::initWithDevice(refusing, controller, {nullptr, 8008, &timers});
    refusingDevice->setAlias(std::string("CAST"));
    refusingDevice->setUuid(std::string("cast-refusing"));
    refusingDevice->setFriendlyName(std::string("Peer"));
    registry->addMediaRenderer(refusingDevice);
    mainLoop.runUntilIdle();

    auto activities = std::make_shared<fakes::RecordingActivities>();
    activities->setReceiverManager(receivers);
    auto popover = std::make_shared<MainViewController>(
        mainLoop, sdkRoot->devicesAndMedia(),
        MainViewController::Collaborators{.hooks = activities,
                                          .center = &platform::NotificationCenter::defaultCenter(),
                                          .settings = sdkSettings_.get()});
    popover->viewDidLoad();
    popover->selectTab(0);
    popover->setPlayFileServices(
        std::make_shared<SDKPlayFileServices>(sdkRoot->devicesAndMedia(), converter, analytics));
    popover->selectTab(1);
    auto* shown = dynamic_cast<PlayFileVC*>(popover->currentTabViewSubviewVC());
    ASSERT_TRUE(shown);
    auto* stop = shown->view()->findChild<QPushButton*>("stopButton");
    auto* label = shown->view()->findChild<QLabel*>("mediaPlaybackStatusLabel");
    auto idle = [&] {
        return popover->appStatusText() == "Currently idle" &&
               popover->statusItemImage() == MainViewController::kStatusItemImage;
    };
    auto wireCount = [&](const std::string& type) {
        size_t n = 0;
        for (const auto& m : fakes::wireMessages(*peer)) n += m.type() == type;
        return n;
    };

    const CastRefusal refusals[] = {
        {"LAUNCH answered LAUNCH_ERROR", {{"launchError", "NOT_FOUND"}}, "LAUNCH", false, false},
        {"LOAD answered LOAD_FAILED", {{"loadFailed", true}}, "LOAD", false, false},
        {"the channel closed right after LAUNCH", nlohmann::json::object(), "LAUNCH", true, false},
        {"TCP refused where the receiver is announced", nlohmann::json::object(), nullptr, false, true},
    };
    fakes::LogCapture log;
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        // Each refusal meets a fresh channel, as a first play does.
        controller->disconnect();
        ASSERT_TRUE(pumpUntil([&] { return idle(); })) << popover->appStatusText().toStdString();
        nlohmann::json set = r.set;
        set["cmd"] = "set";
        ASSERT_TRUE(peer->commandAndWait(set, "set"));
        receivers->setCurrentDevice(r.refusedPort
                                        ? std::static_pointer_cast<OVLRendererDevice>(refusingDevice)
                                        : std::static_pointer_cast<OVLRendererDevice>(castDevice));
        const size_t before = r.seenFirst ? wireCount(r.seenFirst) : 0;

        shown->playFileAt(mp4.string());
        ASSERT_TRUE(pumpUntil([&] { return shown->isPlayingFile(); })) << log.text();
        EXPECT_EQ(popover->appStatusText(), "Playing file at Peer (00:00:00)");
        EXPECT_EQ(popover->statusItemImage(), MainViewController::kStatusItemImageActive);
        if (r.seenFirst) {
            ASSERT_TRUE(pumpUntil([&] { return wireCount(r.seenFirst) > before; })) << log.text();
        }
        if (r.closeAfterLaunch) {
            ASSERT_TRUE(peer->commandAndWait({{"cmd", "close"}}, "closed"));
        }
        // The controller gives the receiver its time, then stops.
        timers.advance(ChromecastController::kWatchdogDelay);
        ASSERT_TRUE(pumpUntil([&] { return !shown->isPlayingFile(); })) << log.text();
        EXPECT_TRUE(pumpUntil([&] { return idle(); })) << popover->appStatusText().toStdString();
        EXPECT_EQ(label->text(), "Sorry, cannot play the file");
        EXPECT_FALSE(label->isHidden());
        EXPECT_TRUE(stop->isHidden());

        // The receiver takes files again: the same file plays, and the user's stop ends it.
        ASSERT_TRUE(
            peer->commandAndWait({{"cmd", "set"}, {"launchError", nullptr}, {"loadFailed", false}}, "set"));
        receivers->setCurrentDevice(castDevice);
        const size_t loads = wireCount("LOAD");
        shown->playFileAt(mp4.string());
        ASSERT_TRUE(pumpUntil([&] { return wireCount("LOAD") > loads; })) << log.text();
        ASSERT_TRUE(pumpUntil([&] {
            return !stop->isHidden() && label->isHidden() && shown->isPlayingFile();
        })) << log.text();
        EXPECT_TRUE(pumpUntil([&] {
            return sdkRoot->devicesAndMedia().transportState() == int32_t(OVLDeviceTransportState::Playing);
        }));
        EXPECT_TRUE(pumpUntil([&] { return popover->appStatusText().startsWith("Playing file at Peer"); }))
            << popover->appStatusText().toStdString();
        EXPECT_EQ(popover->statusItemImage(), MainViewController::kStatusItemImageActive);
        bool stopped = false;
        shown->stopPlayingFileWithCompletionBlock([&] { stopped = true; });
        EXPECT_TRUE(pumpUntil([&] { return stopped && idle(); })) << log.text();
    }
    popover.reset();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace orv
