/*
 * Tests the mirroring tab of the popover through MainViewController, using a fake engine, a fake
 * receiver manager, scripted receivers and a manual run loop. The fixture's open() builds the
 * controller on its first call, makes a receiver current, shows the popover and runs the loop
 * until idle, so each test starts from the tab as a user sees it. Timed behaviour such as the
 * allow prompt and the playback recheck is exercised by advancing the manual loop's clock.
 * Table-driven tests reset the controller, and mostly the engine, per row so counts begin at zero.
 * An alert counts as shown only while it is the controller's current subview.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <utility>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/ui/MirroringScreenVC.h"
#include "app/ui/MirroringSourcePopup.h"
#include "fakes/FakeMirroringTabEngine.h"
#include "fakes/MainViewTestSupport.h"

using namespace orv;
using namespace std::chrono_literals;
using fakes::FakeMirroringTabEngine;
using fakes::testReceiver;
using fakes::windowSource;
using State = MirroringEngineState;

namespace {

// A receiver whose answers to the receiver-app questions are scripted; an unset answer
// means the receiver does not implement that question.
class ScriptedReceiver final : public OVLRendererDevice {
public:
    explicit ScriptedReceiver(OVLRendererKind kind) : kind_(kind) {}
    OVLRendererKind mrType() const override { return kind_; }

    // Each query returns its optional unchanged, so an empty one reports no answer for that
    // question.
    std::optional<bool> connected, nativeAppConnected, connecting, appExists, appRequired, ready, connectionRequired;
    std::optional<bool> installed;  // answered at once; empty: held in `installedCompletion`
    // launchResult is handed to the launch completion unless holdLaunch keeps the completion for
    // the test to call; launches counts every call either way.
    bool launchResult = true;
    bool holdLaunch = false;
    int launches = 0;
    // Counts requests to show the receiver app's installation page.
    int installationPages = 0;
    BoolCompletion installedCompletion;
    BoolCompletion launchCompletion;
    // Ready to play: answered at once; unset: not implemented. `holdReadiness`: held in
    // `readyCompletion` until the test answers.
    std::optional<bool> readyToPlay;
    bool holdReadiness = false;
    BoolCompletion readyCompletion;
    // Records the URL of the last readiness question, even when the answer is "not implemented".
    std::optional<std::string> readyURL;

    std::optional<bool> isConnected() const override { return connected; }
    std::optional<bool> isNativeAppConnected() const override { return nativeAppConnected; }
    std::optional<bool> isConnecting() const override { return connecting; }
    std::optional<bool> doesSupportNativePlayerForDevice() const override { return appExists; }
    std::optional<bool> isNativePlayerRequiredForDevice() const override { return appRequired; }
    std::optional<bool> isNativePlayerReady() const override { return ready; }
    std::optional<bool> isConnectionRequired() const override { return connectionRequired; }
    // Returns true in both branches; with installed empty the completion is stored, so a test can
    // change other answers first and then reply.
    bool isNativePlayerInstalled(BoolCompletion completion) override {
        if (installed) {
            completion(*installed);
        } else {
            installedCompletion = std::move(completion);
        }
        return true;
    }
    bool launchNativePlayerIfRequired(BoolCompletion completion) override {
        ++launches;
        if (holdLaunch) {
            launchCompletion = std::move(completion);
        } else {
            completion(launchResult);
        }
        return true;
    }
    bool requestNativePlayerInstallation() override {
        ++installationPages;
        return true;
    }
    // holdReadiness is checked before readyToPlay, so a held question counts as implemented even
    // with readyToPlay unset; returning false without calling the completion is what "not
    // implemented" means here.
    bool isReadyToPlayURL(const std::optional<std::string>& url, BoolCompletion completion) override {
        readyURL = url;
        if (holdReadiness) {
            readyCompletion = std::move(completion);
            return true;
        }
        if (!readyToPlay) return false;
        completion(*readyToPlay);
        return true;
    }

private:
    OVLRendererKind kind_;
};

// Friendly name is always "Lounge", the name alert texts use; uuid and host come from the alias,
// e.g. "ROKU" gives "uuid-ROKU" and "ROKU.test". The product capability is set only when given.
std::shared_ptr<ScriptedReceiver> scripted(const std::string& alias, OVLRendererKind kind,
                                           std::optional<std::string> productCap = std::nullopt) {
    auto d = std::make_shared<ScriptedReceiver>(kind);
    d->setFriendlyName("Lounge");
    d->setAlias(alias);
    d->setUuid("uuid-" + alias);
    d->setHost(alias + ".test");
    if (productCap) d->setProductCap(productCap);
    return d;
}

class MirroringScreenVCTest : public ::testing::Test {
protected:
    // Nothing queued runs until runUntilIdle, and timed work waits until advance moves the clock.
    platform::ManualRunLoop loop;
    std::shared_ptr<fakes::FakeDevicesAndMedia> facade = std::make_shared<fakes::FakeDevicesAndMedia>();
    std::shared_ptr<FakeMirroringTabEngine> engine = std::make_shared<FakeMirroringTabEngine>();
    std::shared_ptr<DMRManager> receivers;
    std::shared_ptr<Orvanelle_DevicesAndMedia> devicesAndMedia = Orvanelle_DevicesAndMedia::create({{}, {}, {}, &platform::NotificationCenter::defaultCenter(), nullptr, nullptr});
    std::shared_ptr<MainViewController> controller;
    // URLs the controller asks to open, captured through setURLOpener instead of being opened.
    std::vector<QUrl> openedURLs;

    void SetUp() override {
        fakes::qtTestApplication();
        receivers = fakes::makeTestReceiverManager(facade);
        auto& defaults = platform::UserDefaults::standard();
        defaults.setInteger(MainViewController::kLastUsedMainWindowTabKey, 0);
        // Reset here because the standard defaults object is shared by every test in the process.
        defaults.setBool(MirroringScreenVC::kEnableAudioKey, false);
        defaults.setBool(MirroringScreenVC::kFillTvScreenKey, false);
        engine->displays = std::vector<MainViewHooks::DisplaySource>{{11, "DELL U2720Q"}, {12, ""}};
    }
    void TearDown() override {
        controller.reset();
    }

    // The popover open on the mirroring tab with `device` as the current receiver.
    MirroringScreenVC& open(std::shared_ptr<OVLRendererDevice> device = nullptr) {
        // The default receiver is a Chromecast aliased "CAST"; its friendly name "Kitchen" appears
        // in the status texts.
        if (!device) device = testReceiver("Kitchen", "CAST", OVLRendererKind::Chromecast, "cast-1");
        // The controller is built once and reused; tests that swap the engine reset the controller
        // first, because the engine is handed over as hooks at construction.
        if (!controller) {
            engine->setReceiverManager(receivers);
            controller = std::make_shared<MainViewController>(
                loop, *devicesAndMedia,
                MainViewController::Collaborators{.hooks = engine,
                                                  .center = &platform::NotificationCenter::defaultCenter(),
                                                  .settings = &platform::UserDefaults::standard()});
            controller->setURLOpener([this](const QUrl& url) { openedURLs.push_back(url); });
            controller->viewDidLoad();
        }
        // Set before showPopover, so the tab sees this receiver when it appears.
        receivers->setCurrentDevice(device);
        controller->showPopover();
        loop.runUntilIdle();
        return tab();
    }
    MirroringScreenVC& tab() {
        auto* t = dynamic_cast<MirroringScreenVC*>(controller->currentTabViewSubviewVC());
        // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
        // void.
        EXPECT_TRUE(t);
        return *t;
    }
    std::shared_ptr<EmbeddedAlert> shownAlert() const {
        auto alert = controller->currentAlert();
        // An alert that is still currentAlert but no longer the current subview yields null.
        return alert && controller->currentSubview() == alert->view() ? alert : nullptr;
    }
    QString shownAlertTitle() const {
        auto alert = shownAlert();
        return alert ? alert->messageText() : QString();
    }
    void press(int index) {
        auto alert = shownAlert();
        // An ASSERT failure here returns only from this helper; the calling test goes on. Buttons
        // are indexed in their shown order.
        ASSERT_TRUE(alert);
        alert->buttons().at(size_t(index))->click();
        loop.runUntilIdle();
    }
    void clickStart() {
        tab().startStopButton()->click();
        loop.runUntilIdle();
    }
    // The idle look that every ended attempt must restore: Start visible, spinner hidden, source
    // list and sound checkbox enabled.
    bool controlsIdle() {
        auto& t = tab();
        return !t.startStopButton()->isHidden() && t.progressIndicator()->isHidden() && t.sourcePopup()->isEnabled() &&
               t.enableAudioCheckbox()->isEnabled();
    }
    // The separator's row becomes "---", so whole lists compare as plain strings.
    QStringList sourceTitles() {
        QStringList titles;
        auto* popup = tab().sourcePopup();
        for (int i = 0; i < popup->count(); ++i)
            titles << (i == tab().separatorIndex() ? QString("---") : popup->itemText(i));
        return titles;
    }
    void setTransportState(OVLDeviceTransportState state) {
        // Publishes a transport state through the facade's observable as an int, as a receiver
        // report would arrive.
        devicesAndMedia->transportStateObservable().setAlways(static_cast<int32_t>(state));
    }
};

// ---- controls by engine state ------------------------------------------------------------

TEST_F(MirroringScreenVCTest, ControlsAndStatusFollowTheEngineState) {
    struct Row {
        State state;
        bool busy;
        const char* title;
        const char* status;
    };
    // Busy states hide Start, show the spinner and disable the source list and both checkboxes; a
    // null title skips the title check and a null status means no status text.
    const Row rows[] = {
        {State::Starting, true, nullptr, "Starting : Kitchen (01:02:05)"},
        {State::Mirroring, false, "Stop Mirroring", "Mirroring : Kitchen (01:02:05)"},
        {State::Stopping, true, nullptr, "Stopping : Kitchen (01:02:05)"},
        {State::Idle, false, "Start Mirroring", nullptr},
    };
    auto& t = open();
    // 3725.9 s is 1 h 2 min 5.9 s and shows as "01:02:05": the fraction is dropped, not rounded up
    // to 06.
    engine->duration = 3725.9;
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.state));
        engine->setState(row.state);
        loop.runUntilIdle();
        EXPECT_EQ(t.startStopButton()->isHidden(), row.busy);
        EXPECT_EQ(t.progressIndicator()->isHidden(), !row.busy);
        EXPECT_EQ(t.sourcePopup()->isEnabled(), !row.busy);
        EXPECT_EQ(t.enableAudioCheckbox()->isEnabled(), !row.busy);
        EXPECT_EQ(t.scaleDisplayCheckbox()->isEnabled(), !row.busy);
        if (row.title) {
            EXPECT_EQ(t.startStopButton()->text(), row.title);
        }
        const auto status = t.appStatusDescription();
        EXPECT_EQ(status.has_value(), row.status != nullptr);
        if (row.status && status) {
            EXPECT_EQ(*status, row.status);
        }
    }
}

TEST_F(MirroringScreenVCTest, StartShowsTheBusyLookAtOnceAndStopAsksTheEngine) {
    // Since the fake stays in its state, the busy look checked below comes from the tab itself.
    engine->onStart = nullptr;  // the engine has not changed state yet
    platform::UserDefaults::standard().setBool(MirroringScreenVC::kFillTvScreenKey, true);
    auto& t = open();
    ASSERT_TRUE(t.scaleDisplayCheckbox()->isChecked());
    // Set beforehand so the assertion below can see the start clear it.
    controller->setIsSentPin(true);
    clickStart();
    EXPECT_EQ(engine->count("start"), 1);
    EXPECT_FALSE(controlsIdle());
    // Every start begins unscaled; a Cast receiver goes straight to the start.
    EXPECT_FALSE(platform::UserDefaults::standard().boolForKey(MirroringScreenVC::kFillTvScreenKey));
    EXPECT_FALSE(t.scaleDisplayCheckbox()->isChecked());
    EXPECT_FALSE(controller->isSentPin());
    EXPECT_EQ(engine->usageEvents, std::vector<std::string>{"User starts mirroring"});

    // Once mirroring, the same button stops and records its own usage event.
    engine->setState(State::Mirroring);
    loop.runUntilIdle();
    clickStart();
    EXPECT_EQ(engine->count("stop"), 1);
    EXPECT_EQ(engine->usageEvents.back(), "User stops mirroring");
}

TEST_F(MirroringScreenVCTest, StartWithoutReceiverDoesNothing) {
    open();
    // Cleared after opening, so the click finds no current receiver and reaches the engine not at
    // all.
    receivers->setCurrentDevice(nullptr);
    clickStart();
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_TRUE(controlsIdle());
}

TEST_F(MirroringScreenVCTest, WaylandSessionGetsAMessageNamingX11AndKeepsTheControls) {
    // With a Wayland session reported, Start is refused with an alert and the engine is never
    // started.
    engine->wayland = true;
    open();
    clickStart();
    EXPECT_EQ(engine->count("start"), 0);
    EXPECT_TRUE(controlsIdle());
    auto alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->messageText().contains("X11"));
}

// ---- the source list ------------------------------------------------------------------------

TEST_F(MirroringScreenVCTest, ListsDisplaysThenKeptWindowsInReverseOrder) {
    // Only 101 and 107 appear; each dropped entry differs in one property: width 99, layer 1,
    // empty title, empty owner or no process.
    engine->windows = {
        windowSource(101, "Terminal", "A"),
        windowSource(102, "Terminal", "narrow", 99, 480),
        windowSource(103, "Panel", "dock", 640, 480, /*layer=*/1),
        windowSource(104, "Editor", ""),
        windowSource(105, "", "no owner"),
        windowSource(106, "Ghost", "no process", 640, 480, 0, std::nullopt),
        windowSource(107, "Browser", "B"),
    };
    auto& t = open();
    // Displays first, a nameless one as "Unknown display", then a separator row, then windows as
    // "Owner - Title", the later window first.
    EXPECT_EQ(sourceTitles(), (QStringList{"DELL U2720Q", "Unknown display", "---", "Browser - B", "Terminal - A"}));
    // The idle engine's display 0 is not listed: the first display takes its place.
    EXPECT_EQ(engine->displayID, 11u);
    EXPECT_EQ(t.sourcePopup()->currentIndex(), 0);
    // Both the first display and the last window carry an icon.
    EXPECT_FALSE(t.sourcePopup()->itemIcon(0).isNull());
    EXPECT_FALSE(t.sourcePopup()->itemIcon(4).isNull());

    // The list is rebuilt on every opening: a new window shows, the selection follows the engine.
    engine->windows.push_back(windowSource(108, "Player", "C"));
    engine->displays->push_back({13, "Projector"});
    engine->displayID = 0;
    engine->windowNumber = 101;
    // showPopup rebuilds from the engine: Projector joins the displays, Player - C leads the
    // windows, and the selection follows windowNumber 101.
    t.sourcePopup()->showPopup();
    EXPECT_EQ(sourceTitles().mid(0, 5),
              (QStringList{"DELL U2720Q", "Unknown display", "Projector", "---", "Player - C"}));
    EXPECT_EQ(t.sourcePopup()->currentText(), "Terminal - A");
    t.sourcePopup()->hidePopup();
}

TEST_F(MirroringScreenVCTest, AClosedCapturedWindowFallsBackToTheFirstDisplay) {
    engine->windows = {windowSource(101, "Terminal", "A")};
    // 555 matches no listed window, so opening moves the engine to window -1 and display 11.
    engine->windowNumber = 555;
    auto& t = open();
    EXPECT_EQ(engine->windowNumber, -1);
    EXPECT_EQ(engine->displayID, 11u);
    // The rebuild that follows the change shows the display the engine now mirrors.
    EXPECT_EQ(t.sourcePopup()->currentText(), "DELL U2720Q");
}

TEST_F(MirroringScreenVCTest, ChoosingASourceWhileMirroringMovesTheAccelerationMargin) {
    // Each row mirrors from display 11 or window 101, picks a list index and checks the engine
    // calls in order, ignoring defineTargetStreamResolution. Display to window: stopScreenCapture
    // and "margin+3" with no new screen capture. Window to display: stop, start and "margin-3".
    // Display to display: stop and start with no margin call.
    struct Row {
        const char* from;  // "display" or "window"
        int pick;          // index in the list
        std::vector<std::string> calls;
        uint32_t displayID;
        int64_t windowNumber;
    };
    // List: DELL U2720Q, Unknown display, ---, Terminal - A
    const Row rows[] = {
        {"display", 3, {"stopScreenCapture", "margin+3"}, 0, 101},
        {"window", 0, {"stopScreenCapture", "startScreenCapture", "margin-3"}, 11, -1},
        {"display", 1, {"stopScreenCapture", "startScreenCapture"}, 12, -1},
    };
    engine->windows = {windowSource(101, "Terminal", "A")};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.from) + " -> " + std::to_string(row.pick));
        // Set directly and then reopened, so the list selection reflects the row's starting
        // source.
        engine->state = State::Mirroring;
        engine->sessionRuns = true;
        engine->displayID = std::string(row.from) == "display" ? 11 : 0;
        engine->windowNumber = std::string(row.from) == "display" ? -1 : 101;
        auto& t = open();
        engine->calls.clear();
        t.sourcePopup()->setCurrentIndex(row.pick);
        // QComboBox emits activated only for user choices, not for setCurrentIndex, so the test
        // emits it to stand for a pick.
        emit t.sourcePopup()->activated(row.pick);
        loop.runUntilIdle();
        std::vector<std::string> seen;
        for (const auto& c : engine->calls)
            if (c != "defineTargetStreamResolution") seen.push_back(c);
        EXPECT_EQ(seen, row.calls);
        EXPECT_EQ(engine->displayID, row.displayID);
        EXPECT_EQ(engine->windowNumber, row.windowNumber);
        // Closed so the next row's open() shows the popover afresh.
        controller->closePopover();
    }
}

TEST_F(MirroringScreenVCTest, ASmallerDisplayWhileMirroringRestartsTheStream) {
    engine->state = State::Mirroring;
    engine->sessionRuns = true;
    engine->videoHeight = 1080;
    engine->displayID = 11;
    auto& t = open();
    // A 720 target under a 1080 stream; picking display 12 must redefine the target once and
    // restart once.
    engine->targetStreamHeight = 720;
    engine->calls.clear();
    t.sourcePopup()->setCurrentIndex(1);
    emit t.sourcePopup()->activated(1);
    // Checked without running the loop, so both calls happen within the activation itself.
    EXPECT_EQ(engine->count("defineTargetStreamResolution"), 1);
    EXPECT_EQ(engine->count("restart"), 1);
}

// ---- sound ------------------------------------------------------------------------------------------

TEST_F(MirroringScreenVCTest, SoundChecksBeforeTheStart) {
    // installs counts attempts to create the audio sink; alert is the expected title afterwards,
    // none when null.
    struct Row {
        const char* name;
        bool soundOn;
        bool installed;
        bool valid;
        bool installSucceeds;
        bool started;
        int installs;
        const char* alert;
    };
    const Row rows[] = {
        {"sound off: no driver needed", false, false, false, false, true, 0, nullptr},
        {"sound on, sink present", true, true, true, true, true, 0, nullptr},
        {"sound on, sink created now", true, false, false, true, true, 1, nullptr},
        {"sound on, sink cannot be created", true, false, false, false, false, 1, "Install the Audio Driver"},
        {"sound on, outdated sink", true, true, false, true, false, 0, "Upgrade your Audio Driver"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh engine and controller per row, so start and install counts begin at zero.
        engine = std::make_shared<FakeMirroringTabEngine>();
        engine->displays = std::vector<MainViewHooks::DisplaySource>{{11, ""}};
        controller.reset();
        auto& t = open();
        engine->driverInstalled = row.installed;
        engine->driverValid = row.valid;
        engine->installSucceeds = row.installSucceeds;
        t.setIsAudioEnabled(row.soundOn);
        clickStart();
        EXPECT_EQ(engine->count("start"), row.started ? 1 : 0);
        EXPECT_EQ(engine->installs, row.installs);
        EXPECT_EQ(shownAlertTitle(), row.alert ? QString(row.alert) : QString());
        // An attempt that ends here gives the controls back.
        if (!row.started) {
            EXPECT_TRUE(controlsIdle());
        }
    }
}

TEST_F(MirroringScreenVCTest, SoundCheckboxNeedsTheDriverAndRestartsSoundWhileMirroring) {
    // No driver and installation fails, so checking the box must be refused and leave it
    // unchecked.
    engine->driverInstalled = engine->driverValid = false;
    engine->installSucceeds = false;
    auto& t = open();
    t.enableAudioCheckbox()->click();
    loop.runUntilIdle();
    EXPECT_FALSE(t.enableAudioCheckbox()->isChecked());
    EXPECT_FALSE(t.isAudioEnabled());
    EXPECT_EQ(shownAlertTitle(), "Install the Audio Driver");
    // "Install" tries to create the device again and closes the popover.
    engine->installSucceeds = true;
    // Button 0 is "Install"; installs reaches 2 because the checkbox click already tried once.
    press(0);
    EXPECT_EQ(engine->installs, 2);
    EXPECT_FALSE(controller->isPopoverShown());

    // After the successful install the box can be checked, and the choice is stored in the
    // defaults.
    open();
    tab().enableAudioCheckbox()->click();
    EXPECT_TRUE(tab().isAudioEnabled());
    EXPECT_TRUE(platform::UserDefaults::standard().boolForKey(MirroringScreenVC::kEnableAudioKey));

    // While mirroring, unchecking stops the sound capture and restarts the sound source silent.
    engine->state = State::Mirroring;
    engine->sessionRuns = engine->capturing = true;
    engine->calls.clear();
    tab().enableAudioCheckbox()->click();
    // Unchecking stops the sound capture then restarts the sound source; checking again stops,
    // starts capture, then restarts.
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"stopAudioCapture", "restartAudio"}));
    tab().enableAudioCheckbox()->click();
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"stopAudioCapture", "restartAudio", "stopAudioCapture",
                                                       "startAudioCapture", "restartAudio"}));
    // While idle it is only stored.
    engine->state = State::Idle;
    engine->calls.clear();
    tab().enableAudioCheckbox()->click();
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_FALSE(platform::UserDefaults::standard().boolForKey(MirroringScreenVC::kEnableAudioKey));
}

TEST_F(MirroringScreenVCTest, OutdatedDriverAlertCopiesExactlyTheAddress) {
    engine->driverValid = false;
    auto& t = open();
    t.showEnableAudioHelp();
    loop.runUntilIdle();
    ASSERT_EQ(shownAlertTitle(), "Upgrade your Audio Driver");
    QStringList titles;
    for (auto* button : shownAlert()->buttons()) titles << button->text();
    // Three buttons in this order; index 1 is the copy button pressed below.
    EXPECT_EQ(titles, (QStringList{"Open the website", "Copy the link to pasteboard", "Cancel"}));
    EXPECT_TRUE(shownAlert()->informativeText().contains("drivers.example.test"));
    press(1);
    // The clipboard holds exactly the link, and the popover closes afterwards.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://drivers.example.test/audio");
    EXPECT_FALSE(controller->isPopoverShown());
}

TEST_F(MirroringScreenVCTest, ShowingTheTabLoadsTheSoundSettingAndDropsItWithoutDriver) {
    platform::UserDefaults::standard().setBool(MirroringScreenVC::kEnableAudioKey, true);
    // A stored "sound on" is loaded into the tab while the driver is present.
    auto& t = open();
    EXPECT_TRUE(t.isAudioEnabled());
    EXPECT_TRUE(t.enableAudioCheckbox()->isChecked());
    controller->closePopover();
    engine->driverInstalled = false;
    // Reopening without the driver turns both the tab's flag and the stored value off.
    open();
    EXPECT_FALSE(tab().isAudioEnabled());
    EXPECT_FALSE(platform::UserDefaults::standard().boolForKey(MirroringScreenVC::kEnableAudioKey));
}

// ---- what the receiver reports -------------------------------------------------------------

TEST_F(MirroringScreenVCTest, ReceiverPlaybackClosesThePopover) {
    using T = OVLDeviceTransportState;
    // A step: advance the clock, then report a state, reopen the popover or do nothing; then look.
    enum Action { Report, Reopen, Wait };
    // Paused, Transitioning and Buffering never close the popover; Reopen puts it back so a later
    // step can see whether a delayed recheck closes it again.
    struct Step {
        std::chrono::milliseconds advance;
        Action action;
        T state;
        bool shownAfter;
    };
    struct Row {
        const char* alias;
        std::vector<Step> steps;
    };
    // CASTGoogle trace: Stopped at 0 ms, Playing at 1000 ms closes, reopen; at 3900 ms it is still
    // shown, and 100 ms later, 4000 ms after the stop, the recheck closes it. SamsungTV takes the
    // same steps and stays open.
    const Row rows[] = {
        {"CAST", {{0ms, Report, T::Playing, false}}},
        {"CAST", {{0ms, Report, T::Paused, true}, {0ms, Report, T::Transitioning, true}, {0ms, Report, T::Buffering, true}}},
        // A stop followed by playing within 4 s closes again once the 4 s are over.
        {"CASTGoogle",
         {{0ms, Report, T::Stopped, true}, {1000ms, Report, T::Playing, false}, {0ms, Reopen, T::Playing, true},
          {2900ms, Wait, T::Playing, true}, {100ms, Wait, T::Playing, false}}},
        // A stop of a receiver that is not rechecked leads to nothing later.
        {"SamsungTV",
         {{0ms, Report, T::Stopped, true}, {1000ms, Report, T::Playing, false}, {0ms, Reopen, T::Playing, true},
          {3000ms, Wait, T::Playing, true}}},
        // Not played again by then: the popover stays.
        {"CAST", {{0ms, Report, T::Stopped, true}, {4000ms, Wait, T::Stopped, true}}},
        // Only the first playing report of a session closes it for the LG receiver app...
        {"LGTVNative",
         {{0ms, Report, T::Playing, false}, {0ms, Reopen, T::Playing, true}, {0ms, Report, T::Paused, true},
          {0ms, Report, T::Playing, true}}},
        // ... until a stop starts a new one.
        {"LGTVNative",
         {{0ms, Report, T::Playing, false}, {0ms, Reopen, T::Playing, true}, {0ms, Report, T::Stopped, true},
          {0ms, Report, T::Playing, false}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.alias);
        controller.reset();
        // A new facade per row, so a transport state from the previous row is not carried over.
        devicesAndMedia = Orvanelle_DevicesAndMedia::create({{}, {}, {}, &platform::NotificationCenter::defaultCenter(), nullptr, nullptr});
        auto device = testReceiver("TV", row.alias, OVLRendererKind::Chromecast, std::string("uuid-") + row.alias);
        open(device);
        for (size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = row.steps[i];
            // The clock advances before the step's action, so a delayed check can fire before the
            // new report.
            loop.advance(step.advance);
            if (step.action == Report) setTransportState(step.state);
            if (step.action == Reopen) controller->showPopover();
            loop.runUntilIdle();
            EXPECT_EQ(controller->isPopoverShown(), step.shownAfter);
        }
    }
}

TEST_F(MirroringScreenVCTest, RefusedConnectionAlertOncePerAllowRequest) {
    // The product capability "Y2014 Y2016" picks the Samsung menu path once the start's checks
    // have read it.
    auto& t = open(scripted("SamsungTV", OVLRendererKind::UPnPRenderer, "Y2014 Y2016"));
    // Code 401 with the receiver's name; the 500 posted below shows that other codes are ignored.
    auto refuse = [] {
        platform::NotificationCenter::defaultCenter().post(
            MainViewController::kRendererUnauthorizedDeviceNotification, nullptr,
            platform::ValueDictionary{{MainViewController::kErrorCodeKey, platform::Value(401)},
                                      {MainViewController::kDeviceFriendlyNameKey, platform::Value("Lounge")}});
    };
    // The product capability comes from the start's checks.
    tab().checkPlayerAndStartMirroringOnDevice(receivers->currentDevice());
    EXPECT_EQ(t.getMenuPathForDifferentYearSamsungTV(), "Network > Multimedia Device Settings");
    refuse();
    loop.runUntilIdle();
    EXPECT_EQ(shownAlertTitle(), "Please give the permission on your TV!");
    EXPECT_TRUE(shownAlert()->informativeText().contains("Settings > Network > Multimedia Device Settings"));
    // The first refusal after an allow request shows the alert and reloads once; after dismissal,
    // a second refusal does neither.
    EXPECT_EQ(engine->reloads, 1);
    press(0);
    refuse();
    loop.runUntilIdle();
    EXPECT_EQ(engine->reloads, 1);
    EXPECT_FALSE(shownAlert());
    // A new allow request lets the next refusal through.
    t.showAllowConnectionAlert();
    refuse();
    loop.runUntilIdle();
    EXPECT_EQ(engine->reloads, 2);
    // Other codes are not refusals.
    platform::NotificationCenter::defaultCenter().post(
        MainViewController::kRendererUnauthorizedDeviceNotification, nullptr,
        platform::ValueDictionary{{MainViewController::kErrorCodeKey, platform::Value(500)}});
    loop.runUntilIdle();
    EXPECT_EQ(engine->reloads, 2);
}

// ---- receiver checks before the start ------------------------------------------------------

TEST_F(MirroringScreenVCTest, ReceiverChecksBeforeTheStart) {
    using Setup = std::function<void(ScriptedReceiver&)>;
    // wait is the clock advance after Start; started, alert and launches are checked after it;
    // waitsForUser marks a row that ends on a prompt still open.
    struct Row {
        const char* name;
        const char* alias;
        const char* productCap;
        Setup setup;
        std::chrono::milliseconds wait;
        bool started;
        const char* alert;
        int launches;
        bool waitsForUser = false;
        // The receiver's late answer to "ready to play?", given once the rest of the checks ran.
        std::optional<bool> readiness = std::nullopt;
    };
    // An LG TV about to take the DLNA road before its renderer is known.
    auto rendererUnknown = [](ScriptedReceiver& d) {
        // The installed and ready answers are given, but the readiness question is held until the
        // row's readiness value answers it.
        d.appExists = true;
        d.installed = true;
        d.ready = true;
        d.holdReadiness = true;
    };
    const Row rows[] = {
        {"Samsung not allowed: allow prompt after 2 s", "SamsungTV", "Y2017", [](auto& d) { d.connected = false; },
         2000ms, false, "Allow Connection with TV", 0},
        {"Samsung allowed meanwhile: no prompt", "SamsungTV", "Y2017",
         [](auto& d) { d.connected = false; d.installed.reset(); }, 2000ms, false, nullptr, 0},
        {"Samsung app of 2016 not allowed: prompt and launch at once", "SamsungTVNative", "Y2016",
         [](auto& d) { d.connected = true; d.nativeAppConnected = false; }, 0ms, false, "Allow Connection with TV", 1},
        {"app installed and ready: no launch", "ROKU", nullptr,
         [](auto& d) { d.appExists = true; d.installed = true; d.ready = true; }, 0ms, true, nullptr, 0},
        {"app installed, not ready: launched first", "ROKU", nullptr,
         [](auto& d) { d.appExists = true; d.installed = true; d.ready = false; }, 0ms, true, nullptr, 1},
        {"app cannot be launched: the user is told", "ROKU", nullptr,
         [](auto& d) { d.appExists = true; d.installed = true; d.ready = false; d.launchResult = false; }, 0ms, false,
         "The player app on Lounge is not ready", 1},
        {"app missing and required: installation instructions", "FireTV", nullptr,
         [](auto& d) { d.appExists = true; d.installed = false; d.appRequired = true; }, 0ms, false,
         "Install the Orvanelle Receiver App on your FireTV device", 0},
        {"Fire TV unreachable: not asked to install what it may have", "FireTV", nullptr,
         [](auto& d) { d.appExists = true; d.installed = false; d.appRequired = true; d.connected = false; }, 0ms,
         false, "Lounge cannot be reached", 0},
        {"app missing and optional: install prompt", "LGDLNATV", nullptr,
         [](auto& d) { d.appExists = true; d.installed = false; d.appRequired = false; d.connectionRequired = false; },
         0ms, false, "Install player on TV", 0, /*waitsForUser=*/true},
        {"renderer known within the wait: starts", "LGTVNative", nullptr, rendererUnknown, 0ms, true, nullptr, 0, false,
         true},
        {"renderer not known within the wait: the user is told", "LGTVNative", nullptr, rendererUnknown, 0ms, false,
         "Lounge is not ready yet", 0, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        controller.reset();
        // A fresh engine and controller per row, so counts and alerts do not leak between rows.
        engine = std::make_shared<FakeMirroringTabEngine>();
        engine->displays = std::vector<MainViewHooks::DisplaySource>{{11, ""}};
        auto device = scripted(row.alias, OVLRendererKind::UPnPRenderer,
                               row.productCap ? std::optional<std::string>(row.productCap) : std::nullopt);
        // Preset false, so a row that resets installed makes the installed check wait instead.
        device->installed = false;
        row.setup(*device);
        open(device);
        clickStart();
        // For "Samsung allowed", the TV becomes allowed after Start but before the 2 s pass, so no
        // prompt appears.
        if (std::string(row.name).starts_with("Samsung allowed")) device->connected = true;
        loop.advance(row.wait);
        loop.runUntilIdle();
        if (row.readiness) {
            // Asked for the road this machine's encoder takes; nothing starts while it waits,
            // and the loop runs on meanwhile.
            ASSERT_TRUE(device->readyCompletion);
            EXPECT_EQ(device->readyURL, "mirror://OurScreen?noHWEncoder=true");
            EXPECT_EQ(engine->count("start"), 0);
            EXPECT_FALSE(controlsIdle());
            // std::exchange empties readyCompletion before the call, so the receiver keeps no used
            // completion.
            std::exchange(device->readyCompletion, nullptr)(*row.readiness);
            loop.runUntilIdle();
        }
        EXPECT_EQ(engine->count("start"), row.started ? 1 : 0);
        EXPECT_EQ(shownAlertTitle(), row.alert ? QString(row.alert) : QString());
        EXPECT_EQ(device->launches, row.launches);
        // An attempt that has ended gives the controls back.
        if (!row.started && !row.waitsForUser) {
            EXPECT_TRUE(controlsIdle());
        }
        // A "not ready yet" ending must not block the next attempt: dismissed, then a Start with
        // readiness answered at once starts exactly once.
        if (row.readiness == false) {
            // The next Start, once the receiver is ready, starts once.
            press(0);
            device->holdReadiness = false;
            device->readyToPlay = true;
            clickStart();
            EXPECT_EQ(engine->count("start"), 1);
            EXPECT_FALSE(shownAlert());
        }
    }
}

TEST_F(MirroringScreenVCTest, SamsungAllowedDuringTheInstalledCheckRunsTheChecksAgain) {
    // Not allowed at Start, so the installed check is held; the TV becomes allowed before it
    // answers, the checks rerun and mirroring starts, and the 2 s allow prompt never appears.
    auto device = scripted("SamsungTV", OVLRendererKind::UPnPRenderer, "Y2018");
    device->connected = false;
    open(device);
    clickStart();
    EXPECT_EQ(engine->count("start"), 0);
    ASSERT_TRUE(device->installedCompletion);
    device->connected = true;
    device->installedCompletion(true);
    loop.runUntilIdle();
    EXPECT_EQ(engine->count("start"), 1);
    loop.advance(2000ms);
    loop.runUntilIdle();
    EXPECT_FALSE(shownAlert());
}

TEST_F(MirroringScreenVCTest, InstallPromptSkipStartsWithoutTheApp) {
    // App optional and connection not required leads to the install prompt instead of a start.
    auto device = scripted("LGDLNATV", OVLRendererKind::UPnPRenderer);
    device->appExists = true;
    device->installed = false;
    device->appRequired = false;
    device->connectionRequired = false;
    device->setSupportsNativePlayer(true);
    open(device);
    clickStart();
    ASSERT_EQ(shownAlertTitle(), "Install player on TV");
    // Skip clears the receiver's native-player support and starts without the app.
    press(1);  // Skip
    EXPECT_FALSE(device->supportsNativePlayer());
    EXPECT_EQ(engine->count("start"), 1);

    // "Install player" shows the instructions and gives the controls back.
    engine->setState(State::Idle);
    loop.runUntilIdle();
    device->appExists = true;
    device->setSupportsNativePlayer(true);
    clickStart();
    ASSERT_EQ(shownAlertTitle(), "Install player on TV");
    // "Install player" shows the installation page once and starts nothing.
    press(0);
    EXPECT_EQ(device->installationPages, 1);
    EXPECT_EQ(engine->count("start"), 1);
    EXPECT_TRUE(controlsIdle());
}

TEST_F(MirroringScreenVCTest, PairingPinPromptGoesOnceTheConnectionIsNoLongerRequired) {
    // Connecting while a connection is required makes Start show the pairing PIN prompt; the
    // installed answer is held.
    auto device = scripted("LGTVNative", OVLRendererKind::UPnPRenderer);
    device->appExists = true;
    device->connecting = true;
    device->connectionRequired = true;
    device->installed.reset();  // the installed check answers later
    open(device);
    clickStart();
    EXPECT_TRUE(tab().showingConnectionRequest());
    EXPECT_EQ(shownAlertTitle(), "Enter pairing pin");
    // The PIN goes to the receiver; it stays out of the log.
    controller->pinTextField()->setText("4711");
    press(0);
    EXPECT_TRUE(controller->isSentPin());

    // Once the TV no longer requires the connection, the late installed answer drops the prompt,
    // returns to the main content and starts.
    device->connecting = false;
    device->connectionRequired = false;
    device->ready = true;
    device->installedCompletion(true);
    loop.runUntilIdle();
    EXPECT_FALSE(tab().showingConnectionRequest());
    EXPECT_EQ(controller->currentSubview(), controller->mainContentSubview());
    EXPECT_EQ(engine->count("start"), 1);
}

// The TV refuses the PIN: after "Continue" the prompt comes back while the TV still pairs,
// and gives the controls back once it no longer does. "Cancel" ends the attempt, and the
// left attempt's late answer starts nothing; the next press of Start asks again and starts.
TEST_F(MirroringScreenVCTest, ARefusedPinIsAskedForAgainAndCancelGivesTheControlsBack) {
    auto device = scripted("LGTVNative", OVLRendererKind::UPnPRenderer);
    device->appExists = true;
    device->connecting = true;
    device->connectionRequired = true;
    device->installed.reset();
    open(device);
    auto typePin = [&](const char* pin) {
        ASSERT_EQ(shownAlertTitle(), "Enter pairing pin");
        controller->pinTextField()->setText(pin);
        press(0);
    };
    // A WrongPIN permission state shows "Invalid Pin"; its button 0 is "Continue".
    auto refuse = [&] {
        device->setConnectionPermissionState(OVLConnectionPermissionState::WrongPIN);
        loop.runUntilIdle();
        ASSERT_EQ(shownAlertTitle(), "Invalid Pin");
        press(0);  // Continue
    };

    clickStart();
    typePin("1111");
    refuse();
    EXPECT_EQ(shownAlertTitle(), "Enter pairing pin");
    EXPECT_FALSE(controlsIdle());
    typePin("2222");
    refuse();
    ASSERT_EQ(shownAlertTitle(), "Enter pairing pin");
    // Cancel on the PIN prompt ends the attempt and gives the controls back.
    press(1);  // Cancel
    EXPECT_TRUE(controlsIdle());
    EXPECT_FALSE(tab().showingConnectionRequest());
    EXPECT_EQ(controller->currentSubview(), controller->mainContentSubview());
    // The cancelled attempt's held completion answers late and must start nothing.
    auto leftAttempt = std::move(device->installedCompletion);
    device->connecting = false;
    device->connectionRequired = false;
    device->ready = true;
    leftAttempt(true);
    loop.runUntilIdle();
    EXPECT_EQ(engine->count("start"), 0);
    EXPECT_TRUE(controlsIdle());

    // The pairing went on without us: the next start asks again and, paired, starts.
    device->connecting = true;
    device->connectionRequired = true;
    clickStart();
    typePin("4711");
    device->connecting = false;
    device->connectionRequired = false;
    device->installedCompletion(true);
    loop.runUntilIdle();
    EXPECT_EQ(engine->count("start"), 1);

    // A refusal that ends the TV's pairing: "Continue" gives the controls back.
    engine->setState(State::Idle);
    loop.runUntilIdle();
    device->connecting = true;
    device->connectionRequired = true;
    clickStart();
    typePin("1111");
    // Pairing has ended before the refusal, so "Continue" ends the attempt instead of asking for
    // the PIN again.
    device->connecting = false;
    refuse();
    EXPECT_NE(shownAlertTitle(), "Enter pairing pin");
    EXPECT_TRUE(controlsIdle());
    EXPECT_EQ(engine->count("start"), 1);
}

}  // namespace
