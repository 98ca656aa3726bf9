#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "fakes/QtTestApplication.h"
#include "app/ui/MainViewController.h"
#include "platform/ManualRunLoop.h"

using namespace orv;
using platform::ManualRunLoop;
using platform::NotificationCenter;
using platform::Value;
using platform::ValueDictionary;

namespace {

class RecordingActivities final : public MainViewHooks {
public:
    bool mirroring = false;
    bool playingFile = false;
    std::vector<std::string> calls;
    Completion heldByEngine;

    bool isMirroringEngineIdle() override { return !mirroring; }
    bool isPlayingFile() override { return playingFile; }
    void stopMirroringWithCompletionBlock(Completion completion) override {
        calls.push_back("stopMirroring");
        heldByEngine = std::move(completion);
    }
    void stopPlayingFileWithCompletionBlock(Completion completion) override {
        calls.push_back("stopFile");
        completion();
    }
    void deleteTemporaryMediaFiles() override { calls.push_back("deleteFiles"); }
    void updateAudioDriversList() override { calls.push_back("audioDrivers"); }
};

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

}  // namespace

TEST(MainViewControllerStop, CompletionIsCalledOnceByWhicheverPathTookIt) {
    fakes::qtTestApplication();
    struct Case {
        const char* name;
        bool mirroring;
        bool playingFile;
        std::vector<std::string> calls;
        int completionsBeforeEngineEnds;
    };
    const Case cases[] = {
        {"nothing runs: at once", false, false, {}, 1},
        {"file: after stop and deletion", false, true, {"stopFile", "deleteFiles"}, 1},
        {"mirroring: the engine owns it", true, false, {"stopMirroring"}, 0},
        {"both: the engine owns it", true, true, {"stopMirroring", "stopFile", "deleteFiles"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualRunLoop loop;
        auto activities = std::make_shared<RecordingActivities>();
        activities->mirroring = c.mirroring;
        activities->playingFile = c.playingFile;
        auto controller = MainViewController::create(loop, activities);
        int completions = 0;
        controller->stopActivitiesWithCompletionBlock([&] { ++completions; });
        EXPECT_EQ(activities->calls, c.calls);
        EXPECT_EQ(completions, c.completionsBeforeEngineEnds);
        if (activities->heldByEngine) activities->heldByEngine();
        EXPECT_EQ(completions, 1);
    }
}

TEST(MainViewControllerErrors, EachEngineErrorReachesItsHandlerOnTheMainLoop) {
    fakes::qtTestApplication();
    struct Case {
        const char* name;
        std::optional<Value> code;
        std::vector<int> handled;
    };
    const Case cases[] = {
        {"101", Value(101), {101102}}, {"102", Value(102), {101102}}, {"103", Value(103), {103}},
        {"104", Value(104), {104}},    {"105", Value(105), {105}},    {"106", Value(106), {106}},
        {"107 is ignored", Value(107), {}}, {"100 is ignored", Value(100), {}},
        {"no code", std::nullopt, {}}, {"code as text", Value("104"), {104}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualRunLoop loop;
        auto controller = std::make_shared<RecordingController>(loop, nullptr);
        controller->viewDidLoad();
        ValueDictionary info;
        if (c.code) info.set(MainViewController::kErrorCodeKey, *c.code);
        NotificationCenter::defaultCenter().post(MainViewController::kMirroringEngineErrorNotification, nullptr, info);
        EXPECT_TRUE(controller->handled.empty());  // never inside the posting call
        loop.runUntilIdle();
        EXPECT_EQ(controller->handled, c.handled);
    }
}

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

TEST(MainViewControllerWindows, LaunchWindowGivesWayToThePopover) {
    fakes::qtTestApplication();
    ManualRunLoop loop;
    auto activities = std::make_shared<RecordingActivities>();
    auto controller = MainViewController::create(loop, activities);
    // No tray geometry (as on many panels): the top-right corner of the screen is used.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();

    controller->showLaunchWindow();
    ASSERT_NE(controller->launchWindow(), nullptr);
    EXPECT_TRUE(controller->launchWindow()->isVisible());
    EXPECT_EQ(controller->launchWindow()->windowTitle(), "Orvanelle");
    const QRect launch = controller->launchWindow()->frameGeometry();
    EXPECT_EQ(controller->launchWindow()->x() + controller->launchWindow()->width(), available.right() + 1);
    EXPECT_EQ(launch.top(), available.top());

    controller->toggleMainWindowPopover();
    EXPECT_TRUE(controller->isPopoverShown());
    EXPECT_EQ(controller->launchWindow(), nullptr);
    EXPECT_EQ(activities->calls, std::vector<std::string>{"audioDrivers"});

    // While the popover is up the launch window does not come back.
    controller->showLaunchWindow();
    EXPECT_EQ(controller->launchWindow(), nullptr);

    controller->toggleMainWindowPopover();
    EXPECT_FALSE(controller->isPopoverShown());
    EXPECT_EQ(activities->calls.size(), 1u);
}
