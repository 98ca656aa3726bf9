/*
 * Tests the popover's side panels driven through the application menu: the about panel's texts and
 * copy action, the diagnostics item without a logger, and the phone-app panels that appear only
 * when a link is stored. A shared fixture removes the stored links before each test and after it,
 * builds the controller, and finds menu items by the start of their text. A separate test checks
 * the QR image the phone-app panels use.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QDate>
#include <QGuiApplication>
#include <QMenu>

#include "app/ui/AboutViewController.h"
#include "app/ui/CrossSellAndroidVC.h"
#include "app/ui/CrossSellIOSVC.h"
#include "app/ui/QRCodeImage.h"
#include "fakes/MainViewTestSupport.h"

using namespace orv;

namespace {

// Runs every test on a controller made after the links were cleared, so each starts with both
// phone-app items hidden.
class SidePanelsTest : public fakes::MainViewTest {
protected:
    void SetUp() override {
        MainViewTest::SetUp();
        clearLinks();
        makeController();
    }
    void TearDown() override {
        // The links live in the standard settings, so they are removed again and do not carry into
        // later tests.
        clearLinks();
        MainViewTest::TearDown();
    }
    static void clearLinks() {
        platform::UserDefaults::standard().removeObjectForKey(CrossSellIOSVC::kLinkKey);
        platform::UserDefaults::standard().removeObjectForKey(CrossSellAndroidVC::kLinkKey);
    }
    // Returns the first action whose text begins with start, or nullptr, so a menu text that
    // changes makes the test fail on the ASSERT, not crash.
    QAction* menuItem(const QString& start) const {
        for (QAction* action : controller->appMenu()->actions())
            if (action->text().startsWith(start)) return action;
        return nullptr;
    }
};

}  // namespace

TEST_F(SidePanelsTest, AboutShowsNameVersionYearAndCopiesOneLine) {
    ASSERT_TRUE(menuItem("About Orvanelle"));
    menuItem("About Orvanelle")->trigger();
    AboutViewController* about = controller->aboutViewController();
    ASSERT_EQ(controller->currentSubview(), about->view());
    EXPECT_EQ(about->appName(), "Orvanelle");
    // Both placeholders take ORV_VERSION, so a version "2.3" reads "Version 2.3 (2.3)".
    EXPECT_EQ(about->appVersion(), QString("Version %1 (%1)").arg(ORV_VERSION));
    EXPECT_TRUE(about->copyright().contains(QString::number(QDate::currentDate().year())));
    EXPECT_EQ(about->copyright().count('\n'), 1);
    about->copyInfo();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString("Orvanelle, Version %1 (%1)").arg(ORV_VERSION));
    about->closeView();
    // Closing the panel returns to the detection help subview, which is what the popover shows
    // with no receivers.
    EXPECT_EQ(controller->currentSubview(), controller->deviceDetectionHelpSubview());
}

// The fixture's controller is built with no logger, so the diagnostics item opens no panel and the
// view stays put.
TEST_F(SidePanelsTest, WithoutALoggerTheDiagnosticsItemLeavesThePopoverAsItIs) {
    ASSERT_TRUE(menuItem("Submit Diagnostic Information"));
    QWidget* before = controller->currentSubview();
    menuItem("Submit Diagnostic Information")->trigger();
    EXPECT_EQ(controller->diagnosticViewController(), nullptr);
    EXPECT_EQ(controller->currentSubview(), before);
}

TEST_F(SidePanelsTest, PhoneAppPanelsAppearOnlyWithAConfiguredLink) {
    struct Case {
        const char* menuStart;
        const char* key;
        std::function<CrossSellVC*()> panel;
        const char* title;
    };
    // Each case pairs a menu item with its settings key, a way to get its panel, and the title
    // that panel must show.
    const Case cases[] = {
        {"Orvanelle for iPhone", CrossSellIOSVC::kLinkKey, [&] { return controller->crossSellIOSVC(); },
         "Download Orvanelle for your iPhone or iPad"},
        {"Orvanelle for Android", CrossSellAndroidVC::kLinkKey, [&] { return controller->crossSellAndroidVC(); },
         "Download Orvanelle for your Android phone or tablet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.menuStart);
        QAction* item = menuItem(c.menuStart);
        ASSERT_TRUE(item);
        // Emitting aboutToShow makes the menu update its items as if it were being opened.
        emit controller->appMenu()->aboutToShow();
        EXPECT_FALSE(item->isVisible());
        QWidget* before = controller->currentSubview();
        item->trigger();
        // A hidden item can still be triggered in code; without a link it must change nothing.
        EXPECT_EQ(controller->currentSubview(), before) << "shown without a link";

        platform::UserDefaults::standard().setString(c.key, "https://apps.example.test/orvanelle");
        emit controller->appMenu()->aboutToShow();
        EXPECT_TRUE(item->isVisible());
        item->trigger();
        CrossSellVC* panel = c.panel();
        ASSERT_EQ(controller->currentSubview(), panel->view());
        EXPECT_EQ(panel->title(), c.title);
        const QImage qr = panel->qrCodeImage();
        ASSERT_FALSE(qr.isNull());
        // The panel's QR image must equal one made from the stored link, so the link is what the
        // code encodes.
        EXPECT_EQ(qr, QRCodeImage::imageForText("https://apps.example.test/orvanelle"));
        panel->closeView();
    }
}

TEST(QRCodeImage, DrawsModulesWithAQuietZoneAndRefusesWhatDoesNotFit) {
    // At this call the top-left 16 pixels of the diagonal are white and pixel 16 is black: white
    // padding first, then the code begins.
    const QImage image = QRCodeImage::imageForText("https://apps.example.test/orvanelle", 4);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), image.height());
    // Quiet zone white; the top-left finder pattern starts black right after it.
    EXPECT_EQ(image.pixel(0, 0), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(15, 15), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(16, 16), qRgb(0, 0, 0));
    EXPECT_TRUE(QRCodeImage::imageForText("").isNull());
    // An empty text and an 8000-character text both give a null image.
    EXPECT_TRUE(QRCodeImage::imageForText(std::string(8000, 'x')).isNull());
}
