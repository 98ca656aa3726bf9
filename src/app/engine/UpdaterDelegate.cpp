#include "app/engine/UpdaterDelegate.h"

#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "app/engine/AppDelegate.h"
#include "app/engine/MainBundle.h"
#include "app/engine/SoftwareUpdater.h"
#include "platform/UserDefaults.h"

namespace orv {

namespace {

void logUpdate(const UpdaterDelegate* sender, const char* operation, const std::string& text) {
    OVLLogMessage(sender, fmt::format("AutoUpdate - {}: {}", operation, text));
}

}  // namespace

UpdaterDelegate::UpdaterDelegate(std::weak_ptr<AppDelegate> appDelegate, platform::UserDefaults& settings)
    : appDelegate_(std::move(appDelegate)), settings_(settings) {}

std::optional<std::string> UpdaterDelegate::feedURLStringForUpdater() {
    const char* op = "feedURLStringForUpdater";
    // A missing setting and an empty one are treated alike, and both switch checks off.
    std::string feed = settings_.stringForKey(kFeedSettingKey).value_or("");
    if (feed.empty()) {
        logUpdate(this, op, fmt::format("no \"{}\" setting, update checks are off", kFeedSettingKey));
        return std::nullopt;
    }
    if (feed.find("://") == std::string::npos) feed = "https://" + feed;
    // The feed is read over HTTPS only: there is no plain-HTTP fallback.
    if (feed.rfind("https://", 0) != 0) {
        OVLLogMessage(this, fmt::format("WARNING: AutoUpdate - {}: the feed must be an https:// URL, update checks "
                                        "are off: {}",
                                        op, feed));
        return std::nullopt;
    }
    logUpdate(this, op, fmt::format("chosen feed URL {}", feed));
    // Written on every call that yields a feed, so the information dictionary holds the last feed
    // answered.
    MainBundle::setInfoDictionaryValue(SoftwareUpdater::kFeedURLKey, feed);
    logUpdate(this, op, fmt::format("answer {}", feed));
    return feed;
}

void UpdaterDelegate::didFinishLoadingAppcast(const std::string& feedURL) {
    logUpdate(this, "didFinishLoadingAppcast", feedURL);
}

void UpdaterDelegate::didFindValidUpdate(const UpdateItem& item) {
    // The log line joins the application name and category, the short and bundle versions, the
    // system version when known, and the update's display version and version.
    std::string text = fmt::format("{} ({})", AppDelegate::applicationName(), AppDelegate::applicationCategory());
    text += fmt::format(" {} ({})", MainBundle::stringForInfoDictionaryKey(MainBundle::kShortVersionKey),
                        MainBundle::stringForInfoDictionaryKey(MainBundle::kBundleVersionKey));
    if (auto version = AppDelegate::macOSVersion()) text += fmt::format("  |  {}", *version);
    text += fmt::format("  |  update version = {} ({})", item.displayVersion, item.version);
    logUpdate(this, "didFindValidUpdate", text);
    // Beyond logging, this flag is the only effect of a found update; with the application
    // delegate gone, the update is only logged.
    if (auto app = appDelegate_.lock()) app->isUpdateAvailable().set(true);
}

void UpdaterDelegate::didNotFindUpdate(const std::optional<std::string>& error) {
    // No value means the feed was read and offered nothing newer.
    logUpdate(this, "didNotFindUpdate", error ? fmt::format("no update, error: {}", *error) : "no update");
}

void UpdaterDelegate::willScheduleUpdateCheckAfterDelay(double seconds) {
    logUpdate(this, "willScheduleUpdateCheckAfterDelay", fmt::format("{:.2f} s", seconds));
}

void UpdaterDelegate::willNotScheduleUpdateCheck() { logUpdate(this, "willNotScheduleUpdateCheck", "no check scheduled"); }

void UpdaterDelegate::didAbortWithError(const std::string& error) { logUpdate(this, "didAbortWithError", error); }

void UpdaterDelegate::didFinishUpdateCycleWithError(const std::string& error) {
    logUpdate(this, "didFinishUpdateCycleWithError", error);
}

}  // namespace orv
