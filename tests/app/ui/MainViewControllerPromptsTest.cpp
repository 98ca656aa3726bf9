/*
 * Checks the alerts MainViewController raises without being asked: advice for engine errors,
 * installation instructions, TV connection and pairing prompts, and a missing streaming server.
 * Notifications are posted through the default center, and the fake main loop is then drained,
 * because the controller reacts there rather than inside the post. The result is read back through
 * shownAlert(), and buttons are pushed with press(). Timed prompts are driven by advancing the
 * loop's clock, so their delays are asserted to the millisecond. Teardown removes the URLs that
 * alerts read from user defaults, so that cases stay independent.
 */
#include <gtest/gtest.h>

#include "OVLSDK/OVLSDKRoot.h"
#include "platform/CurlHttpClient.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "fakes/MainViewTestSupport.h"
#include "fakes/ScratchSettings.h"

using namespace orv;
using namespace std::chrono_literals;
using fakes::testReceiver;
using platform::NotificationCenter;
using platform::UserDefaults;
using platform::Value;
using platform::ValueDictionary;
using Device = MainViewController::Device;
using Style = EmbeddedAlert::Style;

namespace {

// Fixture with a ready controller and helpers that post the notifications the engine and renderer
// would send.
class MainViewControllerPrompts : public fakes::MainViewTest {
protected:
    void SetUp() override {
        fakes::MainViewTest::SetUp();
        makeController();
    }
    void TearDown() override {
        // The FAQ and tutorial URLs change the text and buttons of several alerts, so they are
        // cleared after every test.
        for (const char* key : {MainViewController::kFAQPageURLKey, MainViewController::kScreenCaptureTutorialURLKey})
            UserDefaults::standard().removeObjectForKey(key);
        fakes::MainViewTest::TearDown();
    }
    // Posts an engine error with its code under kErrorCodeKey and drains the loop, because the
    // controller handles the error later on the loop.
    void postEngineError(int code) {
        NotificationCenter::defaultCenter().post(MainViewController::kMirroringEngineErrorNotification, nullptr,
                                                 ValueDictionary{{MainViewController::kErrorCodeKey, Value(code)}});
        loop.runUntilIdle();
    }
    // Posts a renderer's refusal with both the code and the TV's friendly name, then drains the
    // loop for the same reason.
    void postUnauthorized(int code, const char* name) {
        NotificationCenter::defaultCenter().post(
            MainViewController::kRendererUnauthorizedDeviceNotification, nullptr,
            ValueDictionary{{MainViewController::kErrorCodeKey, Value(code)},
                            {MainViewController::kDeviceFriendlyNameKey, Value(name)}});
        loop.runUntilIdle();
    }
    // The Samsung TV asking on its own screen, current and in the chooser's lists.
    Device currentSamsung(const char* productCap) {
        // The last argument is the product capability string, from which the model year is read
        // for delays and menu paths.
        auto tv = testReceiver("Samsung Q7", "SamsungTV", OVLRendererKind::UPnPRenderer, "uuid-samsung", "192.0.2.20",
                               std::string(productCap));
        receivers->setCurrentDevice(tv);
        // Draining lets the controller take in the new current receiver before the test changes
        // the transport state.
        loop.runUntilIdle();
        return tv;
    }
};

}  // namespace

// Table test of the alert text, style and buttons for codes 101 to 104 and 106.
TEST_F(MainViewControllerPrompts, EngineErrorsShowTheirAdvice) {
    // With a FAQ URL set, it is appended to the informative text of codes 101, 102 and 104 only,
    // which the check inside the loop spells out.
    UserDefaults::standard().setString(MainViewController::kFAQPageURLKey, "https://example.org/faq");
    struct Case {
        int code;
        bool receiver;
        const char* message;
        const char* informativeStart;
        Style style;
        QStringList buttons;
    };
    // Without a current receiver the message names "<no device>". Code 106 is informational and
    // offers a single button here because no tutorial URL is set.
    const Case cases[] = {
        {101, false, "Failed playback at <no device>.", "Please try again.", Style::Critical, {"OK"}},
        {102, true, "Failed playback at Kitchen.", "Please try again.", Style::Critical, {"OK"}},
        {103, true, "Failed playback at Kitchen.", "It looks like the TV cannot reach", Style::Critical, {"OK"}},
        {104, true, "Failed playback at Kitchen.", "The connection between your Mac", Style::Critical, {"OK"}},
        {106, true, "Allow Orvanelle to share your screen to TV", "Please open System Preferences", Style::Informational,
         {"Open System Preferences"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        receivers->setCurrentDevice(
            c.receiver ? testReceiver("Kitchen", "CAST", OVLRendererKind::Chromecast, "u-k") : nullptr);
        postEngineError(c.code);
        auto alert = shownAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->messageText(), c.message);
        // The streamed full text shows what was actually shown when only its start is compared.
        EXPECT_TRUE(alert->informativeText().startsWith(c.informativeStart)) << alert->informativeText().toStdString();
        EXPECT_EQ(alert->style(), c.style);
        EXPECT_EQ(buttonTitles(alert), c.buttons);
        const bool withFAQ = c.code == 101 || c.code == 102 || c.code == 104;
        EXPECT_EQ(alert->informativeText().endsWith("https://example.org/faq"), withFAQ);
    }
    // None of these alerts opens a URL unless a button is pressed.
    EXPECT_TRUE(openedURLs.empty());
}

// Once a tutorial URL is configured, code 106 gains a second button, and either button closes the
// popover and leaves the help in the slot.
TEST_F(MainViewControllerPrompts, ScreenCaptureAdviceOffersTheConfiguredTutorialAndClosesThePopover) {
    UserDefaults::standard().setString(MainViewController::kScreenCaptureTutorialURLKey, "https://example.org/video");
    for (int button : {0, 1}) {
        SCOPED_TRACE(button);
        postEngineError(106);
        ASSERT_TRUE(shownAlert());
        EXPECT_EQ(buttonTitles(shownAlert()), (QStringList{"Open System Preferences", "Watch Tutorial"}));
        press(button);
        EXPECT_FALSE(controller->isPopoverShown());
        EXPECT_EQ(controller->currentSubview(), controller->deviceDetectionHelpSubview());
    }
    // After both presses only one URL is recorded, the tutorial's from button 1.
    EXPECT_EQ(openedURLs, std::vector<QUrl>{QUrl("https://example.org/video")});
}

// Code 105 matters only while a file plays: then the file is stopped and the error goes to the
// activities' own report, with no alert.
TEST_F(MainViewControllerPrompts, FilePlaybackFailureStopsTheFileWithoutAlert) {
    postEngineError(105);  // while mirroring: nothing
    EXPECT_TRUE(activities->calls.empty());
    activities->playingFile = true;
    postEngineError(105);
    EXPECT_EQ(activities->calls, std::vector<std::string>{"stopFile"});
    EXPECT_EQ(activities->reportedErrors, std::vector<std::string>{"Sorry, cannot play the file"});
    EXPECT_EQ(shownAlert(), nullptr);
}

// The receiver's alias chooses the instruction text, and for most aliases the installation page is
// also requested on the TV.
TEST_F(MainViewControllerPrompts, InstallationInstructionsByReceiverKind) {
    struct Case {
        const char* alias;
        const char* productCap;
        const char* message;
        const char* informativeStart;
        bool installationRequested;
    };
    // The last case differs only in having a model-year capability: the same alias family then
    // gets manual steps and no page request.
    const Case cases[] = {
        {"SamsungTVNative", "", "Please install our player app \"Orvanelle\" on your TV.",
         "The installation page should be shown now", true},
        {"ROKU", "", "Please add the channel \"Velquist for Roku\" on your Roku device.",
         "The installation page should be shown now", true},
        {"FireTV", "", "Install the Orvanelle Receiver App on your FireTV device", "1. On your Fire TV device", true},
        {"SamsungTV", "Y2018", "Please install our player app \"Orvanelle\" on your TV.",
         "1. On your Samsung TV's Apps Store", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        // Every case uses the same renderer kind, so only the alias and capability decide the
        // outcome.
        auto tv = testReceiver("TV", c.alias, OVLRendererKind::Roku, "u-tv", "192.0.2.30", std::string(c.productCap));
        receivers->setCurrentDevice(tv);
        controller->showNativePlayerInstallationInstructionsForDevice(tv);
        loop.runUntilIdle();
        auto alert = shownAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->messageText(), c.message);
        EXPECT_TRUE(alert->informativeText().startsWith(c.informativeStart));
        EXPECT_EQ(buttonTitles(alert), QStringList{"Continue"});
        // installationPageRequests counts the calls made on the fake receiver.
        EXPECT_EQ(std::static_pointer_cast<fakes::TestReceiver>(tv)->installationPageRequests,
                  c.installationRequested ? 1 : 0);
        // Dismissing the alert leaves the slot empty for the next case's shownAlert() check.
        press(0);
    }
    // Without a current receiver (the TV went away) nothing is shown or asked.
    receivers->setCurrentDevice(nullptr);
    // Instructions are asked for a device that is not current, and nothing happens.
    auto gone = testReceiver("TV", "ROKU", OVLRendererKind::Roku, "u-tv");
    controller->showNativePlayerInstallationInstructionsForDevice(gone);
    loop.runUntilIdle();
    EXPECT_EQ(shownAlert(), nullptr);
    EXPECT_EQ(std::static_pointer_cast<fakes::TestReceiver>(gone)->installationPageRequests, 0);
}

// The permission alert is shown at most once per controller, and its menu path follows the
// capability given to setSamsungConnectProductCap.
TEST_F(MainViewControllerPrompts, RefusedConnectionIsExplainedOnceWithTheSettingsPathOfTheModelYear) {
    receivers->setCurrentDevice(testReceiver("Kitchen", "CAST", OVLRendererKind::Chromecast, "u-k"));
    loop.runUntilIdle();
    // "SAMSUNG Y2016 TIZEN" has its year embedded in the middle of the string, and that year
    // selects the path shown in the alert text.
    controller->setSamsungConnectProductCap("SAMSUNG Y2016 TIZEN");
    postUnauthorized(705, "Samsung Q7");  // a locked transport is not answered here
    EXPECT_EQ(shownAlert(), nullptr);
    // Code 401 raises the alert and triggers one reload of the receiver search.
    postUnauthorized(401, "Samsung Q7");
    auto alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->messageText(), "Please give the permission on your TV!");
    EXPECT_TRUE(alert->informativeText().contains(
        "‘Settings > Network > Expert Settings > Mobile Device Manager > Mobile Device List’"));
    EXPECT_EQ(activities->reloads, 1);
    press(0);
    // A second 401 after dismissal shows nothing and does not reload again.
    postUnauthorized(401, "Samsung Q7");
    EXPECT_EQ(shownAlert(), nullptr);
    EXPECT_EQ(activities->reloads, 1);
}

// The year inside the capability string picks the menu path, and an empty string gives an empty
// path.
TEST_F(MainViewControllerPrompts, SamsungMenuPathByYear) {
    struct Case {
        const char* productCap;
        const char* path;
    };
    const Case cases[] = {
        {"", ""},
        {"Y2012", "Network > AllShare Settings > Content Sharing"},
        {"Y2013,TIZEN", "Network > AllShare Settings > Content Sharing"},
        {"Y2014", "Network > Multimedia Device Settings"},
        {"Y2015", "Network > Multimedia Device Manager"},
        {"Y2016", "Network > Expert Settings > Mobile Device Manager > Mobile Device List"},
        {"Y2019", "General > External Device Manager > Device Connection Manager > Device List"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.productCap);
        controller->setSamsungConnectProductCap(c.productCap);
        EXPECT_EQ(controller->getMenuPathForDifferentYearSamsungTV(), c.path);
    }
}

// On a DLNA TV that asks for permission, the prompt appears once, after a delay that depends on
// the model year: 24.5 s for 2013, 7 s for 2015 and 2017, and 4 s for 2019.
TEST_F(MainViewControllerPrompts, AllowConnectionPromptAppearsAfterTheModelYearsDelayOnce) {
    struct Case {
        const char* productCap;
        std::chrono::milliseconds delay;
    };
    const Case cases[] = {{"Y2013", 24500ms}, {"Y2015", 7000ms}, {"Y2017", 7000ms}, {"Y2019", 4000ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.productCap);
        // A fresh controller per case resets its once-only state and its timers.
        makeController();
        currentSamsung(c.productCap);
        // Entering Transitioning starts the wait that leads to the prompt.
        setTransportState(OVLDeviceTransportState::Transitioning);
        loop.runUntilIdle();
        // Position reports while the TV asks must not start further timers.
        for (int i = 0; i < 5; ++i) {
            devicesAndMedia->trackPositionObservable().set(i + 1);
            loop.runUntilIdle();
        }
        // At one millisecond short of the delay nothing is shown, and at the delay exactly the
        // prompt appears.
        loop.advance(c.delay - 1ms);
        EXPECT_EQ(shownAlert(), nullptr);
        loop.advance(1ms);
        auto alert = shownAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->messageText(), "Allow Connection with TV");
        EXPECT_EQ(alert->informativeText(),
                  "Please use the Samsung TV Remote Control to allow the connection from this app.");
        // A further minute brings no second alert, so the timer does not repeat.
        loop.advance(60s);
        EXPECT_EQ(shownAlert(), alert);  // still the one alert

        // Continue while the TV still asks: the alert comes back with the longer text.
        press(0);
        ASSERT_TRUE(shownAlert());
        EXPECT_TRUE(shownAlert()->informativeText().endsWith(
            "Connection to your TV is still not allowed. Please allow to continue."));

        // The user allowed it on the TV: playback starts and the alert leaves.
        setTransportState(OVLDeviceTransportState::Playing);
        loop.runUntilIdle();
        EXPECT_EQ(shownAlert(), nullptr);
        EXPECT_EQ(controller->currentSubview(), controller->mainContentSubview());
        // Stopping the transport returns the shared state for the next case.
        setTransportState(OVLDeviceTransportState::Stopped);
        loop.runUntilIdle();
    }
}

// The prompt needs a current DLNA TV; a cast receiver and no receiver at all each produce nothing,
// however long the wait.
TEST_F(MainViewControllerPrompts, AllowConnectionPromptIsOnlyForDLNASamsungTVs) {
    receivers->setCurrentDevice(testReceiver("Kitchen", "CAST", OVLRendererKind::Chromecast, "u-k"));
    setTransportState(OVLDeviceTransportState::Transitioning);
    loop.advance(30s);
    EXPECT_EQ(shownAlert(), nullptr);
    // No receiver at all: no stand-in alias makes it a Samsung TV.
    receivers->setCurrentDevice(nullptr);
    setTransportState(OVLDeviceTransportState::Stopped);
    setTransportState(OVLDeviceTransportState::Transitioning);
    loop.advance(30s);
    EXPECT_EQ(shownAlert(), nullptr);
}

// Reactions to connection-permission changes of the current receiver, observed through
// enableCurrentDeviceObserver.
TEST_F(MainViewControllerPrompts, PairingOutcomeOfTheCurrentReceiver) {
    auto tv = currentSamsung("Y2019");
    controller->showCurrentSubview(controller->deviceDetectionHelpSubview());
    controller->enableCurrentDeviceObserver();
    controller->enableCurrentDeviceObserver();  // replaced, not stacked

    // With a PIN marked as sent, WrongPIN raises a warning, clears the flag, and becomes the
    // controller's current alert.
    controller->setIsSentPin(true);
    tv->setConnectionPermissionState(OVLConnectionPermissionState::WrongPIN);
    loop.runUntilIdle();
    auto alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->messageText(), "Invalid Pin");
    EXPECT_EQ(alert->style(), Style::Warning);
    EXPECT_FALSE(controller->isSentPin());
    EXPECT_EQ(controller->currentAlert(), alert);

    // Refused before any PIN was sent: back to the main area.
    tv->setConnectionPermissionState(OVLConnectionPermissionState::Denied);
    loop.runUntilIdle();
    EXPECT_EQ(controller->currentSubview(), controller->mainContentSubview());

    // Another receiver became current: the old record's changes are not ours any more.
    receivers->setCurrentDevice(testReceiver("Other", "CAST", OVLRendererKind::Chromecast, "u-o"));
    loop.runUntilIdle();
    tv->setConnectionPermissionState(OVLConnectionPermissionState::WrongPIN);
    loop.runUntilIdle();
    EXPECT_EQ(shownAlert(), nullptr);

    // The observer is disabled before the fixture tears down the receiver it watches.
    controller->disableCurrentDeviceObserver();
}

// A real SDK root replaces the fake devices-and-media object, so the status reaches the view the
// same way it does in the application.
TEST_F(MainViewControllerPrompts, AStreamingServerWithoutAPortIsToldOncePerLoss) {
    // The SDK's root: the facade's status is its SDK state's.
    fakes::ScratchSettings settings;
    // The root is wired to scratch settings, the default notification center, the test's fake loop
    // and a real HTTP client.
    OVLSDKRoot::Options sdkOptions;
    sdkOptions.edges.settings = settings.get();
    sdkOptions.edges.notifications = &platform::NotificationCenter::defaultCenter();
    sdkOptions.edges.mainLoop = &loop;
    sdkOptions.edges.http = std::make_shared<platform::CurlHttpClient>();
    OVLSDKRoot root(std::move(sdkOptions));
    auto& sdk = root.sdk();
    // The view over that root's devices-and-media object, as the application builds it.
    controller.reset();
    devicesAndMedia = root.devicesAndMedia().shared_from_this();
    makeController();
    const auto appStatus = [this] { return controller->appStatusText(); };

    // Losing the streaming server raises a critical alert and changes the status line.
    sdk.setStatus(OVLSDKStatus::NoStreamingServer);
    loop.runUntilIdle();
    auto alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->messageText(), "The streaming server could not start");
    EXPECT_EQ(alert->style(), Style::Critical);
    EXPECT_EQ(appStatus(), "Cannot stream: no free network port");
    press(0);

    // Reported again while it lasts: not told again.
    sdk.setStatus(OVLSDKStatus::NoStreamingServer);
    loop.runUntilIdle();
    EXPECT_EQ(shownAlert(), nullptr);

    // Returning to Running shows nothing and resets the once-only state, so the next loss alerts
    // again.
    sdk.setStatus(OVLSDKStatus::Running);
    loop.runUntilIdle();
    EXPECT_EQ(shownAlert(), nullptr);
    EXPECT_EQ(appStatus(), "Currently idle");

    sdk.setStatus(OVLSDKStatus::NoStreamingServer);
    loop.runUntilIdle();
    EXPECT_TRUE(shownAlert());
}
