/*
 * Renders each side panel of the popover (about, diagnostics and its preview, the two phone-app
 * panels, and the bulletin) on a virtual X server and saves one PNG per panel. The outer test
 * starts Xvfb and runs the Render test once per scene through fakes::renderSceneInChild, passing
 * the scene and output path in two environment variables. Render builds the controller with a
 * notification centre, logger, settings and an HTTPS client, fills the stored links and contact
 * address the panels show, opens the panel for its scene, and grabs the screen. The bulletin scene
 * serves its page from a loopback HTTPS server.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <chrono>
#include <filesystem>

#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "OVLCommon/OVLLogger.h"
#include "app/ui/BulletinVC.h"
#include "app/ui/CrossSellAndroidVC.h"
#include "app/ui/CrossSellIOSVC.h"
#include "app/ui/DiagnosticViewController.h"
#include "app/ui/StringTable.h"
#include "fakes/LoopbackHttpServer.h"
#include "fakes/MainViewTestSupport.h"
#include "fakes/PeerAvailability.h"
#include "fakes/ScreenshotScenes.h"
#include "fakes/XScreenGrab.h"
#include "fakes/XvfbServer.h"
#include "platform/CurlHttpClient.h"
#include "platform/Paths.h"
#include "platform/QtRunLoop.h"

using namespace orv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr char kSceneVariable[] = "ORV_PANEL_SCENE";
constexpr char kOutputVariable[] = "ORV_PANEL_OUT";

// Each name here becomes one child run and one panel-<name>.png.
const char* const kScenes[] = {"about", "diagnostics", "diagnostics-preview", "iphone", "android", "bulletin"};

}  // namespace

// Runs only as the child that SidePanelScreenshots starts on its X server: one panel in the
// popover, grabbed from the screen.
TEST(SidePanelScreenshotScene, Render) {
    const char* scene = getenv(kSceneVariable);
    const char* output = getenv(kOutputVariable);
    // When run without the variables, outside the outer test, it skips instead of drawing.
    if (!scene || !output) GTEST_SKIP() << "runs only as the child of SidePanelScreenshots";
    fakes::qtTestApplication();
    StringTable::installShared();
    platform::QtRunLoop loop;
    auto facade = std::make_shared<fakes::FakeDevicesAndMedia>();
    auto activities = std::make_shared<fakes::RecordingActivities>();
    activities->setReceiverManager(fakes::makeTestReceiverManager(facade));
    // The same test certificate goes to the HTTP client and to the loopback server below, so the
    // client can reach that server over HTTPS.
    const auto cert = fakes::TestCertificate::create();
    MainViewController::Collaborators ui{activities};
    ui.center = &platform::NotificationCenter::defaultCenter();
    ui.logger = &OVLLogger::instance();
    ui.settings = &platform::UserDefaults::standard();
    ui.http = std::make_shared<platform::CurlHttpClient>(platform::CurlHttpClient::Options{cert.certPem});
    auto devicesAndMedia = Orvanelle_DevicesAndMedia::create({{}, {}, {}, &platform::NotificationCenter::defaultCenter(), nullptr, nullptr});
    auto controller = MainViewController::create(loop, *devicesAndMedia, std::move(ui));
    auto& defaults = platform::UserDefaults::standard();
    // With links stored the phone-app panels have an address to show.
    defaults.setString(CrossSellIOSVC::kLinkKey, "https://apps.example.test/orvanelle-ios");
    defaults.setString(CrossSellAndroidVC::kLinkKey, "https://apps.example.test/orvanelle-android");
    defaults.setString(DiagnosticViewController::kUserEmailKey, "alice@example.org");
    controller->showPopover();
    fakes::pumpEvents(300ms);

    // Created for every scene, but only the bulletin scene sets a handler and makes requests to
    // it.
    fakes::LoopbackHttpServer server(cert);
    const std::string name = scene;
    if (name == "about") {
        controller->showAboutPanel();
    } else if (name == "diagnostics" || name == "diagnostics-preview") {
        controller->submitDiagnosticInformation();
        auto* panel = controller->diagnosticViewController();
        // Filled in so the diagnostics screenshot shows a description rather than an empty field.
        panel->userDescriptionTextView()->setPlainText("The picture freezes after about ten seconds.");
        if (name == "diagnostics-preview") {
            // A log line with a pairing key and a hardware address is written before submitting,
            // so the preview screenshot shows how such a line appears in the log being sent.
            OVLLogMessage(nullptr, "Pairing done, client-key=3f9a8b7c6d5e4f stored for 3c:22:fb:12:34:56");
            panel->submitBtn()->click();
            // Submitting leads to the preview, which may take time to appear; the wait is capped
            // at 10 seconds.
            ASSERT_TRUE(fakes::pumpEventsUntil([&] { return panel->isShowingPreview(); }, 10s));
        }
    } else if (name == "iphone") {
        controller->crossSellIOS();
    } else if (name == "android") {
        controller->crossSellAndroid();
    } else if (name == "bulletin") {
        const std::string base = server.baseUrl();
        // The handler answers every request with the same page; base is copied in because the
        // handler may run after this block.
        server.setHandler([base](const auto&) {
            fakes::LoopbackHttpServer::Reply reply;
            // The page mixes a script, an image from this server, and image and link references to
            // a local file with ordinary text, so the screenshot shows how the bulletin view
            // treats each.
            reply.body = "<h2>What's new in Orvanelle</h2><script>document.write('SCRIPT RAN')</script>"
                         "<p>Mirroring now keeps up with 60 frames a second on most TVs.</p>"
                         "<img src=\"" + base + "/tracker.png\" alt=\"tracker\"><img src=\"file:///etc/passwd\">"
                         "<p><a href=\"https://news.example.test/spring\">Read more</a> · "
                         "<a href=\"file:///etc/passwd\">a local file</a></p>";
            return reply;
        });
        auto* bulletin = controller->bulletinVC();
        // The bulletin gets a list of sources with one entry, whose location is the server's
        // /bulletin path.
        bulletin->showBulletin(platform::ValueDictionary{
            {"sources", platform::ValueArray{platform::Value(
                            platform::ValueDictionary{{"location", platform::Value(base + "/bulletin")}})}}});
        ASSERT_TRUE(fakes::pumpEventsUntil([&] { return bulletin->webView()->toPlainText().contains("What's new"); }, 10s));
        // Fetching the page is one request; a second would mean the tracker image was also loaded
        // from the server.
        EXPECT_EQ(server.requests().size(), 1u);
    }
    // Lets the chosen panel finish drawing before the screen is grabbed.
    fakes::pumpEvents(800ms);
    const QImage image = fakes::grabXScreen(getenv("DISPLAY"));
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(QString::fromUtf8(output)));
    // The controller is destroyed while the server is still alive, since the server is declared
    // later in this scope and is destroyed first otherwise only at the end.
    controller.reset();
}

// Screenshots of each side panel in the popover, saved into the build folder.
TEST(SidePanelScreenshots, PanelsAsAPersonSeesThem) {
    auto xvfb = fakes::XvfbServer::start(1024, 768);
    if (!xvfb) ORV_PEER_UNAVAILABLE("Xvfb cannot be started");
    const fs::path dir = fakes::screenshotDir();
    for (const char* scene : kScenes) {
        SCOPED_TRACE(scene);
        fakes::renderSceneInChild(xvfb->displayName(), "SidePanelScreenshotScene.Render", kSceneVariable,
                                  kOutputVariable, scene, dir / (std::string("panel-") + scene + ".png"));
    }
}
