#pragma once

#include <memory>

#include "app/engine/SoftwareUpdaterDelegate.h"

namespace orv {

class AppDelegate;
namespace platform {
class UserDefaults;
}

// Chooses the update feed and logs the updater's events; a found update raises the
// application delegate's isUpdateAvailable, which the user interface shows.
class UpdaterDelegate final : public SoftwareUpdaterDelegate {
public:
    // The feed setting: an https:// URL, or host and path (HTTPS is then assumed).
    static constexpr const char* kFeedSettingKey = "updateFeedURL";

    // `settings` (the feed setting's home) outlives the delegate.
    UpdaterDelegate(std::weak_ptr<AppDelegate> appDelegate, platform::UserDefaults& settings);

    std::optional<std::string> feedURLStringForUpdater() override;
    void didFinishLoadingAppcast(const std::string& feedURL) override;
    void didFindValidUpdate(const UpdateItem& item) override;
    void didNotFindUpdate(const std::optional<std::string>& error) override;
    void willScheduleUpdateCheckAfterDelay(double seconds) override;
    void willNotScheduleUpdateCheck() override;
    void didAbortWithError(const std::string& error) override;
    void didFinishUpdateCycleWithError(const std::string& error) override;
    bool supportsGentleScheduledUpdateReminders() override { return true; }
    bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem&) override { return false; }

private:
    std::weak_ptr<AppDelegate> appDelegate_;
    platform::UserDefaults& settings_;
};

}  // namespace orv
