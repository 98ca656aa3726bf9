/*
 * Checks a JSON update feed from a run loop. startUpdater schedules the first check after
 * kFirstCheckDelay when automatic checks are on and the delegate names a feed. Each check sends
 * one HTTPS request and posts the reply back onto the loop. finishCheck then reschedules the next
 * check before it judges the reply. The checking_ flag keeps a second request from starting while
 * one is outstanding, and timers and replies hold only a weak pointer, so they do nothing once the
 * updater is gone.
 */
#include "app/engine/SoftwareUpdater.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace orv {

SoftwareUpdater::SoftwareUpdater(platform::RunLoop& loop, std::weak_ptr<SoftwareUpdaterDelegate> delegate,
                                 std::shared_ptr<platform::HttpClient> http, std::string currentVersion)
    : loop_(loop), delegate_(std::move(delegate)), http_(std::move(http)), currentVersion_(std::move(currentVersion)) {}

std::shared_ptr<SoftwareUpdater> SoftwareUpdater::create(platform::RunLoop& loop,
                                                         std::weak_ptr<SoftwareUpdaterDelegate> delegate,
                                                         std::shared_ptr<platform::HttpClient> http,
                                                         std::string currentVersion) {
    // The constructor is private and create returns a shared_ptr because the callbacks rely on
    // weak_from_this, which yields an empty pointer for an object not owned by a shared_ptr.
    return std::shared_ptr<SoftwareUpdater>(
        new SoftwareUpdater(loop, std::move(delegate), std::move(http), std::move(currentVersion)));
}

// Splits both strings on dots and compares part by part as strtol numbers, with a missing or
// non-numeric part counting as 0. So "1.2" vs "1.2.0" gives 0, and "1.10" vs "1.9" gives 1 because
// 10 > 9.
int SoftwareUpdater::compareVersions(const std::string& a, const std::string& b) {
    std::istringstream ia(a), ib(b);
    std::string pa, pb;
    while (true) {
        const bool moreA = static_cast<bool>(std::getline(ia, pa, '.'));
        const bool moreB = static_cast<bool>(std::getline(ib, pb, '.'));
        // Ends only when both strings are exhausted, so trailing zero parts never decide the
        // result; two empty strings compare equal.
        if (!moreA && !moreB) return 0;
        const long na = moreA ? std::strtol(pa.c_str(), nullptr, 10) : 0;
        const long nb = moreB ? std::strtol(pb.c_str(), nullptr, 10) : 0;
        if (na != nb) return na < nb ? -1 : 1;
    }
}

void SoftwareUpdater::startUpdater() {
    auto delegate = delegate_.lock();
    const auto feed = delegate ? delegate->feedURLStringForUpdater() : std::nullopt;
    // Automatic checks off, no delegate or an empty feed: the delegate is told that nothing is
    // scheduled, and no timer is set.
    if (!automaticallyChecks_ || !feed || feed->empty()) {
        if (delegate) delegate->willNotScheduleUpdateCheck();
        return;
    }
    scheduleCheck(kFirstCheckDelay);
}

void SoftwareUpdater::scheduleCheck(std::chrono::seconds delay) {
    // Cancels any pending timer first, so repeated scheduling leaves exactly one check pending.
    nextCheck_.cancel();
    if (auto delegate = delegate_.lock()) delegate->willScheduleUpdateCheckAfterDelay(static_cast<double>(delay.count()));
    nextCheck_ = loop_.scheduleAfter(delay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->checkForUpdates();
    });
}

void SoftwareUpdater::checkForUpdates() {
    // A check already in flight drops this call rather than queueing it.
    if (checking_) return;
    auto delegate = delegate_.lock();
    const auto feed = delegate ? delegate->feedURLStringForUpdater() : std::nullopt;
    if (!feed || feed->empty()) {
        if (delegate) delegate->didAbortWithError("no update feed is configured");
        return;
    }
    if (feed->rfind("https://", 0) != 0) {
        if (delegate) delegate->didAbortWithError(fmt::format("refusing a feed that is not HTTPS: {}", *feed));
        return;
    }
    if (!http_) {
        if (delegate) delegate->didAbortWithError("no HTTP client");
        return;
    }
    // Set before the request so that overlapping calls return early; only finishCheck clears it.
    checking_ = true;
    platform::HttpRequest request;
    request.url = *feed;
    request.maxResponseBytes = kMaxFeedBytes;
    http_->send(std::move(request), [weak = weak_from_this(), feedURL = *feed](platform::HttpResponse response) {
        auto self = weak.lock();
        if (!self) return;
        // The reply is posted to loop_, so finishCheck and the checking_ flag it clears run on the
        // updater's RunLoop, whatever thread the HTTP client calls back on.
        self->loop_.post([weak, feedURL, response = std::move(response)] {
            if (auto self = weak.lock()) self->finishCheck(feedURL, response);
        });
    });
}

void SoftwareUpdater::fail(const std::string& error) {
    // Each failure reaches the delegate twice, as an abort and as the end of the update cycle.
    if (auto delegate = delegate_.lock()) {
        delegate->didAbortWithError(error);
        delegate->didFinishUpdateCycleWithError(error);
    }
}

void SoftwareUpdater::finishCheck(const std::string& feedURL, const platform::HttpResponse& response) {
    checking_ = false;
    // Rescheduled before any error return, so a failed or unreadable feed still gets its next
    // check, kCheckInterval converted to 86400 s.
    if (automaticallyChecks_) scheduleCheck(std::chrono::duration_cast<std::chrono::seconds>(kCheckInterval));

    if (!response.transportOk()) return fail(fmt::format("feed not loaded: {}", response.error));
    if (!response.isSuccess()) return fail(fmt::format("feed not loaded: HTTP {}", response.status));
    // A redirect must not take the feed off HTTPS.
    if (!response.effectiveUrl.empty() && response.effectiveUrl.rfind("https://", 0) != 0) {
        return fail(fmt::format("feed redirected off HTTPS to {}", response.effectiveUrl));
    }
    auto delegate = delegate_.lock();
    // With the delegate gone, the result is dropped, though the next check stays scheduled.
    if (!delegate) return;
    delegate->didFinishLoadingAppcast(feedURL);

    // Parsed without exceptions: malformed JSON becomes a discarded value and is reported as a
    // feed with no version.
    const auto json = nlohmann::json::parse(response.bodyText(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object() || !json.contains("version") || !json["version"].is_string()) {
        delegate->didNotFindUpdate(std::string("the feed has no version"));
        return;
    }
    UpdateItem item;
    item.version = json["version"].get<std::string>();
    auto text = [&json](const char* key, const std::string& fallback) {
        const auto it = json.find(key);
        return it != json.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    // displayVersion falls back to version, and infoURL to empty, when the key is missing or not a
    // string.
    item.displayVersion = text("displayVersion", item.version);
    item.infoURL = text("infoURL", "");
    // Only a strictly newer version counts: with current "2.3", a feed of "2.3.0" compares 0 and
    // reports no update, while "2.4" reports one.
    if (compareVersions(item.version, currentVersion_) > 0) {
        delegate->didFindValidUpdate(item);
    } else {
        delegate->didNotFindUpdate(std::nullopt);
    }
}

}  // namespace orv
