/*
 * Exercises PlayFileVC, the tab that takes a local media file, probes it, copies it into a media
 * folder when the chosen receiver cannot take it as it is, and hands it to the receiver. It also
 * covers the status texts, controls and seeking that follow the published transport state. The
 * fixture builds the tab on a ManualRunLoop with a recording PlayFileServices and a
 * devices-and-media object whose observables the tests set directly to act as the receiver.
 * Background preparation is finished with settle, which pumps the loop until the tab stops
 * preparing; timed steps use loop.advance against the tab's delay constants. Gates on probe and
 * remux hold the worker at a chosen point, so stops can be raced against it.
 */
#include <gtest/gtest.h>

#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QUrl>
#include <filesystem>

#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/engine/AnalyticsTracker.h"
#include "app/engine/MirroringEngineNotifications.h"
#include "app/ui/FileDropImageView.h"
#include "app/ui/PlayFileVC.h"
#include "app/ui/SDKPlayFileServices.h"
#include "fakes/FakePlayFileServices.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/MainViewTestSupport.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/QtTestApplication.h"
#include "fakes/TestReceiverManager.h"
#include "fakes/WaitUntil.h"
#include "platform/ManualRunLoop.h"

using namespace orv;
using namespace std::chrono_literals;
using fakes::FakePlayFileServices;
using fakes::testReceiver;
namespace fs = std::filesystem;

namespace {

using State = OVLDeviceTransportState;

// A receiver that plays only through its receiver app, which is not installed.
class AppOnlyReceiver final : public OVLRendererDevice {
public:
    OVLRendererKind mrType() const override { return OVLRendererKind::ReceiverApp; }
    std::optional<bool> doesSupportNativePlayerForDevice() const override { return true; }
    std::optional<bool> isNativePlayerRequiredForDevice() const override { return true; }
    // The completion runs synchronously with false, so the tab learns during playFileAt itself
    // that the receiver app is missing; the prompt test relies on this, since it only runs the
    // loop until idle and never advances time.
    bool isNativePlayerInstalled(BoolCompletion completion) override {
        completion(false);
        return true;
    }
};

// Members are initialized in declaration order, so folder must stay above services, which is built
// from it; moving services higher would hand it an empty path. Each TEST_F gets a fresh fixture,
// but loop tests that rebuild the tab reuse the same folder and receiver manager.
class PlayFileVCTest : public ::testing::Test {
protected:
    // Time moves only through advance, so every delay the tab schedules fires at an exact,
    // test-chosen moment.
    platform::ManualRunLoop loop;
    std::shared_ptr<fakes::FakeDevicesAndMedia> devices = std::make_shared<fakes::FakeDevicesAndMedia>();
    fs::path inputs = fakes::makeTempDir("playfile-inputs");
    fs::path folder = fakes::makeTempDir("playfile-media");
    std::shared_ptr<FakePlayFileServices> services = std::make_shared<FakePlayFileServices>(folder);
    std::shared_ptr<DMRManager> receivers;
    // The media object posts through the same default notification center the tab is given in
    // makeTab, so notifications posted by the tests reach the tab.
    std::shared_ptr<Orvanelle_DevicesAndMedia> media = Orvanelle_DevicesAndMedia::create({{}, {}, {}, &platform::NotificationCenter::defaultCenter(), nullptr, nullptr});
    std::unique_ptr<PlayFileVC> tab;
    // Collects every device the tab asks to prompt for, in order, through the callback passed in
    // makeTab.
    std::vector<std::shared_ptr<OVLRendererDevice>> prompted;

    // The Qt application must exist before any widget is built. The transport state starts at
    // Stopped, which several tests rely on when they never publish Playing.
    void SetUp() override {
        fakes::qtTestApplication();
        receivers = fakes::makeTestReceiverManager(devices);
        setState(State::Stopped);
    }
    // The gates are opened before the tab goes, so a worker held in probe or remux can run to its
    // end. Deletion uses the error_code overloads, so a failure while cleaning up does not throw
    // out of TearDown.
    void TearDown() override {
        services->probeGate.open();
        services->remuxGate.open();
        tab.reset();
        std::error_code ec;
        fs::remove_all(inputs, ec);
        fs::remove_all(folder, ec);
    }

    // The tab reads the receiver manager's current device, so receiver() must be called before
    // this for the alias to take effect.
    void makeTab() {
        tab = std::make_unique<PlayFileVC>(loop, &platform::NotificationCenter::defaultCenter(), *media, *receivers, services, [this](const auto& device) { prompted.push_back(device); });
    }
    // Every receiver made here is a Chromecast named after the room. Only the alias varies, and
    // the uuid is derived from it, e.g. "uuid-CAST".
    std::shared_ptr<OVLRendererDevice> receiver(const std::string& alias, std::string name = "Living Room") {
        auto device = testReceiver(name, alias, OVLRendererKind::Chromecast, "uuid-" + alias);
        receivers->setCurrentDevice(device);
        return device;
    }
    // A file the fake probe knows; its bytes do not matter.
    std::string file(const std::string& name, std::optional<MediaConverter::CheckResult> probe =
                                                  FakePlayFileServices::video(90)) {
        // The probe result is keyed by the path string the tab will ask about. Passing nullopt
        // leaves the path unknown to the probe, which is how notes.txt gets refused.
        const fs::path path = inputs / name;
        fakes::writeFile(path, "not really " + name);
        if (probe) services->probes[path.string()] = *probe;
        return path.string();
    }
    void setState(State state) {
        // The observable holds a raw int32, so the enum is cast; observers then run on the loop.
        media->transportStateObservable().set(static_cast<int32_t>(state));
    }
    void publish(double position, double duration) {
        // Duration is set before position, so a reaction to the position change already reads the
        // duration that belongs with it.
        media->durationObservable().set(duration);
        media->trackPositionObservable().set(position);
    }
    // Runs the main loop until the background preparation has handed over its result.
    void settle(PlayFileVC* which = nullptr) {
        // With no argument, the fixture's own tab is used; the popover tests pass the tab the
        // controller created.
        PlayFileVC* t = which ? which : tab.get();
        // The worker hands its result over through the loop, so the loop is run on every poll. An
        // ASSERT failure here returns only from settle, with the message attached.
        ASSERT_TRUE(fakes::waitUntil([&] {
            loop.runUntilIdle();
            return !t->isPreparing();
        })) << "the preparation never ended";
        // Drains whatever the handover itself queued, such as the scheduled start of playback.
        loop.runUntilIdle();
    }
    // The popover with the file tab shown, as a person opens it.
    std::shared_ptr<MainViewController> popoverOnTheFileTab(const std::shared_ptr<fakes::RecordingActivities>& activities) {
        // The services are set after the first tab is selected and before the file tab is, and
        // callers then fetch the file tab through currentTabViewSubviewVC.
        activities->setReceiverManager(receivers);
        auto controller = std::make_shared<MainViewController>(
            loop, *media,
            MainViewController::Collaborators{.hooks = activities,
                                              .center = &platform::NotificationCenter::defaultCenter(),
                                              .settings = &platform::UserDefaults::standard()});
        controller->viewDidLoad();
        controller->selectTab(0);
        controller->setPlayFileServices(services);
        controller->selectTab(1);
        return controller;
    }
    // Picked, prepared and handed to the SDK.
    void playToTheReceiver(const std::string& path) {
        tab->playFileAt(path);
        settle();
        // The play reaches the services only after kStartPlaybackDelay, so without this advance no
        // "play" call would be logged.
        loop.advance(PlayFileVC::kStartPlaybackDelay);
        ASSERT_TRUE(tab->isPlayingFile());
    }

    template <class W>
    W* widget(const char* name) const {
        // Widgets are found by object name among all descendants of the tab's view. A missing one
        // is reported with its name.
        auto* w = tab->view()->findChild<W*>(name);
        EXPECT_TRUE(w) << name;
        return w;
    }
    bool shown(const char* name) const { return !widget<QWidget>(name)->isHidden(); }
    bool buttonShows(const char* image) const {
        // QIcon has no equality of its source, so both icons are rendered at 32 pixels and their
        // images are compared.
        const QIcon icon = widget<QToolButton>("playPauseMediaFileButton")->icon();
        return !icon.isNull() && icon.pixmap(32).toImage() == QIcon(image).pixmap(32).toImage();
    }
    QString status() const { return widget<QLabel>("mediaPlaybackStatusLabel")->text(); }
    // Red is detected only as the word "red" in the label's style sheet.
    bool statusIsRed() const { return widget<QLabel>("mediaPlaybackStatusLabel")->styleSheet().contains("red"); }
    std::vector<std::string> copies() const {
        std::vector<std::string> names;
        // Lists the bare file names in the media folder; tests only count them or check that the
        // list is empty.
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        return names;
    }
    std::vector<std::string> calls(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : services->log.calls())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
};

// ---- which files are served as they are ---------------------------------------------------

struct ExtensionCase {
    const char* file;
    const char* alias;
    // True when the tab serves the file as it is rather than copying it.
    bool unchanged;
};
// mp4 is served as it is on any alias shown. mkv is served only on SamsungTV and LGDLNATV. divx
// passes on LGDLNATV but not on SamsungTV. ts passes for SamsungTVNative and TVNative but not for
// "SamsungTVNative_Manual" or an empty alias. A name without an extension, avi on CASTGoogle, and
// m2ts are never served as they are.
const ExtensionCase kExtensionCases[] = {
    {"a.mp4", "CAST", true},          {"a.MP4", "SomethingElse", true},    {"a.mkv", "CAST", false},
    {"a.mkv", "SamsungTV", true},     {"a.mkv", "LGDLNATV", true},         {"a.webm", "LGTVNative", true},
    {"a.divx", "LGDLNATV", true},     {"a.divx", "SamsungTV", false},      {"a.tp", "LGTVNative", true},
    {"a.ts", "SamsungTVNative", true}, {"a.ts", "TVNative", true},         // a part of "SamsungTVNative"
    {"a.ts", "SamsungTVNative_Manual", false}, {"a.ts", "", false},        {"a.avi", "CASTGoogle", false},
    {"noextension", "SamsungTV", false}, {"a.m2ts", "LGDLNATV", false},
};

TEST(PlayFileVCExtensions, ServedUnchangedByExtensionAndReceiverKind) {
    for (const auto& c : kExtensionCases) {
        SCOPED_TRACE(std::string(c.file) + " on " + c.alias);
        // A directory is prefixed because the check takes a full path, not a bare name.
        EXPECT_EQ(PlayFileVC::isFileExtensionSupported(std::string("/m/") + c.file, c.alias), c.unchanged);
    }
}

// ---- the texts of position and status -----------------------------------------------------

TEST(PlayFileVCTexts, PositionFieldNeverWrapsHours) {
    // Worked values: 3725 s is 1 h 2 min 5 s, giving "01:02:05". 65.9 s shows as 00:01:05, so the
    // fraction is dropped, not rounded. A zero duration gives "-:-:-" with no spaces around the
    // slash, and 0/0 gives an empty text. 360000 s is 100 hours and is written out in full.
    struct Case {
        double position, duration;
        const char* text;
    } cases[] = {
        {0, 0, ""},
        {42, 0, "00:00:42/-:-:-"},
        {3725, 5400, "01:02:05 / 01:30:00"},
        {65.9, 5400, "00:01:05 / 01:30:00"},
        {360000, 0, "100:00:00/-:-:-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PlayFileVC::trackPositionText(c.position, c.duration), c.text);
    }
}

TEST_F(PlayFileVCTest, StatusTextWhilePlayingWrapsHoursAtAHundred) {
    receiver("CAST");
    makeTab();
    // Nothing has been played yet, so there is no description at all.
    EXPECT_FALSE(tab->appStatusDescription());
    playToTheReceiver(file("movie.mp4"));
    setState(State::Playing);
    // 360725 s is 100 h 12 min 5 s; the status below shows 00:12:05, so the hours there wrap at a
    // hundred, unlike the position field.
    publish(360000 + 725, 0);
    EXPECT_EQ(tab->appStatusDescription(), "Playing file at Living Room (00:12:05)");
    setState(State::Paused);
    EXPECT_EQ(tab->appStatusDescription(), "Paused file at Living Room (00:12:05)");
    // A file that ends by itself still counts as playing until the tab stops it.
    setState(State::Stopped);
    loop.runUntilIdle();
    EXPECT_TRUE(tab->isPlayingFile());
}

// ---- preparing: probe, copy, play ---------------------------------------------------------

struct PreparationCase {
    const char* name;
    const char* alias;
    std::optional<MediaConverter::CheckResult> probe;
    bool remuxSucceeds;
    // Each row runs with a new tab and a new receiver of that alias in the same fixture, so the
    // media folder must be empty again at the end of every row.
    bool copied;    // a copy in the media folder is what gets played
    bool played;
    bool refused;   // the red message
};
const PreparationCase kPreparationCases[] = {
    {"movie.mp4", "CAST", FakePlayFileServices::video(90), true, false, true, false},
    {"silent.mp4", "CAST", FakePlayFileServices::video(90, false), true, true, true, false},
    {"movie.mkv", "CAST", FakePlayFileServices::video(90), true, true, true, false},
    {"movie.mkv", "LGDLNATV", FakePlayFileServices::video(90), true, false, true, false},
    {"movie.divx", "SamsungTV", FakePlayFileServices::video(90), true, true, true, false},
    {"broken.mkv", "CAST", FakePlayFileServices::video(90), false, false, false, true},
    {"notes.txt", "CAST", std::nullopt, true, false, false, true},
    {"song.m4a", "CAST", MediaConverter::CheckResult{false, true, 0, false, true}, true, false, false, true},
};

TEST_F(PlayFileVCTest, ProbesCopiesWhenTheReceiverNeedsItAndPlays) {
    for (const auto& c : kPreparationCases) {
        SCOPED_TRACE(std::string(c.name) + " on " + c.alias);
        receiver(c.alias);
        makeTab();
        services->remuxSucceeds = c.remuxSucceeds;
        // Taking the log empties it, so only this row's calls are counted.
        services->log.take();
        const std::string path = file(c.name, c.probe);
        // A file URL is passed here, while other tests pass plain paths; playFileAt is expected to
        // take both.
        tab->playFileAt(PlayFileVC::fileURLForPath(path).toStdString());
        // The preparing text is checked before settle, so it must already be set by the time
        // playFileAt returns.
        EXPECT_EQ(status(), "Preparing the media file…");
        settle();
        loop.advance(PlayFileVC::kStartPlaybackDelay);

        const auto plays = calls("play ");
        ASSERT_EQ(plays.size(), c.played ? 1u : 0u);
        EXPECT_EQ(tab->isPlayingFile(), c.played);
        if (c.played) {
            // The played path is the copy when one was made, otherwise the original. The logged
            // call names the file URL, the receiver, the directory served from and the 90 s
            // duration from the probe.
            const std::string served = c.copied ? tab->dlnaFilePath().value() : path;
            EXPECT_EQ(plays[0], "play " + PlayFileVC::fileURLForPath(served).toStdString() + " on Living Room from " +
                                    fs::path(served).parent_path().string() + " (90 s)");
            EXPECT_EQ(fs::path(served).parent_path() == folder, c.copied);
            EXPECT_EQ(status(), "Starting playback on TV…");
            EXPECT_TRUE(shown("stopButton"));
        }
        EXPECT_EQ(copies().size(), c.copied ? 1u : 0u) << "a failed copy is never left behind";
        // Refused rows show the red label, and played rows must not.
        EXPECT_EQ(statusIsRed() && shown("mediaPlaybackStatusLabel"), c.refused);
        if (c.refused) {
            EXPECT_EQ(status(), "Sorry, this file is not supported");
            EXPECT_FALSE(tab->dlnaFilePath());
            EXPECT_FALSE(shown("playPauseMediaFileButton"));
        }
        // Destroying the tab removes the copy it made, so the next row starts with an empty
        // folder.
        tab.reset();
        EXPECT_TRUE(copies().empty()) << "the tab's copies go with it";
    }
}

TEST_F(PlayFileVCTest, WithoutAFolderForTheCopyTheFileIsRefused) {
    receiver("CAST");
    makeTab();
    // With no media folder, an mkv on CAST has nowhere to be copied, and the expected result is a
    // red refusal with no play.
    services->noFolder = true;
    tab->playFileAt(file("movie.mkv"));
    settle();
    loop.advance(1s);
    EXPECT_TRUE(calls("play ").empty());
    EXPECT_TRUE(statusIsRed());
}

TEST_F(PlayFileVCTest, RemuxShowsABarThatFollowsTheConverter) {
    receiver("CAST");
    makeTab();
    // Closing the gate holds the worker inside remux, so the tab's in-progress view can be
    // inspected.
    services->remuxGate.close();
    tab->playFileAt(file("movie.mkv"));
    ASSERT_TRUE(fakes::waitUntil([&] { return services->remuxGate.reached(); }));
    // Progress arrives on the loop, so it is pumped until the bar shows 25 of 100.
    ASSERT_TRUE(fakes::waitUntil([&] {
        loop.runUntilIdle();
        return widget<QProgressBar>("mediaPlaybackProgressIndicator")->value() == 25;
    }));
    auto* bar = widget<QProgressBar>("mediaPlaybackProgressIndicator");
    EXPECT_EQ(bar->maximum(), 100) << "a bar, not a spinner";
    EXPECT_TRUE(shown("mediaPlaybackProgressIndicator"));
    EXPECT_EQ(status(), "Preparing the media file…");
    EXPECT_EQ(widget<QLabel>("fileNameField")->text(), "movie.mkv");
    EXPECT_FALSE(shown("playPauseMediaFileButton"));
    services->remuxGate.open();
    settle();
    // In Qt, a maximum of 0 with a minimum of 0 makes the bar a busy indicator instead of a
    // percentage.
    EXPECT_EQ(bar->maximum(), 0) << "the spinner while the receiver starts";
}

// ---- stopping -----------------------------------------------------------------------------

TEST_F(PlayFileVCTest, StopDuringARemuxAbortsItAndDeletesTheCopy) {
    receiver("CAST");
    makeTab();
    services->remuxGate.close();
    tab->playFileAt(file("movie.mkv"));
    ASSERT_TRUE(fakes::waitUntil([&] { return services->remuxGate.reached(); }));
    loop.runUntilIdle();
    // The copy already exists while remux is held, so the stop must delete a file that is only
    // partly written.
    ASSERT_EQ(copies().size(), 1u);
    ASSERT_TRUE(shown("stopButton"));
    // The stop arrives through the visible button, not the method, while the worker is still
    // blocked.
    widget<QPushButton>("stopButton")->click();
    settle();
    loop.advance(1s);
    EXPECT_TRUE(copies().empty());
    EXPECT_TRUE(calls("play ").empty());
    EXPECT_FALSE(tab->dlnaFilePath());
    // An aborted preparation clears the status label and shows no message.
    EXPECT_FALSE(shown("mediaPlaybackStatusLabel")) << "no message for an abort";
    EXPECT_FALSE(shown("mediaPlaybackProgressIndicator"));
}

// Starting a copy clears the converter's abort flag, so a stop that came first must still win.
TEST_F(PlayFileVCTest, StopBeforeTheRemuxStartsIsNotLostWhenTheCopyBegins) {
    receiver("CAST");
    makeTab();
    // Holding the probe puts the stop before any remux starts; no remux call may follow once the
    // probe returns.
    services->probeGate.close();
    tab->playFileAt(file("movie.mkv"));
    ASSERT_TRUE(fakes::waitUntil([&] { return services->probeGate.reached(); }));
    tab->stopPlayingFile();
    services->probeGate.open();
    settle();
    loop.advance(1s);
    EXPECT_TRUE(calls("play ").empty());
    EXPECT_TRUE(calls("remux ").empty());
    EXPECT_TRUE(copies().empty());
    EXPECT_FALSE(tab->dlnaFilePath());
}

TEST_F(PlayFileVCTest, StopDuringTheStartDelayKeepsTheFileFromStarting) {
    receiver("CAST");
    makeTab();
    tab->playFileAt(file("movie.mp4"));
    settle();
    // The file is prepared but its start is still waiting out kStartPlaybackDelay; the stop must
    // cancel that pending start.
    tab->stopPlayingFile();
    loop.advance(1s);
    EXPECT_TRUE(calls("play ").empty());
    EXPECT_FALSE(tab->isPlayingFile());
    // The prepared file stays available, so the play button comes back.
    EXPECT_TRUE(shown("playPauseMediaFileButton")) << "the prepared file can be played again";
}

TEST_F(PlayFileVCTest, EveryWaitingCompletionRunsOnceWhenTheReceiverReportsTheStop) {
    receiver("CAST");
    makeTab();
    playToTheReceiver(file("movie.mp4"));
    setState(State::Playing);
    loop.runUntilIdle();
    int first = 0, second = 0;
    // Both completions wait on the same stop; the second request must not send another stop to the
    // receiver.
    tab->stopPlayingFileWithCompletionBlock([&] { ++first; });
    tab->stopPlayingFileWithCompletionBlock([&] { ++second; });
    loop.runUntilIdle();
    EXPECT_EQ(first + second, 0) << "not before the receiver stopped";
    EXPECT_EQ(calls("stop ").size(), 1u) << "the second request finds the file already stopping";
    setState(State::Stopped);
    loop.runUntilIdle();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    // Passing the confirmation timeout after Stopped must not run the completions a second time.
    loop.advance(PlayFileVC::kStopConfirmationTimeout);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(shown("stopButton"));
    EXPECT_TRUE(shown("playPauseMediaFileButton"));
}

TEST_F(PlayFileVCTest, AStopTheReceiverNeverConfirmsEndsAfterFiveSeconds) {
    receiver("CAST");
    makeTab();
    playToTheReceiver(file("movie.mp4"));
    setState(State::Playing);
    loop.runUntilIdle();
    int first = 0, second = 0;
    tab->stopPlayingFileWithCompletionBlock([&] { ++first; });
    // The second request arrives 2 s after the first. The timeout is counted from the first
    // request: nothing has run at T - 1 ms, where T is kStopConfirmationTimeout, and both run at T
    // exactly, so the later request does not restart the wait.
    loop.advance(2s);
    tab->stopPlayingFileWithCompletionBlock([&] { ++second; });
    loop.advance(PlayFileVC::kStopConfirmationTimeout - 2s - 1ms);
    EXPECT_EQ(first + second, 0);
    loop.advance(1ms);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(tab->isPlayingFile());
}

TEST_F(PlayFileVCTest, StopWhileTheReceiverAlreadyStoppedRunsTheCompletionAtOnce) {
    receiver("CAST");
    makeTab();
    playToTheReceiver(file("movie.mp4"));
    bool done = false;
    // The receiver's state was never moved off Stopped, so the completion runs without waiting,
    // although a stop is still sent once.
    tab->stopPlayingFileWithCompletionBlock([&] { done = true; });
    loop.runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_EQ(calls("stop "), std::vector<std::string>{"stop Living Room"});
}

// ---- choosing again -----------------------------------------------------------------------

TEST_F(PlayFileVCTest, TheSameFileAgainReplaysAtOnceAndADifferentOneDropsTheOldCopy) {
    receiver("CAST");
    makeTab();
    const std::string first = file("first.mkv");
    playToTheReceiver(first);
    // The mkv on CAST was copied, so there is a copy path to compare against on the replay.
    const std::string copy = tab->dlnaFilePath().value();
    tab->stopPlayingFile();
    loop.runUntilIdle();
    services->log.take();

    // Choosing the same file again reuses the prepared copy. The status jumps straight to
    // starting, with the busy indicator and no probe.
    tab->playFileAt(first);
    loop.runUntilIdle();
    EXPECT_EQ(status(), "Starting playback on TV…") << "no new preparation";
    EXPECT_EQ(widget<QProgressBar>("mediaPlaybackProgressIndicator")->maximum(), 0);
    loop.advance(PlayFileVC::kStartPlaybackDelay);
    EXPECT_TRUE(calls("probe ").empty());
    EXPECT_EQ(calls("play ").size(), 1u);
    EXPECT_EQ(tab->dlnaFilePath(), copy);
    tab->stopPlayingFile();
    loop.runUntilIdle();

    // With the probe held, the old copy must already be gone by the time playFileAt returns for
    // the new file.
    services->probeGate.close();
    tab->playFileAt(file("second.mkv"));
    EXPECT_FALSE(fs::exists(copy)) << "deleted before the new file is probed";
    services->probeGate.open();
    settle();
}

TEST_F(PlayFileVCTest, ANewFileOnACastReceiverWaitsFourSecondsAfterTheStop) {
    receiver("CASTGoogle");
    makeTab();
    playToTheReceiver(file("first.mp4"));
    setState(State::Playing);
    loop.runUntilIdle();
    services->log.take();
    // Choosing a new file while the CASTGoogle receiver plays first sends a stop.
    tab->playFileAt(file("second.mp4"));
    EXPECT_EQ(calls("stop "), std::vector<std::string>{"stop Living Room"});
    setState(State::Stopped);
    loop.runUntilIdle();
    // The new file is probed only kCastNextFileDelay after the receiver reports Stopped; at 1 ms
    // short of it, no probe has started.
    loop.advance(PlayFileVC::kCastNextFileDelay - 1ms);
    EXPECT_TRUE(calls("probe ").empty());
    loop.advance(1ms);
    settle();
    EXPECT_EQ(calls("probe "), std::vector<std::string>{"probe second.mp4"});
}

TEST_F(PlayFileVCTest, AMissingReceiverAppPromptsInsteadOfPlaying) {
    auto device = std::make_shared<AppOnlyReceiver>();
    device->setFriendlyName("Kitchen");
    device->setAlias("SamsungTVNative");
    receivers->setCurrentDevice(device);
    makeTab();
    // The missing receiver app is found before any preparation, so only the loop is run here.
    tab->playFileAt(file("movie.mp4"));
    loop.runUntilIdle();
    ASSERT_EQ(prompted.size(), 1u);
    EXPECT_EQ(prompted[0], device);
    // No thumbnail was requested, so the file is never opened.
    EXPECT_EQ(services->thumbnails.load(), 0) << "the file is not even looked at";
    EXPECT_FALSE(shown("mediaPlaybackStatusLabel"));
}

// ---- the published state and the controls --------------------------------------------------

TEST_F(PlayFileVCTest, ControlsFollowThePublishedTransportState) {
    receiver("CAST");
    makeTab();
    playToTheReceiver(file("movie.mp4"));
    auto* slider = widget<QSlider>("trackPositionSlider");
    setState(State::Playing);
    // At position 30 s of 120 s, the slider, which runs 0 to 100, sits at 30/120 × 100 = 25.
    publish(30, 120);
    loop.runUntilIdle();
    EXPECT_TRUE(shown("playPauseMediaFileButton") && shown("stopButton") && shown("trackPositionField"));
    EXPECT_FALSE(shown("mediaPlaybackStatusLabel"));
    EXPECT_TRUE(slider->isEnabled());
    EXPECT_EQ(slider->value(), 25);
    EXPECT_EQ(widget<QLabel>("trackPositionField")->text(), "00:00:30 / 00:02:00");
    EXPECT_TRUE(buttonShows(PlayFileVC::kPauseImage));

    // Clicking pause disables the slider immediately, before the receiver confirms Paused.
    widget<QToolButton>("playPauseMediaFileButton")->click();
    EXPECT_EQ(calls("pause "), std::vector<std::string>{"pause Living Room"});
    EXPECT_FALSE(slider->isEnabled());
    setState(State::Paused);
    loop.runUntilIdle();
    EXPECT_FALSE(slider->isEnabled());
    // Clicking again while paused sends pause a second time, since the services toggle pause
    // themselves.
    widget<QToolButton>("playPauseMediaFileButton")->click();
    EXPECT_EQ(calls("pause ").size(), 2u) << "the facade toggles";

    EXPECT_TRUE(buttonShows(PlayFileVC::kPlayImage));
    setState(State::Stopped);
    loop.runUntilIdle();
    EXPECT_FALSE(shown("stopButton"));
    // Stopped resets the slider to 0 and disables it.
    EXPECT_EQ(slider->value(), 0);
    EXPECT_FALSE(slider->isEnabled());
    services->log.take();
    // Playing again after a stop replays the prepared file without a probe and records one usage
    // event.
    widget<QToolButton>("playPauseMediaFileButton")->click();
    loop.advance(PlayFileVC::kStartPlaybackDelay);
    EXPECT_EQ(calls("play ").size(), 1u) << "the prepared file again";
    EXPECT_TRUE(calls("probe ").empty());
    EXPECT_EQ(calls("event "), std::vector<std::string>{"event User starts playing file"});
}

TEST_F(PlayFileVCTest, ReceiversControlledByTheirRemoteShowLess) {
    // Per alias: whether the play/pause button, the stop button, slider seeking and the
    // remote-control hint are shown while playing. TCLTV alone also hides Stop while starting.
    struct Case {
        const char* alias;
        bool controls, stop, seeking, hint;
    } cases[] = {
        {"TCLTV", false, false, false, true},
        {"PhilipsTV", true, true, false, false},
        {"ToshibaTV", false, true, false, false},
        {"LGDLNATV", true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        setState(State::Stopped);
        receiver(c.alias);
        makeTab();
        playToTheReceiver(file("movie.mp4"));
        // The stop button is checked while the receiver is still starting; only TCLTV hides it
        // then.
        EXPECT_EQ(shown("stopButton"), std::string(c.alias) != "TCLTV") << "while starting";
        setState(State::Playing);
        loop.runUntilIdle();
        EXPECT_EQ(shown("playPauseMediaFileButton"), c.controls);
        EXPECT_EQ(shown("stopButton"), c.stop);
        EXPECT_EQ(widget<QSlider>("trackPositionSlider")->isEnabled(), c.seeking);
        EXPECT_EQ(shown("mediaInformationLabel"), c.hint);
        if (c.hint) {
            EXPECT_EQ(widget<QLabel>("mediaInformationLabel")->text(),
                      "Use your Remote Control to Stop the video playback");
        }
        tab.reset();
    }
}

// Once stopped, only the set without a pause button gets the play button's "Play media" hint.
TEST_F(PlayFileVCTest, AStopShowsThePlayButtonAndOnlyTheStopOnlySetGetsItsHint) {
    for (const char* alias : {"ToshibaTV", "LGDLNATV"}) {
        SCOPED_TRACE(alias);
        const bool stopOnly = std::string(alias) == "ToshibaTV";
        setState(State::Stopped);
        receiver(alias);
        makeTab();
        playToTheReceiver(file("movie.mp4"));
        setState(State::Playing);
        loop.runUntilIdle();
        setState(State::Stopped);
        loop.runUntilIdle();
        EXPECT_TRUE(shown("playPauseMediaFileButton"));
        EXPECT_FALSE(shown("stopButton"));
        EXPECT_FALSE(widget<QSlider>("trackPositionSlider")->isEnabled());
        // Only the stop-only set, ToshibaTV, gets the "Play media" tooltip on its play button.
        EXPECT_EQ(widget<QToolButton>("playPauseMediaFileButton")->toolTip() == "Play media", stopOnly);
        tab.reset();
    }
}

// ---- seeking ------------------------------------------------------------------------------

TEST_F(PlayFileVCTest, DraggingTheSliderSeeksOnceASecondAfterTheLastMove) {
    receiver("CAST");
    makeTab();
    playToTheReceiver(file("movie.mkv"));
    // An mkv on CAST is copied, so a prepared file exists for the seek to act on.
    ASSERT_TRUE(tab->dlnaFilePath().has_value());
    setState(State::Playing);
    publish(10, 200);
    loop.runUntilIdle();
    auto* slider = widget<QSlider>("trackPositionSlider");
    // Three moves, 300 ms apart. Each one restarts a one-second wait, counted from the last move.
    for (int value : {20, 35, 50}) {
        slider->setValue(value);
        loop.advance(300ms);
    }
    // Slider 50 of a 200 s duration is 100 s, shown as 00:01:40 before any seek is sent.
    EXPECT_EQ(widget<QLabel>("trackPositionField")->text(), "00:01:40 / 00:03:20") << "shown at once";
    // The receiver's own reports do not pull the slider back while the seek waits.
    publish(11, 200);
    loop.runUntilIdle();
    EXPECT_EQ(slider->value(), 50);
    // 300 ms have already passed since the last move, so 700 ms less 1 ms is still short of the
    // second.
    loop.advance(1s - 300ms - 1ms);
    EXPECT_TRUE(calls("seek ").empty());
    loop.advance(1ms);
    // 50% of 200 s gives the 100.0 s seek target.
    EXPECT_EQ(calls("seek "), std::vector<std::string>{"seek on Living Room to 100.0"});
    EXPECT_FALSE(tab->isSeekPending());
    publish(101, 200);
    loop.runUntilIdle();
    // 101/200 × 100 is 50.5, shown as 51, so the slider rounds rather than truncating.
    EXPECT_EQ(slider->value(), 51);
}

TEST_F(PlayFileVCTest, SeekingWithoutAPreparedFileIsOnlyLogged) {
    receiver("CAST");
    makeTab();
    publish(0, 100);
    // No file has been prepared, so moving the slider and waiting two seconds sends no seek.
    widget<QSlider>("trackPositionSlider")->setValue(40);
    loop.advance(2s);
    EXPECT_TRUE(calls("seek ").empty());
}

// ---- the picture well ---------------------------------------------------------------------

TEST_F(PlayFileVCTest, DroppedFileIsPlayedAndDropsAreRefusedWhileThePanelRuns) {
    receiver("CAST");
    makeTab();
    const std::string path = file("dropped.mp4");
    auto* well = widget<FileDropImageView>("fileDropImageView");

    QMimeData remote;
    remote.setUrls({QUrl("http://example.invalid/movie.mp4")});
    // A non-local URL is not offered as droppable.
    EXPECT_TRUE(well->droppableFileURL(&remote).isEmpty());

    QMimeData local;
    local.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
    bool offeredDuringPanel = true;
    // The panel callback checks whether the well would take a drop while the panel is open;
    // returning nullopt acts as a cancelled panel.
    tab->setOpenPanel([&]() -> std::optional<std::string> {
        offeredDuringPanel = !well->droppableFileURL(&local).isEmpty();
        return std::nullopt;
    });
    widget<QPushButton>("openMediaFileButton")->click();
    EXPECT_FALSE(offeredDuringPanel);

    // Once the panel is closed, both the drag enter and the drop are accepted, and the dropped
    // file goes through the normal preparation.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &local, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(well, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &local, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(well, &drop);
    EXPECT_TRUE(drop.isAccepted());
    settle();
    loop.advance(PlayFileVC::kStartPlaybackDelay);
    EXPECT_EQ(calls("play ").size(), 1u);
    EXPECT_EQ(tab->mediaFilePath(), path);
}

TEST_F(PlayFileVCTest, ThePanelsChoiceIsPreparedWithItsThumbnail) {
    receiver("CAST");
    makeTab();
    const std::string path = file("chosen.mp4");
    tab->setOpenPanel([&] { return std::optional<std::string>(path); });
    std::vector<uint8_t> red;
    // Eight RGBA pixels of opaque red make the 4 × 2 thumbnail the services will return.
    for (int i = 0; i < 4 * 2; ++i) red.insert(red.end(), {255, 0, 0, 255});
    services->thumbnailAnswer = MediaThumbnail(4, 2, red);
    widget<QPushButton>("openMediaFileButton")->click();
    settle();
    EXPECT_EQ(calls("probe "), std::vector<std::string>{"probe chosen.mp4"});
    // The well shows the thumbnail at its own 4 × 2 size; its last pixel is checked for red.
    const QImage shown = widget<FileDropImageView>("fileDropImageView")->pixmap().toImage();
    ASSERT_EQ(shown.size(), QSize(4, 2));
    EXPECT_EQ(QColor(shown.pixel(3, 1)), QColor(Qt::red));
    EXPECT_EQ(widget<QLabel>("fileNameField")->text(), "chosen.mp4");
}

// ---- in the popover ------------------------------------------------------------------------

TEST_F(PlayFileVCTest, QuittingWhileAFilePlaysStopsItAndThenDeletesTheCopy) {
    receiver("CAST");
    auto activities = std::make_shared<fakes::RecordingActivities>();
    auto controller = popoverOnTheFileTab(activities);
    // The controller owns the file tab; the tests reach it only through currentTabViewSubviewVC.
    auto* shown = dynamic_cast<PlayFileVC*>(controller->currentTabViewSubviewVC());
    ASSERT_TRUE(shown);
    shown->playFileAt(file("movie.mkv"));
    settle(shown);
    loop.advance(PlayFileVC::kStartPlaybackDelay);
    setState(State::Playing);
    loop.runUntilIdle();
    EXPECT_TRUE(controller->isPlayingFile());
    EXPECT_FALSE(controller->isIdle());

    bool stopped = false;
    // Quitting sends a stop, but the completion waits for the receiver to report Stopped.
    controller->stopActivitiesWithCompletionBlock([&] { stopped = true; });
    loop.runUntilIdle();
    EXPECT_EQ(calls("stop "), std::vector<std::string>{"stop Living Room"});
    EXPECT_FALSE(stopped);
    EXPECT_EQ(copies().size(), 1u) << "the receiver may still be reading it";
    setState(State::Stopped);
    loop.runUntilIdle();
    // Only after Stopped does the completion run and the copy get deleted.
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(copies().empty());
    EXPECT_TRUE(activities->calls.empty()) << "the tab answered, not the stand-in";
    controller.reset();
}

// A play that ends without having played, as each road reports it to the popover: the pane
// says so in red, the status line and the tray image go back to idle, Stop goes, and the next
// play of the same file plays. A TV that only loaded the URI (its Stopped comes first) plays on.
struct RefusedPlayCase {
    const char* road;
    const char* alias;
    OVLRendererKind kind;
    // States published one after another after the play is handed over.
    std::vector<State> published;  // by the facade after the hand-off
    bool engineError105;           // the SDK's failure, through the engine
    // Whether the play must end up refused; the last row expects it to keep playing.
    bool fails;
};
// clang-format off
const RefusedPlayCase kRefusedPlayCases[] = {
    {"Cast: LAUNCH_ERROR or LOAD_FAILED, then the watchdog's stop", "CASTGoogle", OVLRendererKind::Chromecast,
     {State::Stopped}, false, true},
    {"Cast: LOAD taken, the session ends before it plays", "CAST", OVLRendererKind::Chromecast,
     {State::Buffering, State::Stopped}, false, true},
    {"DLNA: the renderer took up the play and gave up", "LGDLNATV", OVLRendererKind::UPnPRenderer,
     {State::Transitioning, State::Stopped}, false, true},
    {"DLNA: the play task failed after the TV loaded the URI", "SamsungTV", OVLRendererKind::UPnPRenderer,
     {State::NoMediaPresent, State::Stopped}, true, true},
    {"DLNA: the play task failed while the TV was on its way", "LGDLNATV", OVLRendererKind::UPnPRenderer,
     {State::Transitioning}, true, true},
    {"LG family: the TV's renderer is not known yet", "LGTVNative", OVLRendererKind::ReceiverApp,
     {}, true, true},
    {"DLNA: a TV that only loaded the URI, then plays", "SamsungTV", OVLRendererKind::UPnPRenderer,
     {State::NoMediaPresent, State::Stopped, State::Transitioning, State::Playing}, false, false},
};
// clang-format on

TEST_F(PlayFileVCTest, APlayThatEndsWithoutPlayingShowsTheFailureAndLeavesThePopoverIdle) {
    for (const auto& c : kRefusedPlayCases) {
        SCOPED_TRACE(c.road);
        setState(State::Stopped);
        receivers->setCurrentDevice(
            testReceiver("Living Room", c.alias, c.kind, std::string("uuid-") + c.alias));
        auto activities = std::make_shared<fakes::RecordingActivities>();
        auto controller = popoverOnTheFileTab(activities);
        auto* shown = dynamic_cast<PlayFileVC*>(controller->currentTabViewSubviewVC());
        ASSERT_TRUE(shown);
        auto* stop = shown->view()->findChild<QPushButton*>("stopButton");
        auto* label = shown->view()->findChild<QLabel*>("mediaPlaybackStatusLabel");
        const std::string path = file("movie.mp4");
        // A full play, from choosing the file to the handover after kStartPlaybackDelay; it is
        // used once for the first try and once for the retry.
        auto play = [&] {
            shown->playFileAt(path);
            settle(shown);
            loop.advance(PlayFileVC::kStartPlaybackDelay);
            loop.runUntilIdle();
        };

        play();
        ASSERT_TRUE(shown->isPlayingFile());
        EXPECT_EQ(controller->appStatusText(), "Playing file at Living Room (00:00:00)");
        for (State state : c.published)
            media->transportStateObservable().setAlways(static_cast<int32_t>(state));
        if (c.engineError105) {
            platform::ValueDictionary info;
            // The failure reaches the tab as the engine's error notification, with code 105 under
            // the controller's error key.
            info.set(MainViewController::kErrorCodeKey, platform::Value(int64_t(105)));
            platform::NotificationCenter::defaultCenter().post(kMirroringEngineErrorNotification, nullptr,
                                                               info);
            loop.runUntilIdle();
            // The receiver confirms the stop that the failure asked for.
            setState(State::Stopped);
        }
        loop.runUntilIdle();
        if (!c.fails) {
            EXPECT_TRUE(shown->isPlayingFile());
            EXPECT_EQ(controller->appStatusText(), "Playing file at Living Room (00:00:00)");
            EXPECT_EQ(controller->statusItemImage(), MainViewController::kStatusItemImageActive);
            EXPECT_FALSE(stop->isHidden());
            EXPECT_TRUE(label->isHidden());
            controller.reset();
            continue;
        }
        EXPECT_FALSE(shown->isPlayingFile());
        EXPECT_EQ(controller->appStatusText(), "Currently idle");
        EXPECT_EQ(controller->statusItemImage(), MainViewController::kStatusItemImage);
        EXPECT_TRUE(stop->isHidden());
        EXPECT_FALSE(label->isHidden());
        EXPECT_EQ(label->text(), "Sorry, cannot play the file");
        EXPECT_TRUE(label->styleSheet().contains("red"));
        // The receiver's later word on the ended play leaves the failure in view.
        media->transportStateObservable().setAlways(static_cast<int32_t>(State::Stopped));
        loop.advance(PlayFileVC::kStopConfirmationTimeout);
        EXPECT_EQ(label->text(), "Sorry, cannot play the file");
        EXPECT_FALSE(label->isHidden());

        // The next play of the same file is handed over and plays.
        services->log.take();
        // The retry reuses the prepared file; the status is the starting text until the receiver
        // reports Playing.
        play();
        EXPECT_EQ(calls("play ").size(), 1u);
        EXPECT_TRUE(calls("probe ").empty()) << "the prepared file again";
        EXPECT_TRUE(shown->isPlayingFile());
        EXPECT_EQ(label->text(), "Starting playback on TV…");
        setState(State::Playing);
        loop.runUntilIdle();
        EXPECT_EQ(controller->appStatusText(), "Playing file at Living Room (00:00:00)");
        EXPECT_EQ(controller->statusItemImage(), MainViewController::kStatusItemImageActive);
        EXPECT_FALSE(stop->isHidden());
        EXPECT_TRUE(label->isHidden());
        controller.reset();
    }
}

// ---- with the real converter ----------------------------------------------------------------

// The application's probe, copy and stills; only the SDK's play front is recorded.
class ConverterServices final : public PlayFileServices {
public:
    // Members are built in declaration order, so converter, analytics_ and media_ already exist
    // when real_ is built from them; moving real_ above them would hand it unbuilt members.
    explicit ConverterServices(fs::path folder) : real_(*media_, converter, analytics_), folder_(std::move(folder)) {}
    MediaConverter converter;
    fakes::CallLog log;

    void playMedia(const std::string& url, const Device&, const std::string&, double duration) override {
        // The logged call names only the URL and the duration, so the check can match the probed
        // length.
        log.add(fmt::format("play {} ({} s)", url, duration));
    }
    void pauseMedia(const Device&) override {}
    void stopMedia(const Device&) override { log.add("stop"); }
    void seekMedia(const Device&, double) override {}
    MediaConverter::CheckResult checkFile(const std::string& path) override { return real_.checkFile(path); }
    bool remuxFileAtPath(const std::string& in, const std::string& out) override {
        return real_.remuxFileAtPath(in, out);
    }
    bool isConvertingMedia() override { return real_.isConvertingMedia(); }
    bool abortOperation() override { return real_.abortOperation(); }
    void setAbortOperation(bool abort) override { real_.setAbortOperation(abort); }
    std::shared_ptr<void> observeConversionProgress(std::function<void(double)> f) override {
        return real_.observeConversionProgress(std::move(f));
    }
    std::optional<MediaThumbnail> thumbnail(const std::string& path, int w, int h) override {
        return real_.thumbnail(path, w, h);
    }
    std::optional<fs::path> mediaFolder() override { return folder_; }
    void trackUsageEvent(const std::string&) override {}

private:
    AnalyticsTracker analytics_;
    std::shared_ptr<Orvanelle_DevicesAndMedia> media_ = Orvanelle_DevicesAndMedia::create({});
    SDKPlayFileServices real_;
    fs::path folder_;
};

TEST_F(PlayFileVCTest, AnMKVForACastReceiverIsPlayedAsAnMP4CopyWithTheSameStreams) {
    const fs::path mkv = inputs / "Trip to the coast.mkv";
    int status = 0;
    // Makes a 2-second, 320 × 180 clip with H.264 video and AAC audio in an mkv; any nonzero exit
    // status fails the test below.
    fakes::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=320x180:rate=25 -f lavfi -i "
                      "sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -preset ultrafast -c:a aac '" +
                          mkv.string() + "' 2>&1",
                      &status);
    ASSERT_EQ(status, 0);
    receiver("CAST");
    auto real = std::make_shared<ConverterServices>(folder);
    // As the application's root does: the converter asks this manager about the receiver.
    real->converter.setReceivers(receivers);
    // No prompt callback is passed, since this receiver never needs one.
    tab = std::make_unique<PlayFileVC>(loop, &platform::NotificationCenter::defaultCenter(), *media, *receivers, real);
    tab->playFileAt(PlayFileVC::fileURLForPath(mkv.string()).toStdString());
    settle();
    loop.advance(PlayFileVC::kStartPlaybackDelay);

    const auto copy = tab->dlnaFilePath();
    ASSERT_TRUE(copy);
    EXPECT_EQ(fs::path(*copy).parent_path(), folder);
    // The "(2 s)" duration comes from the real probe of the generated clip.
    EXPECT_EQ(real->log.calls(),
              std::vector<std::string>{"play " + PlayFileVC::fileURLForPath(*copy).toStdString() + " (2 s)"});
    // ffprobe must report the same two codecs in an mp4-family container, so the copy keeps the
    // streams and changes only the container.
    EXPECT_EQ(fakes::runCommand("ffprobe -v error -show_entries stream=codec_name -show_entries format=format_name "
                                "-of csv=p=0 '" + *copy + "'"),
              "h264\naac\n\"mov,mp4,m4a,3gp,3g2,mj2\"\n");
    EXPECT_FALSE(widget<FileDropImageView>("fileDropImageView")->pixmap().isNull()) << "a still of the movie";
    tab.reset();
    // Destroying the tab removes the copy made by the real remux as well.
    EXPECT_FALSE(fs::exists(*copy));
}

}  // namespace
