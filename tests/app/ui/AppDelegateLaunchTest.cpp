/*
 * Tests the app delegate's launch and quit path at three levels: on a manual run loop with
 * recording hooks, on the Qt event loop, and as the built executable run in a child process.
 * Helpers read files, attach a recording analytics sink, and pull time-of-day stamps out of log
 * lines so that durations can be measured from the application's own log. The first two tests
 * build a devices-and-media object, a main view controller and the delegate, in that order, before
 * calling applicationDidFinishLaunching. The third forks, points the child at a fresh home
 * directory through environment variables, sends SIGTERM, then checks the exit status, log
 * rotation and the stored run count.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "fakes/QtTestApplication.h"
#include "fakes/RecordingAnalyticsSink.h"
#include "fakes/WaitUntil.h"
#include "OVLCommon/OVLLogger.h"
#include "app/engine/AnalyticsTracker.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/engine/AppDelegate.h"
#include "app/engine/SoftwareUpdater.h"
#include "app/ui/MainViewController.h"
#include "fakes/TestReceiverManager.h"
#include "platform/ManualRunLoop.h"
#include "platform/Paths.h"
#include "platform/QtRunLoop.h"

using namespace orv;
using namespace std::chrono_literals;
using platform::UserDefaults;
namespace fs = std::filesystem;

namespace {

// When the first log line with `needle` was written, in seconds of its day ("yyyy-MM-dd
// HH:mm:ss.SSS " opens each line).
std::optional<double> loggedAt(const std::string& log, const std::string& needle) {
    const size_t at = log.find(needle);
    if (at == std::string::npos) return std::nullopt;
    // The line begins just after the newline before the match, or at 0 when the match is on the
    // first line; for "x\nB needle" the needle is at 4, rfind gives 1, so the line starts at 2.
    const size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    int h = 0, m = 0;
    double s = 0;
    // The three date fields are skipped with %*d and only hours, minutes and fractional seconds
    // are kept, so "... 10:02:03.500" gives 10*3600 + 2*60 + 3.5 = 36123.5; a line not in that
    // shape gives nullopt.
    if (std::sscanf(log.c_str() + line, "%*d-%*d-%*d %d:%d:%lf", &h, &m, &s) != 3) return std::nullopt;
    return h * 3600.0 + m * 60.0 + s;
}

// From one time of day to a later one, across midnight too.
double secondsBetween(double from, double to) { return to >= from ? to - from : to + 86400.0 - from; }

// Records the order in which the delegate calls its hooks, so the test can check that the engine
// starts before audio and that launch never stops stream generation.
class OrderHooks final : public AppDelegateHooks {
public:
    std::vector<std::string> calls;
    void startMirroringEngine() override { calls.push_back("engine"); }
    void startAudioDriverManager() override { calls.push_back("audio"); }
    void stopStreamGeneration() override { calls.push_back("stopStreamGeneration"); }
};

// A missing file yields an empty string, so the executable test's polling keeps waiting until the
// log exists.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Installs a fresh sink on the tracker and returns it, so the test can inspect every hit sent
// during launch.
std::shared_ptr<fakes::RecordingAnalyticsSink> recordingSink(AnalyticsTracker& analytics) {
    auto sink = std::make_shared<fakes::RecordingAnalyticsSink>();
    analytics.setSink(sink);
    return sink;
}

}  // namespace

TEST(AppDelegateLaunch, RunsTheLaunchStepsAndShowsTheLaunchWindowOneSecondLater) {
    fakes::qtTestApplication();
    AnalyticsTracker analytics;
    auto sink = recordingSink(analytics);
    const fs::path file = platform::Paths::configDir() / "launch-settings.json";
    // Removing the file makes each run start from registered defaults plus the values set below,
    // not from a previous run.
    fs::remove(file);
    UserDefaults defaults(file);
    AppDelegate::registerDefaults(defaults);
    // Seeded at 4 so that launch must store 5; the stale feed URL must be cleared by launch, as
    // checked further down.
    defaults.setInteger("appRunsCount", 4);
    defaults.setString(SoftwareUpdater::kFeedURLKey, "https://stale.invalid/feed");

    // Timers on this loop fire only when advance is called, which makes the one-second delay
    // exact.
    platform::ManualRunLoop loop;
    auto hooks = std::make_shared<OrderHooks>();
    auto devicesAndMedia = Orvanelle_DevicesAndMedia::create({{}, {}, {}, &platform::NotificationCenter::defaultCenter(), nullptr, nullptr});
    auto controller = MainViewController::create(
        loop, *devicesAndMedia,
        {.center = &platform::NotificationCenter::defaultCenter(), .settings = &defaults});
    auto delegate = AppDelegate::create(loop, analytics, hooks, defaults);
    delegate->setMainViewController(controller);
    // Set true beforehand so the later expectation shows that launch resets it.
    delegate->isUpdateAvailable().set(true);
    delegate->applicationDidFinishLaunching();

    EXPECT_EQ(hooks->calls, (std::vector<std::string>{"engine", "audio"}));
    // A new UserDefaults read from the same file proves the increment reached disk and is not only
    // held in memory.
    EXPECT_EQ(UserDefaults(defaults.file()).integerForKey("appRunsCount"), 5);
    EXPECT_EQ(defaults.stringForKey("NSApplicationCrashOnExceptions"), "YES");
    EXPECT_FALSE(delegate->isUpdateAvailable().get());
    ASSERT_TRUE(delegate->updater());
    EXPECT_TRUE(delegate->updater()->automaticallyChecksForUpdates());
    EXPECT_FALSE(delegate->updater()->sendsSystemProfile());
    EXPECT_FALSE(defaults.hasStoredValue(SoftwareUpdater::kFeedURLKey));
    ASSERT_NE(delegate->statusItem(), nullptr);
    EXPECT_FALSE(delegate->statusItem()->icon().isNull());

    ASSERT_EQ(sink->hits().size(), 1u);
    const AnalyticsHit launch{AnalyticsHit::Type::Event, "orvanelle-linux", "Orvanelle - Cast", "App Launch", "", 0};
    EXPECT_EQ(sink->hits()[0], launch);

    // At 999ms the launch window does not exist yet; the next 1ms crosses exactly one second.
    loop.advance(999ms);
    EXPECT_EQ(controller->launchWindow(), nullptr);
    loop.advance(1ms);
    ASSERT_NE(controller->launchWindow(), nullptr);
    EXPECT_TRUE(controller->launchWindow()->isVisible());

    // A second launch counts on from the stored value.
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(UserDefaults(defaults.file()).integerForKey("appRunsCount"), 6);
}

TEST(AppDelegateLaunch, StartsOnTheQtLoopWritesItsLogAndQuits) {
    fakes::qtTestApplication();
    AnalyticsTracker analytics;
    auto sink = recordingSink(analytics);
    OVLLogger::instance().prepare();
    UserDefaults settings(platform::Paths::configDir() / "quit-settings.json");
    AppDelegate::registerDefaults(settings);

    // A real Qt loop, so the delayed launch window and the quit both pass through actual timers.
    platform::QtRunLoop loop;
    auto devicesAndMedia = Orvanelle_DevicesAndMedia::create({{}, {}, {}, &platform::NotificationCenter::defaultCenter(), nullptr, nullptr});
    auto controller = MainViewController::create(
        loop, *devicesAndMedia,
        {.center = &platform::NotificationCenter::defaultCenter(), .settings = &settings});
    auto delegate = AppDelegate::create(loop, analytics, nullptr, settings);
    delegate->setMainViewController(controller);

    QEventLoop events;
    bool launchWindowSeen = false;
    // Quitting ends this local QEventLoop instead of the whole test process.
    delegate->setTerminator([&] { events.quit(); });
    QTimer poll;
    // Polls every 20ms and quits once the launch window is visible; launchWindowSeen keeps quit
    // from being called twice.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!launchWindowSeen && controller->launchWindow() && controller->launchWindow()->isVisible()) {
            launchWindowSeen = true;
            delegate->quit();
        }
    });
    poll.start(20);
    // A hung loop fails instead of blocking.
    QTimer::singleShot(std::chrono::milliseconds(fakes::kPatience), &events, [&] { events.quit(); });
    // Posted so that launch runs inside events.exec(), once the loop is already running.
    loop.post([delegate] { delegate->applicationDidFinishLaunching(); });
    events.exec();

    EXPECT_TRUE(launchWindowSeen);
    EXPECT_TRUE(delegate->hasTerminated());
    ASSERT_FALSE(sink->hits().empty());
    EXPECT_EQ(sink->hits()[0].action, "App Launch");

    // Flushing first puts buffered lines on disk before the file is read.
    OVLLogger::instance().flush();
    const std::string log = readFile(OVLLogger::instance().currentLogURL());
    EXPECT_NE(log.find("Crash report upload is off"), std::string::npos) << log;
    EXPECT_NE(log.find("AppDelegate::quit - User quits the app"), std::string::npos) << log;
    EXPECT_NE(log.find("AppDelegate::applicationWillTerminate"), std::string::npos) << log;
}

// The real executable: starts offscreen, writes its rotating log, and a quit command
// (SIGTERM) ends it within three seconds.
TEST(OrvanelleExecutable, StartsWritesItsLogAndQuitsOnRequest) {
    const fs::path binary = platform::Paths::executablePath().parent_path() / "orvanelle";
    if (!fs::exists(binary)) GTEST_SKIP() << "no executable at " << binary;
    const fs::path home = fs::path(getenv("ORVANELLE_HOME")) / "executable";
    // Each run gets an empty home, so the run count and rotation checks start from a known state.
    fs::remove_all(home);
    fs::create_directories(home / "state/logs");
    // A pre-existing log lets the test check rotation: it must reappear unchanged as
    // orvanelle.log.1.
    std::ofstream(home / "state/logs/orvanelle.log") << "earlier run\n";

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("ORVANELLE_HOME", home.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Loopback only, on any free port.
        setenv("ORVANELLE_HTTP_ADDRESS", "127.0.0.1", 1);
        setenv("ORVANELLE_HTTP_PORTS", "0-0", 1);
        // execl returns only on failure; the child then leaves with 127 through _exit, skipping
        // the parent's inherited cleanup.
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    const fs::path log = home / "state/logs/orvanelle.log";
    auto waitFor = [](auto condition, std::chrono::milliseconds limit) {
        return fakes::waitUntil(condition, limit, 20ms);
    };
    // "Analytics is off" in the log marks start-up as done; SIGTERM is sent either way so the
    // child never outlives the test.
    const bool started = waitFor([&] { return readFile(log).find("Analytics is off") != std::string::npos; }, fakes::kPatience);
    int status = 0;
    kill(pid, SIGTERM);
    // A non-blocking reap is polled; on timeout the child is killed and reaped so no process is
    // left behind.
    const bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, fakes::kPatience);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(started) << readFile(log);
    ASSERT_TRUE(ended) << "still running long after the quit command";
    // Exit code 0 means SIGTERM was handled as an ordinary quit rather than ending the process by
    // the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Within three seconds by the application's own log: a loaded machine may be slow to
    // deliver the signal and to reap the process, neither of which is the application's doing.
    const std::string text = readFile(log);
    const auto quitAt = loggedAt(text, "User quits the app");
    const auto terminatedAt = loggedAt(text, "applicationWillTerminate");
    ASSERT_TRUE(quitAt && terminatedAt) << text;
    // secondsBetween handles midnight: a quit at 86399.0 and termination at 0.5 give 1.5 seconds.
    EXPECT_LT(secondsBetween(*quitAt, *terminatedAt), 3.0) << text;
    EXPECT_EQ(readFile(home / "state/logs/orvanelle.log.1"), "earlier run\n");
    // The config directory started empty, so this was the first run and the count is 1.
    EXPECT_EQ(UserDefaults(home / "config/defaults.json").integerForKey("appRunsCount"), 1);
}
