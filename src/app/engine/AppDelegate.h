#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/engine/AppDelegateHooks.h"
#include "platform/HttpClient.h"
#include "platform/Observable.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"

class QSystemTrayIcon;

namespace orv {

class AnalyticsTracker;
class MainBundle;
class StatusItemView;
class SoftwareUpdater;
class UpdaterDelegate;

// The application's shell: launch, registered settings, folders, usage events and an
// orderly quit. One instance per process, built by main() and handed to the main view.
class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    static constexpr const char* kApplicationCategory = "Cast";
    static constexpr const char* kAnalyticsTrackingId = "orvanelle-linux";
    static constexpr const char* kDefaultApplicationName = "Orvanelle";
    static constexpr const char* kCrashOnExceptionsKey = "NSApplicationCrashOnExceptions";
    static constexpr const char* kAppRunsCountKey = "appRunsCount";
    static constexpr const char* kUserEmailKey = "diagnosticUserEmail";
    static constexpr const char* kSuppressInstallNativePlayerRecommendationKey =
        "SuppressInstallNativePlayerRecommendation";
    // The popover's tab shown last (the main view reads it; its default is registered here).
    static constexpr const char* kLastUsedMainWindowTabKey = "lastUsedMainWindowTab";
    static constexpr const char* kMenubarIconResource = ":/images/MenubarIcon.png";
    static constexpr std::chrono::seconds kLaunchWindowDelay{1};
    static constexpr std::chrono::seconds kQuitDeadline{3};

    // `analytics` and `settings` outlive the delegate.
    static std::shared_ptr<AppDelegate> create(platform::RunLoop& mainLoop, AnalyticsTracker& analytics,
                                               std::shared_ptr<AppDelegateHooks> hooks,
                                               platform::UserDefaults& settings);
    ~AppDelegate();

    // Before any instance exists: the registered defaults of the settings main() hands down.
    static void initialize(platform::UserDefaults& settings);
    static void registerDefaults(platform::UserDefaults& defaults);

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // The user's quit command: ends once mirroring and file playback stopped, or after
    // kQuitDeadline at the latest.
    void quit();
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    void configureUpdater();

    // The bundle's name, "Orvanelle" when it has none; without a bundle, the process's.
    static std::string applicationName();
    static std::string applicationName(const MainBundle& bundle);
    static std::string applicationCategory() { return kApplicationCategory; }
    // No support page is configured for this build: the user interface opens nothing.
    static std::string applicationFacebookPageLink() { return {}; }
    static std::optional<std::filesystem::path> httpServerRootDirectory();
    static std::optional<std::filesystem::path> applicationSupportDirectory();
    static std::optional<std::filesystem::path> applicationSupportDirectory(const MainBundle& bundle);
    // A private folder (mode 0700) made once per process; empty when none can be made.
    static std::filesystem::path temporaryDirectory();
    // The running system's version text (distribution and kernel on Linux).
    static std::optional<std::string> macOSVersion();
    static std::string systemProfileInfo();
    static bool ensureDirectoryExistsAtPath(const std::filesystem::path& path);
    static void trackGoogleAnalyticsEventWithAction(AnalyticsTracker& analytics, const std::string& action,
                                                    const std::optional<std::string>& label);
    static void trackGoogleAnalyticsTime(AnalyticsTracker& analytics, int64_t milliseconds,
                                         const std::string& variable);
    AnalyticsTracker& analytics() const { return analytics_; }

    // The unique folder under `parent`/`bundleIdentifier`; falls back to a unique folder
    // directly under `parent` when that base is not a folder of ours, never replacing it.
    static std::filesystem::path makeTemporaryDirectory(const std::filesystem::path& parent,
                                                        const std::string& bundleIdentifier);

    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    std::shared_ptr<StatusItemView> mainViewController() const { return mainViewController_; }
    void setMainViewController(std::shared_ptr<StatusItemView> controller);
    std::shared_ptr<SoftwareUpdater> updater() const { return updater_; }
    std::shared_ptr<UpdaterDelegate> updaterDelegate() const { return updaterDelegate_; }
    platform::Observable<bool>& isUpdateAvailable() { return isUpdateAvailable_; }

    // The HTTP client of the uploads and the update feed; none leaves them off.
    void setHttpClient(std::shared_ptr<platform::HttpClient> http) { http_ = std::move(http); }
    // What ending the application means; by default Qt's event loop is left.
    void setTerminator(std::function<void()> terminator) { terminator_ = std::move(terminator); }
    bool hasTerminated() const { return terminated_; }

private:
    AppDelegate(platform::RunLoop& mainLoop, AnalyticsTracker& analytics, std::shared_ptr<AppDelegateHooks> hooks,
                platform::UserDefaults& settings);
    void terminate();
    void runOnMain(std::function<void()> task);

    platform::RunLoop& mainLoop_;
    AnalyticsTracker& analytics_;
    platform::UserDefaults& settings_;
    std::shared_ptr<AppDelegateHooks> hooks_;
    std::shared_ptr<platform::HttpClient> http_;
    std::function<void()> terminator_;

    platform::Observable<bool> isUpdateAvailable_{false};
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::shared_ptr<StatusItemView> mainViewController_;
    std::shared_ptr<SoftwareUpdater> updater_;
    std::shared_ptr<UpdaterDelegate> updaterDelegate_;

    // Main loop only.
    bool quitCompleted_ = false;
    bool terminated_ = false;
    platform::TimerHandle launchWindowTimer_;
    platform::TimerHandle quitDeadline_;
};

}  // namespace orv
