/*
 * Produces PNG screenshots of the mirroring tab in six scenes. The parent test starts an Xvfb
 * server and, for each scene name, has renderSceneInChild run the Render test on that display,
 * passing the scene name and output path in two environment variables. The child builds the
 * popover against a fake engine, a fake receiver manager and a real Qt run loop. It drives the
 * engine or the tab into the scene and asserts the visible state, so a wrong state fails instead
 * of being saved. It then pumps events, grabs the X screen and writes the image.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QImage>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <chrono>
#include <filesystem>

#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/ui/MirroringScreenVC.h"
#include "app/ui/MirroringSourcePopup.h"
#include "app/ui/StringTable.h"
#include "fakes/FakeMirroringTabEngine.h"
#include "fakes/MainViewTestSupport.h"
#include "fakes/PeerAvailability.h"
#include "fakes/ScreenshotScenes.h"
#include "fakes/XScreenGrab.h"
#include "fakes/XvfbServer.h"
#include "platform/QtRunLoop.h"

using namespace orv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Both variables must be set or Render skips, so an ordinary test run never renders a scene.
constexpr char kSceneVariable[] = "ORV_TAB_SCREENSHOT_SCENE";
constexpr char kOutputVariable[] = "ORV_TAB_SCREENSHOT_OUT";

// Draws a 32x32 transparent image with an antialiased filled circle inset 2 px (diameter 28), so
// the Gedit entry shows an icon of its own colour.
QImage roundIcon(QColor colour) {
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colour);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(2, 2, 28, 28);
    return icon;
}

// A TV back on the network whose media player has not answered: it cannot play yet.
class NotReadyReceiver final : public OVLRendererDevice {
public:
    OVLRendererKind mrType() const override { return OVLRendererKind::UPnPRenderer; }
    // Answers false at once and returns true, meaning the readiness question is implemented, so
    // the tab reports "not ready" instead of treating readiness as unsupported.
    bool isReadyToPlayURL(const std::optional<std::string>&, BoolCompletion completion) override {
        completion(false);
        return true;
    }
};

}  // namespace

// Runs only as the child that MirroringTabScreenshots starts on its X server: the popover
// on the mirroring tab, its engine in one state, grabbed from the screen.
TEST(MirroringTabScreenshotScene, Render) {
    const char* scene = getenv(kSceneVariable);
    const char* output = getenv(kOutputVariable);
    // GTEST_SKIP returns from the test body, so nothing below runs outside the child.
    if (!scene || !output) GTEST_SKIP() << "runs only as the child of MirroringTabScreenshots";
    fakes::qtTestApplication();
    StringTable::installShared();
    platform::QtRunLoop loop;
    auto facade = std::make_shared<fakes::FakeDevicesAndMedia>();
    auto receivers = fakes::makeTestReceiverManager(facade);
    // Tab 0 is stored as the last used tab, so the popover is expected to open on the mirroring
    // tab that the dynamic_cast below asserts.
    platform::UserDefaults::standard().setInteger(MainViewController::kLastUsedMainWindowTabKey, 0);
    platform::UserDefaults::standard().setBool(MirroringScreenVC::kEnableAudioKey, true);
    auto engine = std::make_shared<fakes::FakeMirroringTabEngine>();
    // The second display has an empty name; the list test shows such a display listed as "Unknown
    // display".
    engine->displays = std::vector<MainViewHooks::DisplaySource>{{11, "DELL U2720Q"}, {12, ""}};
    auto editor = fakes::windowSource(201, "Gedit", "notes.txt");
    editor.icon = roundIcon(QColor(80, 160, 80));
    engine->windows = {fakes::windowSource(202, "Firefox", "Release plan - Mozilla Firefox"), editor};
    // 754 s is 12 min 34 s, the "00:12:34" that the mirroring scene asserts in the status text.
    engine->duration = 754;
    engine->setReceiverManager(receivers);
    auto devicesAndMedia = Orvanelle_DevicesAndMedia::create({{}, {}, {}, &platform::NotificationCenter::defaultCenter(), nullptr, nullptr});
    auto controller = MainViewController::create(loop, *devicesAndMedia,
                                                 {.hooks = engine,
                                                  .center = &platform::NotificationCenter::defaultCenter(),
                                                  .settings = &platform::UserDefaults::standard()});
    // The published Chromecast "Living Room" is the receiver that the mirroring status text names.
    facade->publish({fakes::testReceiver("Living Room", "CAST", OVLRendererKind::Chromecast, "4f1c-9a20-11aa")});
    controller->showPopover();
    // Real-time pumping lets the popover appear and lay out before the tab is looked up.
    fakes::pumpEvents(300ms);
    auto* tab = dynamic_cast<MirroringScreenVC*>(controller->currentTabViewSubviewVC());
    ASSERT_TRUE(tab);
    const std::string name = scene;
    // An unrecognised name, as "idle", only checks that the button offers to start.
    if (name == "mirroring") {
        // Window 201 with display 0 makes the Gedit window the mirrored source.
        engine->windowNumber = 201;
        engine->displayID = 0;
        engine->setState(MirroringEngineState::Mirroring);
        fakes::pumpEvents(100ms);
        ASSERT_EQ(tab->startStopButton()->text(), "Stop Mirroring");
        ASSERT_EQ(controller->appStatusText(), "Mirroring : Living Room (00:12:34)");
    } else if (name == "stopping") {
        engine->setState(MirroringEngineState::Stopping);
        fakes::pumpEvents(100ms);
        ASSERT_TRUE(tab->startStopButton()->isHidden());
        ASSERT_FALSE(tab->progressIndicator()->isHidden());
    } else if (name == "sources") {
        tab->sourcePopup()->showPopup();
    } else if (name == "pin") {
        // The TV's pairing prompt as the tab shows it, with the way out beside "Connect".
        controller->showPinAlertWithMessageText(
            "Enter pairing pin", "Please enter the pairing pin displayed on your TV and click 'Connect'",
            EmbeddedAlert::Style::Informational, {"Connect", "Cancel"}, std::nullopt, [](int) {});
        fakes::pumpEvents(100ms);
        ASSERT_TRUE(controller->pinTextField());
    } else if (name == "notready") {
        // A Start on a TV that cannot play yet: the tab says so and starts nothing.
        auto tv = std::make_shared<NotReadyReceiver>();
        tv->setFriendlyName("[LG] webOS TV UK6300");
        tv->setAlias("LGDLNATV");
        tv->setUuid("lg-1");
        tv->setHost("lg-1.test");
        receivers->setCurrentDevice(tv);
        fakes::pumpEvents(100ms);
        tab->startStopButton()->click();
        fakes::pumpEvents(100ms);
        ASSERT_TRUE(controller->currentAlert());
        ASSERT_EQ(controller->currentAlert()->messageText(), "[LG] webOS TV UK6300 is not ready yet");
        ASSERT_EQ(engine->count("start"), 0);
    } else {
        ASSERT_EQ(tab->startStopButton()->text(), "Start Mirroring");
    }
    // Gives the widgets, including an open source popup, time to paint before the screen is
    // grabbed.
    fakes::pumpEvents(800ms);
    // Grabs the whole screen of the display this child was started on.
    const QImage image = fakes::grabXScreen(getenv("DISPLAY"));
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(QString::fromUtf8(output)));
    controller.reset();
}

// Screenshots saved into the build folder: the tab idle, with its source list open, while
// mirroring a window, while the engine stops, asking for a TV's pairing PIN, and telling that a
// TV cannot play yet.
TEST(MirroringTabScreenshots, TabAsAPersonSeesIt) {
    // A 1024x768 virtual screen; if Xvfb cannot start, the test is reported through
    // ORV_PEER_UNAVAILABLE instead of rendering.
    auto xvfb = fakes::XvfbServer::start(1024, 768);
    if (!xvfb) ORV_PEER_UNAVAILABLE("Xvfb cannot be started");
    const fs::path dir = fakes::screenshotDir();
    // Each scene renders in its own child and is saved as mirroring-tab-<scene>.png in the
    // screenshot folder; SCOPED_TRACE tags any failure with the scene.
    for (const char* scene : {"idle", "sources", "mirroring", "stopping", "pin", "notready"}) {
        SCOPED_TRACE(scene);
        fakes::renderSceneInChild(xvfb->displayName(), "MirroringTabScreenshotScene.Render", kSceneVariable,
                                  kOutputVariable, scene, dir / (std::string("mirroring-tab-") + scene + ".png"));
    }
}
