#pragma once

#include <optional>
#include <string>

namespace orv {

// What an update feed offers.
struct UpdateItem {
    std::string version;         // compared with the running CFBundleVersion
    std::string displayVersion;  // shown to the user
    std::string infoURL;         // page the user may open; nothing is downloaded or run
};

// The software updater's delegate. Every callback has a default, so a delegate answers
// only what it cares about.
class SoftwareUpdaterDelegate {
public:
    virtual ~SoftwareUpdaterDelegate() = default;

    // The feed to check; none switches checks off.
    virtual std::optional<std::string> feedURLStringForUpdater() { return std::nullopt; }
    virtual void didFinishLoadingAppcast(const std::string& feedURL) { (void)feedURL; }
    virtual void didFindValidUpdate(const UpdateItem& item) { (void)item; }
    // `error` is empty when the feed was read and offered nothing newer.
    virtual void didNotFindUpdate(const std::optional<std::string>& error) { (void)error; }
    virtual void willScheduleUpdateCheckAfterDelay(double seconds) { (void)seconds; }
    virtual void willNotScheduleUpdateCheck() {}
    virtual void didAbortWithError(const std::string& error) { (void)error; }
    virtual void didFinishUpdateCycleWithError(const std::string& error) { (void)error; }
    virtual bool supportsGentleScheduledUpdateReminders() { return false; }
    // Whether the updater shows a found update itself; NO leaves it to the application.
    virtual bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem& item) {
        (void)item;
        return true;
    }
};

}  // namespace orv
