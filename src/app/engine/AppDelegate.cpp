/*
 * Runs the application's launch and quit sequence and answers path and name questions for the rest
 * of the app. applicationDidFinishLaunching starts the engine hooks, crash reporting, the updater,
 * the tray icon and analytics, and schedules the launch window. quit asks the main view controller
 * to stop its activities and terminates when they complete or at a deadline, whichever comes
 * first; terminate runs its work at most once. Scheduled work and completions hold only weak
 * references, so they do nothing once the delegate is gone.
 */
#include "app/engine/AppDelegate.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QPointer>
#include <QSystemTrayIcon>
#include <fmt/format.h>
#include <mutex>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/FireTV/FireTVDevice.h"
#include "app/engine/AnalyticsTracker.h"
#include "app/engine/ApplicationRoot.h"
#include "app/engine/CrashReporter.h"
#include "app/engine/MainBundle.h"
#include "app/engine/MirroringSettingsKeys.h"
#include "app/engine/StatusItemView.h"
#include "app/engine/SoftwareUpdater.h"
#include "app/engine/SystemDescription.h"
#include "app/engine/UpdaterDelegate.h"
#include "platform/Paths.h"

namespace orv {

namespace fs = std::filesystem;
using platform::UserDefaults;
using platform::Value;
using platform::ValueDictionary;

namespace {

// A folder we made ourselves: a real folder (no symbolic link) owned by us.
bool isOwnFolder(const fs::path& path) {
    // lstat does not follow a final symbolic link, so a link to a folder fails S_ISDIR, and the
    // uid check rejects a folder another user made.
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

std::optional<fs::path> makeUniqueFolder(const fs::path& parent) {
    // mkdtemp replaces the six trailing X characters in place and creates the folder with
    // owner-only permissions, so pattern holds the final path afterwards.
    std::string pattern = (parent / "temp.XXXXXX").string();
    if (!mkdtemp(pattern.data())) return std::nullopt;
    return fs::path(pattern);
}

}  // namespace

AppDelegate::AppDelegate(platform::RunLoop& mainLoop, AnalyticsTracker& analytics,
                         std::shared_ptr<AppDelegateHooks> hooks, platform::UserDefaults& settings)
    : mainLoop_(mainLoop),
      analytics_(analytics),
      settings_(settings),
      hooks_(hooks ? std::move(hooks) : std::make_shared<AppDelegateHooks>()) {}

AppDelegate::~AppDelegate() {
    // Both timers are cancelled so neither callback runs after destruction; their callbacks also
    // check a weak reference.
    launchWindowTimer_.cancel();
    quitDeadline_.cancel();
}

std::shared_ptr<AppDelegate> AppDelegate::create(platform::RunLoop& mainLoop, AnalyticsTracker& analytics,
                                                 std::shared_ptr<AppDelegateHooks> hooks,
                                                 platform::UserDefaults& settings) {
    // Owned by a shared pointer from the start, which the weak_from_this calls in launch, quit and
    // updater setup need.
    return std::shared_ptr<AppDelegate>(new AppDelegate(mainLoop, analytics, std::move(hooks), settings));
}

void AppDelegate::initialize(UserDefaults& settings) { registerDefaults(settings); }

void AppDelegate::registerDefaults(UserDefaults& defaults) {
    defaults.registerDefaults(ValueDictionary{
        {kAppRunsCountKey, 0},
        {kVideoStreamHeightKey, 1080},
        {kEnableAudioKey, false},
        {kFillTvScreenKey, false},
        {kLastUsedMainWindowTabKey, 0},
        {kSuppressInstallNativePlayerRecommendationKey, false},
        {FireTVDevice::kAliasFireTVKey, false},
        {ApplicationRoot::kDeviceTypeKey, "MacOS"},
        {ApplicationRoot::kOrientationKey, "landscape"},
    });
}

void AppDelegate::setMainViewController(std::shared_ptr<StatusItemView> controller) {
    mainViewController_ = std::move(controller);
}

void AppDelegate::applicationDidFinishLaunching() {
    auto& defaults = settings_;
    hooks_->startMirroringEngine();
    hooks_->startAudioDriverManager();
    // Registered, not set: a value already stored in the settings still wins over YES.
    defaults.registerDefaults(ValueDictionary{{kCrashOnExceptionsKey, "YES"}});
    CrashReporter::start(platform::Paths::logsDir(), http_, defaults);
    // Counted once per launch, starting from the registered 0.
    defaults.setInteger(kAppRunsCountKey, defaults.integerForKey(kAppRunsCountKey) + 1);
    isUpdateAvailable_.set(false);
    configureUpdater();

    // Only a QGuiApplication can show a tray icon; under a plain QCoreApplication the icon and its
    // wiring are skipped.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        statusItem_ = std::make_unique<QSystemTrayIcon>();
        if (QFile::exists(kMenubarIconResource)) statusItem_->setIcon(QIcon(kMenubarIconResource));
        statusItem_->setToolTip(QString::fromStdString(applicationName()));
        // The click handler captures the controller weakly, so a click after the controller is
        // gone does nothing.
        std::weak_ptr<StatusItemView> weakController = mainViewController_;
        QObject::connect(statusItem_.get(), &QSystemTrayIcon::activated, statusItem_.get(),
                         [weakController](QSystemTrayIcon::ActivationReason reason) {
                             // Only a single click toggles the popover; context-menu and
                             // double-click activations are ignored.
                             if (reason != QSystemTrayIcon::Trigger) return;
                             if (auto controller = weakController.lock()) controller->toggleMainWindowPopover();
                         });
        if (mainViewController_) {
            statusItem_->setContextMenu(mainViewController_->appMenu());
            // QPointer becomes null when the icon is deleted, so the geometry provider returns an
            // empty QRect instead of touching a freed icon.
            QPointer<QSystemTrayIcon> item(statusItem_.get());
            mainViewController_->setStatusItemGeometryProvider([item] { return item ? item->geometry() : QRect(); });
        }
        statusItem_->show();
    }

    // The launch window appears after kLaunchWindowDelay, and only if the delegate and its
    // controller still exist then.
    launchWindowTimer_ = mainLoop_.scheduleAfter(kLaunchWindowDelay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->mainViewController_) self->mainViewController_->showLaunchWindow();
    });

    // activate reads the endpoint setting; without a usable one the tracker drops the launch event
    // below.
    analytics_.activate(kAnalyticsTrackingId, http_, defaults);
    trackGoogleAnalyticsEventWithAction(analytics_, "App Launch", std::nullopt);
}

void AppDelegate::applicationWillTerminate() {
    OVLLogMessage(this, "AppDelegate::applicationWillTerminate");
    hooks_->stopStreamGeneration();
}

void AppDelegate::runOnMain(std::function<void()> task) {
    // Runs inline on the main loop's thread and posts otherwise, so the quit completion always
    // finishes on the main thread.
    if (mainLoop_.isCurrent()) task();
    else mainLoop_.post(std::move(task));
}

void AppDelegate::quit() {
    OVLLogMessage(this, "AppDelegate::quit - User quits the app");
    // Reset first, so the deadline timer below terminates unless this quit's completion arrives in
    // time.
    quitCompleted_ = false;
    if (mainViewController_) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        // The engine may call the completion on one of its own queues.
        mainViewController_->stopActivitiesWithCompletionBlock([weak] {
            auto self = weak.lock();
            if (!self) return;
            // The inner task locks weak again because the delegate may be destroyed between
            // posting and running.
            self->runOnMain([weak] {
                auto self = weak.lock();
                if (!self) return;
                self->quitCompleted_ = true;
                if (self->mainViewController_) self->mainViewController_->requestMASReview();
                self->terminate();
            });
        });
    }
    // Scheduled even without a controller, so quit still ends after kQuitDeadline; if the stop
    // completed first, quitCompleted_ makes this a no-op.
    quitDeadline_ = mainLoop_.scheduleAfter(kQuitDeadline, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->quitCompleted_) self->terminate();
    });
}

void AppDelegate::terminate() {
    // terminated_ makes every later call a no-op, so the completion and the deadline can't both
    // run applicationWillTerminate.
    if (terminated_) return;
    terminated_ = true;
    applicationWillTerminate();
    // A set terminator_ takes the place of QCoreApplication::quit; with neither, nothing more
    // happens after the hooks stop.
    if (terminator_) terminator_();
    else if (QCoreApplication::instance()) QCoreApplication::quit();
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
    // Always returns true; the popover is shown only when a controller is set.
    if (mainViewController_) mainViewController_->showPopover();
    return true;
}

void AppDelegate::configureUpdater() {
    updaterDelegate_ = std::make_shared<UpdaterDelegate>(weak_from_this(), settings_);
    updater_ = SoftwareUpdater::create(mainLoop_, updaterDelegate_, http_,
                                       MainBundle::stringForInfoDictionaryKey(MainBundle::kBundleVersionKey));
    updater_->setAutomaticallyChecksForUpdates(true);
    updater_->setSendsSystemProfile(false);
    // Cleared before startUpdater, so the updater starts with no stored feed URL value.
    settings_.removeObjectForKey(SoftwareUpdater::kFeedURLKey);
    updater_->startUpdater();
}

std::string AppDelegate::applicationName() { return applicationName(MainBundle::main()); }

std::string AppDelegate::applicationName(const MainBundle& bundle) {
    std::string name = bundle.stringForKey(MainBundle::kBundleNameKey);
    // An empty bundle name falls back to kDefaultApplicationName, so paths built from it never end
    // in an empty component.
    return name.empty() ? kDefaultApplicationName : name;
}

std::optional<fs::path> AppDelegate::applicationSupportDirectory() {
    return applicationSupportDirectory(MainBundle::main());
}

std::optional<fs::path> AppDelegate::applicationSupportDirectory(const MainBundle& bundle) {
    const fs::path path = platform::Paths::dataDir() / applicationName(bundle);
    std::error_code ec;
    // A file or other non-folder at the path is reported and left in place.
    if (fs::exists(path, ec)) {
        if (fs::is_directory(path, ec)) return path;
        OVLLogMessage(nullptr,
                      fmt::format("ERROR: the application support directory exists, but is not a directory:  {}",
                                  path.string()));
        return std::nullopt;
    }
    fs::create_directories(path, ec);
    // The folder is checked again after creating, which also accepts one another process made
    // meanwhile.
    if (ec || !fs::is_directory(path, ec)) {
        OVLLogMessage(nullptr,
                      fmt::format("ERROR: failed to create the application support directory:  {}", path.string()));
        return std::nullopt;
    }
    return path;
}

fs::path AppDelegate::makeTemporaryDirectory(const fs::path& parent, const std::string& bundleIdentifier) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    std::optional<fs::path> base;
    // The bundle identifier serves as a folder name only when it is a single non-empty component
    // other than . or ..; any other identifier sends the unique folder straight under parent.
    if (!bundleIdentifier.empty() && bundleIdentifier.find('/') == std::string::npos && bundleIdentifier != "." &&
        bundleIdentifier != "..") {
        const fs::path candidate = parent / bundleIdentifier;
        // Never reuse or replace a path somebody else made: only our own folder serves.
        if ((mkdir(candidate.c_str(), 0700) == 0 || errno == EEXIST) && isOwnFolder(candidate)) base = candidate;
    }
    // The unique temp.XXXXXX folder goes inside the bundle folder when one was accepted, otherwise
    // directly under parent.
    if (auto unique = makeUniqueFolder(base ? *base : parent)) return *unique;
    // Without a unique folder, the bundle folder itself is used, or an empty path when none was
    // accepted; httpServerRootDirectory treats empty as no folder.
    return base ? *base : fs::path();
}

fs::path AppDelegate::temporaryDirectory() {
    // A function-local static: the folder is made once per process on first use, and every later
    // call returns the same path, even an empty one.
    static const fs::path directory = makeTemporaryDirectory(
        platform::Paths::runtimeDir(), MainBundle::stringForInfoDictionaryKey(MainBundle::kBundleIdentifierKey));
    return directory;
}

std::optional<fs::path> AppDelegate::httpServerRootDirectory() {
    const fs::path temporary = temporaryDirectory();
    // An empty temporary path means no folder could be made, so there is no media root.
    if (temporary.empty()) return std::nullopt;
    const fs::path media = temporary / "MediaFiles";
    if (!ensureDirectoryExistsAtPath(media)) return std::nullopt;
    // Copies of the user's files: readable by the user alone, like the folder above it.
    std::error_code ec;
    // replace sets exactly read, write and search for the owner, clearing every group and other
    // bit.
    fs::permissions(media, fs::perms::owner_all, fs::perm_options::replace, ec);
    return media;
}

bool AppDelegate::ensureDirectoryExistsAtPath(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    // Reached only when no folder is found there; whatever entry remains, even a dangling link
    // that symlink_status sees, is removed so a folder can take its place.
    if (fs::exists(fs::symlink_status(path, ec))) fs::remove(path, ec);
    fs::create_directory(path, ec);
    // Success is judged by the final state, so a folder created concurrently by another caller
    // also counts.
    return fs::is_directory(path, ec);
}

std::optional<std::string> AppDelegate::macOSVersion() { return SystemDescription().osVersion(); }

std::string AppDelegate::systemProfileInfo() { return SystemDescription().profile(); }

void AppDelegate::trackGoogleAnalyticsEventWithAction(AnalyticsTracker& analytics, const std::string& action,
                                                      const std::optional<std::string>& label) {
    // The category joins the application name and applicationCategory with a spaced dash, the same
    // way as in trackGoogleAnalyticsTime.
    const std::string category = fmt::format("{} - {}", applicationName(), applicationCategory());
    // The diagnostics e-mail address stays out of usage events.
    analytics.sendEvent(category, action, label.value_or(""), 0);
}

void AppDelegate::trackGoogleAnalyticsTime(AnalyticsTracker& analytics, int64_t milliseconds,
                                           const std::string& variable) {
    const std::string category = fmt::format("{} - {}", applicationName(), applicationCategory());
    // The label is derived from the variable, e.g. variable "Launch" gives label "Launch Label".
    analytics.sendTiming(category, variable, milliseconds, variable + " Label");
}

}  // namespace orv
