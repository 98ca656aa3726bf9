/*
 * Covers MainViewController behaviour outside the chooser and the prompts: stopping activities,
 * routing engine errors to per-code handlers, placing windows around the tray icon, the launch
 * window and popover, the subview slot, generic and PIN alerts, the status line and menu, and the
 * remembered tab. Most tests use the shared fixture's fake activities. Its calls list shows what
 * was asked for, and its heldByEngine completion lets a test finish an engine stop by hand. Work
 * the controller defers runs only when the fake loop is drained or advanced, which lets tests
 * assert what happens before and after. RecordingController swaps the per-code error handlers for
 * a log of which one ran.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QTabWidget>
#include <QWidget>

#include "app/engine/AppDelegate.h"
#include "app/ui/MirroringScreenVC.h"
#include "fakes/MainViewTestSupport.h"

using namespace orv;
using fakes::testReceiver;
using platform::NotificationCenter;
using platform::UserDefaults;
using platform::Value;
using platform::ValueDictionary;

namespace {

// Subclass that replaces each engine-error handler with a record of which one ran, so the dispatch
// from notification to handler can be checked without any alert. Codes 101 and 102 share one
// handler and therefore one marker value.
class RecordingController final : public MainViewController {
public:
    using MainViewController::MainViewController;
    std::vector<int> handled;

protected:
    void handleMirroringEngineError101And102() override { handled.push_back(101102); }
    void handleMirroringEngineError103() override { handled.push_back(103); }
    void handleMirroringEngineError104() override { handled.push_back(104); }
    void handleMirroringEngineError105() override { handled.push_back(105); }
    void handleMirroringEngineError106() override { handled.push_back(106); }
};

using MainViewControllerStop = fakes::MainViewTest;
using MainViewControllerErrors = fakes::MainViewTest;
using MainViewControllerWindows = fakes::MainViewTest;
using MainViewControllerSlot = fakes::MainViewTest;
using MainViewControllerAlerts = fakes::MainViewTest;
using MainViewControllerStatus = fakes::MainViewTest;
using MainViewControllerTabs = fakes::MainViewTest;

// One cast receiver, used wherever any current device will do.
auto kitchen() { return testReceiver("Kitchen", "CAST", OVLRendererKind::Chromecast, "uuid-kitchen-0001"); }

}  // namespace

// However the activities are stopped, the caller's completion runs exactly once.
TEST_F(MainViewControllerStop, CompletionIsCalledOnceByWhicheverPathTookIt) {
    struct Case {
        const char* name;
        bool mirroring;
        bool playingFile;
        std::vector<std::string> calls;
        int completionsBeforeEngineEnds;
    };
    // While mirroring, the completion is handed to the engine and has not run when the stop call
    // returns. Without mirroring, it runs before the call returns, after any file is stopped and
    // its files deleted.
    const Case cases[] = {
        {"nothing runs: at once", false, false, {}, 1},
        {"file: after stop and deletion", false, true, {"stopFile", "deleteFiles"}, 1},
        {"mirroring: the engine owns it", true, false, {"stopMirroring"}, 0},
        {"both: the engine owns it", true, true, {"stopMirroring", "stopFile", "deleteFiles"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh activities for each case, because makeController wires the controller to whatever
        // object the fixture holds at that moment.
        activities = std::make_shared<fakes::RecordingActivities>();
        activities->state = c.mirroring ? MirroringEngineState::Mirroring : MirroringEngineState::Idle;
        activities->playingFile = c.playingFile;
        makeController();
        int completions = 0;
        controller->stopActivitiesWithCompletionBlock([&] { ++completions; });
        EXPECT_EQ(activities->calls, c.calls);
        EXPECT_EQ(completions, c.completionsBeforeEngineEnds);
        // heldByEngine is set only when the engine took the completion; calling it must bring the
        // count to one. In the other cases the count is already one and must stay there.
        if (activities->heldByEngine) activities->heldByEngine();
        EXPECT_EQ(completions, 1);
    }
}

// Each engine-error code reaches its own handler, and only when the loop runs.
TEST_F(MainViewControllerErrors, EachEngineErrorReachesItsHandlerOnTheMainLoop) {
    struct Case {
        const char* name;
        std::optional<Value> code;
        std::vector<int> handled;
    };
    // Codes 100 and 107 are ignored, as is a missing code, while "104" sent as text still reaches
    // handler 104.
    const Case cases[] = {
        {"101", Value(101), {101102}}, {"102", Value(102), {101102}}, {"103", Value(103), {103}},
        {"104", Value(104), {104}},    {"105", Value(105), {105}},    {"106", Value(106), {106}},
        {"107 is ignored", Value(107), {}}, {"100 is ignored", Value(100), {}},
        {"no code", std::nullopt, {}}, {"code as text", Value("104"), {104}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand because the fixture's makeController creates the plain controller, not the
        // recording subclass.
        auto recording = std::make_shared<RecordingController>(loop, *devicesAndMedia,
                                                               MainViewController::Collaborators{.hooks = activities, .center = &platform::NotificationCenter::defaultCenter(), .settings = settings});
        // The controller is loaded before the post, and the test expects it to answer the
        // notification from then on.
        recording->viewDidLoad();
        ValueDictionary info;
        if (c.code) info.set(MainViewController::kErrorCodeKey, *c.code);
        NotificationCenter::defaultCenter().post(MainViewController::kMirroringEngineErrorNotification, nullptr, info);
        EXPECT_TRUE(recording->handled.empty());  // never inside the posting call
        loop.runUntilIdle();
        EXPECT_EQ(recording->handled, c.handled);
    }
}

// Pure geometry for windows hung below a tray icon. In the top-bar case the popover is centred
// under the icon: 1000 + 22/2 = 1011, minus half the width 150, gives 861. Near the edges x is
// clamped to 1920 - 300 = 1620 or to 0. On a bottom panel, y is clamped so that the window ends at
// the screen's bottom: 1080 - 100 = 980.
TEST(MainViewControllerPlacement, WindowsHangUnderTheTrayIconAndStayOnScreen) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize window(300, 100);
    struct Case {
        const char* name;
        QRect item;
        QPoint launchOrigin;
        QPoint popoverOrigin;
    };
    const Case cases[] = {
        {"top bar", QRect(1000, 0, 22, 24), QPoint(756, 24), QPoint(861, 24)},
        {"icon near the right edge", QRect(1890, 0, 22, 24), QPoint(1620, 24), QPoint(1620, 24)},
        {"icon near the left edge", QRect(10, 0, 22, 24), QPoint(0, 24), QPoint(0, 24)},
        {"bottom panel", QRect(1000, 1056, 22, 24), QPoint(756, 980), QPoint(861, 980)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MainViewController::launchWindowOrigin(c.item, window, screen), c.launchOrigin);
        EXPECT_EQ(MainViewController::popoverOrigin(c.item, window, screen), c.popoverOrigin);
    }
}

TEST_F(MainViewControllerWindows, LaunchWindowGivesWayToThePopover) {
    makeController();
    // No tray geometry (as on many panels): the top-right corner of the screen is used.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();

    // With no tray geometry, the launch window's right edge meets the right of the available area
    // and its top is the area's top.
    controller->showLaunchWindow();
    ASSERT_NE(controller->launchWindow(), nullptr);
    EXPECT_TRUE(controller->launchWindow()->isVisible());
    EXPECT_EQ(controller->launchWindow()->windowTitle(), "Orvanelle");
    const QRect launch = controller->launchWindow()->frameGeometry();
    EXPECT_EQ(controller->launchWindow()->x() + controller->launchWindow()->width(), available.right() + 1);
    EXPECT_EQ(launch.top(), available.top());

    // Opening the popover closes the launch window and asks for the audio drivers.
    controller->toggleMainWindowPopover();
    EXPECT_TRUE(controller->isPopoverShown());
    EXPECT_EQ(controller->launchWindow(), nullptr);
    EXPECT_EQ(activities->calls, std::vector<std::string>{"audioDrivers"});

    // While the popover is up the launch window does not come back.
    controller->showLaunchWindow();
    EXPECT_EQ(controller->launchWindow(), nullptr);

    // Closing the popover makes no further call.
    controller->toggleMainWindowPopover();
    EXPECT_FALSE(controller->isPopoverShown());
    EXPECT_EQ(activities->calls.size(), 1u);
}

// Table of the slot's outcome. With a receiver, the slot gets the main content; without one, it
// gets the help plus one reload. An alert stays unless the switch is forced, and help that is
// already shown is not reloaded.
TEST_F(MainViewControllerSlot, ShowsMainAreaHelpOrKeepsAnAlertAsTheTableSays) {
    enum Slot { Nothing, Help, Main, Alert };
    struct Case {
        const char* name;
        bool receiver;
        Slot before;
        bool force;
        Slot after;
        int reloads;
    };
    const Case cases[] = {
        {"receiver, empty slot", true, Nothing, false, Main, 0},
        {"receiver, help", true, Help, false, Main, 0},
        {"receiver, alert stays", true, Alert, false, Alert, 0},
        {"receiver, alert forced out", true, Alert, true, Main, 0},
        {"receiver, main stays", true, Main, true, Main, 0},
        {"none, empty slot", false, Nothing, false, Help, 1},
        {"none, main", false, Main, false, Help, 1},
        {"none, help unchanged", false, Help, false, Help, 0},
        {"none, alert stays", false, Alert, false, Alert, 0},
        {"none, alert forced out", false, Alert, true, Help, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeController();
        auto device = kitchen();
        // Once in the slot, the popover owns it.
        auto* placeholderAlert = new QWidget();
        QWidget* views[] = {nullptr, controller->deviceDetectionHelpSubview(), controller->mainContentSubview(),
                            placeholderAlert};
        // The row's Slot value indexes views, so Nothing maps to an empty slot.
        if (c.before != Nothing) controller->showCurrentSubview(views[c.before]);
        // Set behind the view's back, so that only the call under test reacts.
        receivers->setCurrentDevice(c.receiver ? device : nullptr);
        const int reloadsBefore = activities->reloads;
        controller->refreshMainSubviewForcingSwitch(c.force);
        EXPECT_EQ(controller->currentSubview(), views[c.after]);
        EXPECT_EQ(activities->reloads - reloadsBefore, c.reloads);
        // Only a placeholder that never went into the slot is still unowned and must be deleted
        // here.
        if (!placeholderAlert->parent()) delete placeholderAlert;
        // Resetting and draining lets this controller's deferred work finish before the next case
        // builds a new one.
        controller.reset();
        loop.runUntilIdle();
    }
}

TEST_F(MainViewControllerSlot, HelpWhileNoReceiverThenTheMainAreaOnceOneIsCurrent) {
    makeController();
    controller->toggleMainWindowPopover();
    EXPECT_EQ(controller->currentSubview(), controller->deviceDetectionHelpSubview());
    EXPECT_EQ(activities->reloads, 1);  // a new search starts with the help

    publish({kitchen()});  // the first receiver found becomes current by itself
    EXPECT_EQ(controller->currentSubview(), controller->mainContentSubview());
    EXPECT_EQ(activities->reloads, 1);
}

// Button codes start at 1000, so pressing the third button reports 1002. The completion's forced
// refresh takes the alert out of the slot.
TEST_F(MainViewControllerAlerts, AlertOpensThePopoverReportsItsButtonAndLeavesTheSlotWhenForced) {
    makeController();
    publish({kitchen()});
    std::vector<int> codes;
    controller->showAlertWithMessageText("Title", "Details", MainViewController::AlertStyle::Warning,
                                         {"First", "Second", "Third"}, std::nullopt, [&](int code) {
                                             codes.push_back(code);
                                             controller->refreshMainSubviewForcingSwitch(true);
                                         });
    // Showing is deferred to the loop, so the popover is still closed when the call returns.
    EXPECT_FALSE(controller->isPopoverShown());  // always later, never inside the call
    loop.runUntilIdle();
    auto alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_TRUE(controller->isPopoverShown());
    EXPECT_EQ(buttonTitles(alert), (QStringList{"First", "Second", "Third"}));
    // With no suppression key the "do not show again" box stays hidden.
    EXPECT_FALSE(alert->suppressionButton()->isVisibleTo(alert->view()));
    press(2);
    EXPECT_EQ(codes, std::vector<int>{1002});
    EXPECT_EQ(controller->currentSubview(), controller->mainContentSubview());
    EXPECT_EQ(controller->currentAlert(), nullptr);
}

// An empty button list gets a single OK button. A null completion returns the slot to the main
// content with a receiver, or to the help without one.
TEST_F(MainViewControllerAlerts, WithoutCompletionTheButtonReturnsToTheMainAreaOrHelp) {
    for (bool receiver : {true, false}) {
        SCOPED_TRACE(receiver ? "receiver" : "none");
        makeController();
        if (receiver) publish({kitchen()});
        controller->showAlertWithMessageText("Title", "Details", MainViewController::AlertStyle::Informational, {},
                                             std::nullopt, nullptr);
        loop.runUntilIdle();
        auto alert = shownAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(buttonTitles(alert), QStringList{"OK"});
        press(0);
        EXPECT_EQ(controller->currentSubview(),
                  receiver ? controller->mainContentSubview() : controller->deviceDetectionHelpSubview());
        // Clearing the list resets the current receiver for the next pass.
        publish({});
    }
}

// The suppression key stores the box's state in user defaults each time a button is pressed, and
// once it is true the alert is skipped.
TEST_F(MainViewControllerAlerts, DoNotShowAgainKeepsTheAlertAwayAndItsCompletionUncalled) {
    const std::string key = "SuppressTestAlert";
    UserDefaults::standard().removeObjectForKey(key);
    makeController();
    int completions = 0;
    auto show = [&] {
        controller->showAlertWithMessageText("Title", "Details", MainViewController::AlertStyle::Warning, {"OK"}, key,
                                             [&](int) { ++completions; });
        loop.runUntilIdle();
    };
    show();
    ASSERT_TRUE(shownAlert());
    // A key makes the box visible.
    EXPECT_TRUE(shownAlert()->suppressionButton()->isVisibleTo(shownAlert()->view()));
    press(0);  // box not ticked: stored NO, shown again
    EXPECT_FALSE(UserDefaults::standard().boolForKey(key));
    show();
    ASSERT_TRUE(shownAlert());
    shownAlert()->suppressionButton()->setChecked(true);
    press(0);
    EXPECT_EQ(completions, 2);
    EXPECT_TRUE(UserDefaults::standard().boolForKey(key));

    QWidget* before = controller->currentSubview();
    // With the key stored as true, nothing is shown, the slot keeps what it held, and the
    // completion does not run.
    show();
    EXPECT_EQ(shownAlert(), nullptr);
    EXPECT_EQ(controller->currentSubview(), before);
    EXPECT_EQ(completions, 2);
    UserDefaults::standard().removeObjectForKey(key);
}

// Two shows before the loop runs leave only the second alert, and only its completion runs.
TEST_F(MainViewControllerAlerts, ALaterAlertReplacesTheEarlierWhoseCompletionNeverRuns) {
    makeController();
    std::vector<std::string> completed;
    controller->showAlertWithMessageText("One", "", MainViewController::AlertStyle::Warning, {}, std::nullopt,
                                         [&](int) { completed.push_back("one"); });
    controller->showAlertWithMessageText("Two", "", MainViewController::AlertStyle::Warning, {}, std::nullopt,
                                         [&](int) { completed.push_back("two"); });
    loop.runUntilIdle();
    ASSERT_TRUE(shownAlert());
    EXPECT_EQ(shownAlert()->messageText(), "Two");
    press(0);
    EXPECT_EQ(completed, std::vector<std::string>{"two"});
}

// The alert object outlives the controller and then reports no view.
TEST_F(MainViewControllerAlerts, AnAlertStillUpWhenThePopoverGoesAwayIsReleasedSafely) {
    makeController();
    controller->showAlertWithMessageText("Title", "", MainViewController::AlertStyle::Warning, {}, std::nullopt, nullptr);
    loop.runUntilIdle();
    auto alert = shownAlert();
    ASSERT_TRUE(alert);
    controller.reset();  // the popover deletes what its slot holds, the alert's view too
    EXPECT_EQ(alert->view(), nullptr);
    alert.reset();
}

// The first button of the PIN alert is enabled only while the PIN field holds text; the others
// stay enabled.
TEST_F(MainViewControllerAlerts, PinAlertEnablesItsFirstButtonOnlyWhileAPinIsTyped) {
    makeController();
    controller->showPinAlertWithMessageText("Enter the PIN", "Shown on the TV", MainViewController::AlertStyle::Warning,
                                            {"Send", "Cancel"}, std::nullopt, nullptr);
    loop.runUntilIdle();
    auto alert = shownAlert();
    ASSERT_TRUE(alert);
    ASSERT_NE(controller->pinTextField(), nullptr);
    EXPECT_EQ(controller->pinTextField()->placeholderText(), "Enter Pin");
    EXPECT_FALSE(alert->buttons()[0]->isEnabled());
    EXPECT_TRUE(alert->buttons()[1]->isEnabled());
    controller->pinTextField()->setText("1");
    EXPECT_TRUE(alert->buttons()[0]->isEnabled());
    controller->pinTextField()->setText("");
    EXPECT_FALSE(alert->buttons()[0]->isEnabled());
}

// The status line describes the engine state with the receiver's name and elapsed time, and the
// tray image follows activity.
TEST_F(MainViewControllerStatus, IdleMirroringAndPlaybackStatesTickIntoTheStatusLine) {
    makeController();
    EXPECT_EQ(controller->appStatusText(), "Currently idle");
    EXPECT_EQ(controller->statusItemToolTip(), "Orvanelle: Currently idle");
    EXPECT_EQ(controller->statusItemImage(), MainViewController::kStatusItemImage);

    publish({kitchen()});
    activities->engineChanged(MirroringEngineState::Starting, 0);
    loop.runUntilIdle();
    EXPECT_EQ(controller->appStatusText(), "Starting : Kitchen (00:00:00)");
    // 3725.9 s is shown as 01:02:05: 3600 + 120 + 5, with the fraction dropped; 3726.0 then ticks
    // to 01:02:06.
    activities->engineChanged(MirroringEngineState::Mirroring, 3725.9);
    loop.runUntilIdle();
    EXPECT_EQ(controller->appStatusText(), "Mirroring : Kitchen (01:02:05)");
    EXPECT_EQ(controller->statusItemImage(), MainViewController::kStatusItemImageActive);
    activities->engineChanged(MirroringEngineState::Mirroring, 3726.0);
    loop.runUntilIdle();
    EXPECT_EQ(controller->statusItemToolTip(), "Orvanelle: Mirroring : Kitchen (01:02:06)");

    // Idle engine but a receiver still playing: busy, with nothing the tab can describe.
    activities->engineChanged(MirroringEngineState::Idle, 0);
    setTransportState(OVLDeviceTransportState::Playing);
    loop.runUntilIdle();
    EXPECT_FALSE(controller->isIdle());
    EXPECT_EQ(controller->appStatusText(), "");
    EXPECT_EQ(controller->statusItemImage(), MainViewController::kStatusItemImage);
    setTransportState(OVLDeviceTransportState::Stopped);
    loop.runUntilIdle();
    EXPECT_EQ(controller->appStatusText(), "Currently idle");
}

// The update check is enabled only while the engine is idle. aboutToShow is invoked by name so the
// menu refreshes as if it were opened.
TEST_F(MainViewControllerStatus, UpdateCheckIsOfferedOnlyWhileIdle) {
    makeController();
    QAction* check = nullptr;
    for (QAction* action : controller->appMenu()->actions())
        if (action->text() == "Check for Updates…") check = action;
    ASSERT_TRUE(check);
    for (auto state : {MirroringEngineState::Mirroring, MirroringEngineState::Idle}) {
        activities->state = state;
        QMetaObject::invokeMethod(controller->appMenu(), "aboutToShow");
        EXPECT_EQ(check->isEnabled(), state == MirroringEngineState::Idle);
    }
}

// The update link follows the delegate's isUpdateAvailable value once the loop has delivered each
// change.
TEST_F(MainViewControllerStatus, UpdateLinkFollowsTheApplicationDelegate) {
    auto delegate = AppDelegate::create(loop, analytics, nullptr, *settings);
    appDelegate = delegate;
    makeController();
    EXPECT_FALSE(controller->isUpdateLinkShown());
    delegate->isUpdateAvailable().set(true);
    loop.runUntilIdle();
    EXPECT_TRUE(controller->isUpdateLinkShown());
    delegate->isUpdateAvailable().set(false);
    loop.runUntilIdle();
    EXPECT_FALSE(controller->isUpdateLinkShown());
}

// The stored tab index selects the tab at start, and each switch is stored. Leaving the mirroring
// tab while mirroring first stops the mirror, and the switch waits for the engine's completion.
TEST_F(MainViewControllerTabs, StoredTabOpensAndSwitchingWhileMirroringStopsFirst) {
    UserDefaults::standard().setInteger(MainViewController::kLastUsedMainWindowTabKey, 1);
    makeController();
    EXPECT_EQ(controller->selectedTab(), 1);
    ASSERT_TRUE(controller->currentTabViewSubviewVC());
    EXPECT_EQ(controller->currentTabViewSubviewVC()->kind(), TabViewSubviewController::Kind::PlayFile);

    controller->selectTab(0);
    EXPECT_TRUE(controller->isAtScreenMirroringTab());
    EXPECT_EQ(UserDefaults::standard().integerForKey(MainViewController::kLastUsedMainWindowTabKey), 0);

    activities->state = MirroringEngineState::Mirroring;
    // The request only asks for the stop, so the tab and its stored index stay at 0.
    controller->selectTab(1);
    EXPECT_EQ(activities->calls, std::vector<std::string>{"stopMirroring"});
    EXPECT_EQ(controller->selectedTab(), 0);  // no switch and nothing stored yet
    EXPECT_EQ(UserDefaults::standard().integerForKey(MainViewController::kLastUsedMainWindowTabKey), 0);
    activities->state = MirroringEngineState::Idle;
    // Completing the stop carries out the deferred switch to the file tab and stores index 1.
    activities->heldByEngine();
    loop.runUntilIdle();
    EXPECT_EQ(controller->selectedTab(), 1);
    EXPECT_EQ(controller->currentTabViewSubviewVC()->kind(), TabViewSubviewController::Kind::PlayFile);
    EXPECT_EQ(UserDefaults::standard().integerForKey(MainViewController::kLastUsedMainWindowTabKey), 1);
    // The stored index is shared state and is removed so that other tests start on the default
    // tab.
    UserDefaults::standard().removeObjectForKey(MainViewController::kLastUsedMainWindowTabKey);
}
