#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/engine/SoftwareUpdaterDelegate.h"
#include "platform/HttpClient.h"
#include "platform/RunLoop.h"

namespace orv {

// The software updater: reads a JSON feed ({"version", "displayVersion", "infoURL"})
// over HTTPS only and tells its delegate when a newer version exists. It never falls
// back to plain HTTP and never downloads or runs an installer. Runs on one RunLoop.
class SoftwareUpdater : public std::enable_shared_from_this<SoftwareUpdater> {
public:
    // The updater's own feed key (in the information dictionary, never in the settings).
    static constexpr const char* kFeedURLKey = "OVLUpdaterFeedURL";
    static constexpr std::chrono::seconds kFirstCheckDelay{60};
    static constexpr std::chrono::hours kCheckInterval{24};
    static constexpr size_t kMaxFeedBytes = 256 * 1024;

    static std::shared_ptr<SoftwareUpdater> create(platform::RunLoop& loop,
                                                   std::weak_ptr<SoftwareUpdaterDelegate> delegate,
                                                   std::shared_ptr<platform::HttpClient> http,
                                                   std::string currentVersion);

    void setAutomaticallyChecksForUpdates(bool on) { automaticallyChecks_ = on; }
    bool automaticallyChecksForUpdates() const { return automaticallyChecks_; }
    void setSendsSystemProfile(bool on) { sendsSystemProfile_ = on; }
    bool sendsSystemProfile() const { return sendsSystemProfile_; }

    // Schedules the automatic checks when they are on and a feed is configured.
    void startUpdater();
    // A user-initiated check; ignored while one runs.
    void checkForUpdates();
    bool isChecking() const { return checking_; }

    // Negative, zero or positive as a is older than, equal to or newer than b
    // (dot-separated numeric parts; a missing part counts as 0).
    static int compareVersions(const std::string& a, const std::string& b);

private:
    SoftwareUpdater(platform::RunLoop& loop, std::weak_ptr<SoftwareUpdaterDelegate> delegate,
                    std::shared_ptr<platform::HttpClient> http, std::string currentVersion);
    void scheduleCheck(std::chrono::seconds delay);
    void finishCheck(const std::string& feedURL, const platform::HttpResponse& response);
    void fail(const std::string& error);

    platform::RunLoop& loop_;
    std::weak_ptr<SoftwareUpdaterDelegate> delegate_;
    std::shared_ptr<platform::HttpClient> http_;
    std::string currentVersion_;
    bool automaticallyChecks_ = false;
    bool sendsSystemProfile_ = false;
    bool checking_ = false;
    platform::TimerHandle nextCheck_;
};

}  // namespace orv
