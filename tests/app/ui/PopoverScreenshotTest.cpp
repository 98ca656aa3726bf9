/*
 * Renders the popover in fixed scenes on a virtual X server and saves each one as a PNG in the
 * screenshot folder. The outer test starts Xvfb and, for each scene name, runs the Render test
 * through fakes::renderSceneInChild with the scene and output path in two environment variables.
 * Render builds a controller over fake receivers, drives the UI into the named state, checks the
 * status text or tab state, and grabs the whole screen. Afterwards the real executable is started
 * in its own network namespace on the same display so its first window is captured too.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <chrono>
#include <filesystem>
#include <thread>

#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/ui/PlayFileVC.h"
#include "app/ui/StringTable.h"
#include "fakes/FakePlayFileServices.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/MainViewTestSupport.h"
#include "fakes/NetworkNamespace.h"
#include "fakes/PeerAvailability.h"
#include "fakes/ScreenshotScenes.h"
#include "fakes/XScreenGrab.h"
#include "fakes/XvfbServer.h"
#include "platform/Paths.h"
#include "platform/QtRunLoop.h"

using namespace orv;
using namespace std::chrono_literals;
using fakes::testReceiver;
namespace fs = std::filesystem;

namespace {

// Render reads the scene name from this variable and the output PNG path from the next one; both
// are passed with the scene to renderSceneInChild.
constexpr char kSceneVariable[] = "ORV_SCREENSHOT_SCENE";
constexpr char kOutputVariable[] = "ORV_SCREENSHOT_OUT";

}  // namespace

// Runs only as the child that PopoverScreenshots starts on its X server: the popover with
// test receivers as the receiver manager lists them, in one scene, grabbed from the screen.
TEST(PopoverScreenshotScene, Render) {
    const char* scene = getenv(kSceneVariable);
    const char* output = getenv(kOutputVariable);
    // Without both variables this is a plain test run, not a scene child, so nothing is drawn.
    if (!scene || !output) GTEST_SKIP() << "runs only as the child of PopoverScreenshots";
    fakes::qtTestApplication();
    StringTable::installShared();
    platform::QtRunLoop loop;
    auto facade = std::make_shared<fakes::FakeDevicesAndMedia>();
    auto activities = std::make_shared<fakes::RecordingActivities>();
    activities->setReceiverManager(fakes::makeTestReceiverManager(facade));
    auto devicesAndMedia = Orvanelle_DevicesAndMedia::create({{}, {}, {}, &platform::NotificationCenter::defaultCenter(), nullptr, nullptr});
    auto controller = MainViewController::create(loop, *devicesAndMedia,
                                                 {.hooks = activities,
                                                  .center = &platform::NotificationCenter::defaultCenter(),
                                                  .settings = &platform::UserDefaults::standard()});
    // Three receivers are published before the popover opens, so the list and the chooser are
    // populated when the scene is drawn.
    facade->publish({testReceiver("Living Room", "CAST", OVLRendererKind::Chromecast, "4f1c-9a20-11aa"),
                     testReceiver("Bedroom TV", "CASTGoogle", OVLRendererKind::Chromecast, "77d0-3b41-22bb"),
                     testReceiver("Samsung Q7 Kitchen", "SamsungTV", OVLRendererKind::UPnPRenderer, "aa90-c3d2")});
    controller->showPopover();
    // Gives the Qt loop time to lay out and paint the popover before any scene acts on it.
    fakes::pumpEvents(300ms);
    const std::string name = scene;
    if (name == "main") {
        activities->engineChanged(MirroringEngineState::Mirroring, 3725);
        fakes::pumpEvents(100ms);
        // 3725 seconds is 1 hour, 2 minutes and 5 seconds, shown as 01:02:05; the check fails the
        // child before a wrong screenshot is saved.
        ASSERT_EQ(controller->appStatusText(), "Mirroring : Bedroom TV (01:02:05)");
    } else if (name == "receivers") {
        activities->engineChanged(MirroringEngineState::Mirroring, 754);
        fakes::pumpEvents(100ms);
        // 754 seconds is 12 minutes and 34 seconds, hence 00:12:34.
        ASSERT_EQ(controller->appStatusText(), "Mirroring : Bedroom TV (00:12:34)");
        // Opens the receiver chooser so the screenshot shows the list open rather than just the
        // selected receiver.
        controller->devicePopup()->showPopup();
    } else if (name.rfind("file-", 0) == 0) {
        // The file tab with a real still of a generated movie; probe and copy are the fake's.
        const fs::path media = fakes::makeTempDir("screenshot-media");
        const fs::path movie = media / "Holiday in Lisbon.mkv";
        // A 4-second 640x360 test pattern encoded with libx264 gives MediaThumbnail a real file to
        // take a still from.
        fakes::runCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25:d=4 -c:v libx264 "
                          "-preset ultrafast '" + movie.string() + "'");
        auto services = std::make_shared<fakes::FakePlayFileServices>(media);
        services->thumbnailAnswer = MediaThumbnail::makeForFile(movie.string(), 160, 100);
        ASSERT_TRUE(services->thumbnailAnswer);
        // The fake's probe reports a 5400-second video (1:30:00) for this path, whatever ffmpeg
        // wrote.
        services->probes[movie.string()] = fakes::FakePlayFileServices::video(5400);
        // The services are installed while tab 0 is selected, and only then is tab 1 selected, so
        // the file tab comes up with the fake services in place; tab 1 must be a PlayFileVC, as
        // the cast below checks.
        controller->selectTab(0);
        controller->setPlayFileServices(services);
        controller->selectTab(1);
        auto* tab = dynamic_cast<PlayFileVC*>(controller->currentTabViewSubviewVC());
        ASSERT_TRUE(tab);
        // "file-idle" matches none of the inner branches, so it captures the tab as it looks with
        // nothing played.
        if (name == "file-remuxing") {
            // With the gate closed the copy blocks once it reaches it, so the tab is held in its
            // copying state while the screen is grabbed.
            services->remuxGate.close();
            tab->playFileAt(movie.string());
            fakes::pumpEvents(500ms);
            // Confirms the work really is waiting at the gate, not finished or never started.
            ASSERT_TRUE(services->remuxGate.reached());
        } else if (name == "file-playing") {
            tab->playFileAt(movie.string());
            fakes::pumpEvents(500ms);
            ASSERT_TRUE(tab->isPlayingFile());
            auto& published = *devicesAndMedia;
            // These values stand in for what the device side would report: 5400 seconds long, at
            // 754 seconds, transport Playing.
            published.durationObservable().set(5400);
            published.trackPositionObservable().set(754);
            published.transportStateObservable().set(static_cast<int32_t>(OVLDeviceTransportState::Playing));
            fakes::pumpEvents(200ms);
            // Only the prefix is checked, because the rest of the status line depends on the
            // reported times; the full text is printed on failure.
            ASSERT_EQ(controller->appStatusText().toStdString().rfind("Playing file", 0), 0u)
                << controller->appStatusText().toStdString();
        } else if (name == "file-failed") {
            // The Cast receiver refused the file: its session ended before anything played.
            tab->playFileAt(movie.string());
            fakes::pumpEvents(500ms);
            ASSERT_TRUE(tab->isPlayingFile());
            // Reporting Stopped right after the play started is what the tab must treat as the
            // session ending; it then leaves its playing state and the status falls back to idle.
            devicesAndMedia->transportStateObservable().setAlways(
                static_cast<int32_t>(OVLDeviceTransportState::Stopped));
            fakes::pumpEvents(200ms);
            ASSERT_FALSE(tab->isPlayingFile());
            ASSERT_EQ(controller->appStatusText(), "Currently idle");
        }
        // Every file scene, file-idle included, waits here and grabs its own screenshot, then
        // returns before the shared grab below.
        fakes::pumpEvents(300ms);
        const QImage image = fakes::grabXScreen(getenv("DISPLAY"));
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(QString::fromUtf8(output)));
        // Reopened before the controller goes away so that any work still waiting at the gate can
        // go on.
        services->remuxGate.open();
        controller.reset();
        return;
    } else if (name == "alert") {
        // Posts an engine error with code 104 through the default notification centre, the same
        // way the engine reports one to the controller.
        platform::NotificationCenter::defaultCenter().post(
            MainViewController::kMirroringEngineErrorNotification, nullptr,
            platform::ValueDictionary{{MainViewController::kErrorCodeKey, platform::Value(104)}});
    }
    // Longer wait than the other steps so that the alert or the opened chooser has finished
    // drawing before the grab.
    fakes::pumpEvents(800ms);
    if (name == "alert") {
        auto alert = controller->currentAlert();
        ASSERT_TRUE(alert);
        // The alert must be the popover's current subview, or the screenshot would show something
        // else.
        ASSERT_EQ(controller->currentSubview(), alert->view());
    }
    const QImage image = fakes::grabXScreen(getenv("DISPLAY"));
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(QString::fromUtf8(output)));
    controller.reset();
}

// Screenshots saved into the build folder: the real application at start (no receiver:
// the search help), the main area while mirroring, the chooser opened with two receivers and
// another TV, an engine error, and the file tab idle, copying a file, playing it, and after a
// play the receiver refused.
TEST(PopoverScreenshots, PopoverAsAPersonSeesIt) {
    // One 1024x768 display is shared by every scene child and by the real application below.
    auto xvfb = fakes::XvfbServer::start(1024, 768);
    if (!xvfb) ORV_PEER_UNAVAILABLE("Xvfb cannot be started");
    const fs::path dir = fakes::screenshotDir();
    // Each scene runs in its own child, one after another, and is saved as popover-<scene>.png;
    // SCOPED_TRACE names the scene in any failure.
    for (const char* scene :
         {"main", "receivers", "alert", "file-idle", "file-remuxing", "file-playing", "file-failed"}) {
        SCOPED_TRACE(scene);
        fakes::renderSceneInChild(xvfb->displayName(), "PopoverScreenshotScene.Render", kSceneVariable,
                                  kOutputVariable, scene, dir / (std::string("popover-") + scene + ".png"));
    }

    // The real application, in a network of its own so that its searches reach nobody.
    const fs::path binary = platform::Paths::executablePath().parent_path() / "orvanelle";
    // Scene screenshots are already saved at this point; only the application capture is skipped
    // when the executable is missing.
    if (!fs::exists(binary)) GTEST_SKIP() << "no executable at " << binary;
    std::string why;
    // The namespace keeps the application's receiver searches from reaching any real network.
    auto network = fakes::NetworkNamespace::create(&why);
    if (!network) ORV_PEER_UNAVAILABLE("no network namespace for the application: " + why);
    const fs::path home = fs::path(getenv("ORVANELLE_HOME")) / "screenshot-app";
    fs::create_directories(home);
    // After fork the child only enters the namespace, sets its environment and replaces itself
    // with the application; _exit with 126 or 127 ends it without running the test process's own
    // exit handlers if entering or exec fails.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!network->enter()) _exit(126);
        setenv("ORVANELLE_HOME", home.c_str(), 1);
        setenv("DISPLAY", xvfb->displayName().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // No tray on a bare X server: the popover shows as a window at start.
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Polls every 50 ms, for at most 30 seconds, until the display has a mapped top-level window,
    // meaning the popover opened.
    while (std::chrono::steady_clock::now() < end && fakes::mappedTopLevelWindows(xvfb->displayName(), 200) == 0)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(fakes::mappedTopLevelWindows(xvfb->displayName(), 200), 1);
    std::this_thread::sleep_for(1500ms);  // painted, and the launch-window second has passed
    const QImage image = fakes::grabXScreen(xvfb->displayName());
    const fs::path out = dir / "popover-app-idle.png";
    EXPECT_TRUE(image.save(QString::fromStdString(out.string())));
    EXPECT_TRUE(fakes::showsSomething(image));
    // SIGTERM ends the application; waitForExit reaps it within kPatience so no child is left
    // behind.
    kill(pid, SIGTERM);
    int status = 0;
    EXPECT_TRUE(fakes::waitForExit(pid, &status, fakes::kPatience));
}
