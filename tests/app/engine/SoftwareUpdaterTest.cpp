/*
 * Tests the software updater against a fake HTTP client and a manual run loop, so no real network
 * or wall-clock time is involved. Each test builds a fixture holding settings, an app delegate, an
 * updater delegate and the updater itself. It then triggers checks by advancing the loop or
 * calling checkForUpdates, and answers the fake's recorded requests by hand. Results are read from
 * the request count and URL, the app's update-available flag, and the updater's checking state.
 */
#include <gtest/gtest.h>

#include "fakes/FakeHttpClient.h"
#include "app/engine/AnalyticsTracker.h"
#include "app/engine/AppDelegate.h"
#include "app/engine/SoftwareUpdater.h"
#include "app/engine/UpdaterDelegate.h"
#include "platform/ManualRunLoop.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

using namespace orv;
using namespace std::chrono_literals;
using platform::ManualRunLoop;
using platform::UserDefaults;

namespace {

// The feed setting is stored before any collaborator is created, and the members it relies on
// (settings, loop, analytics, http) are declared first, so they are built before the constructor
// body runs.
struct UpdaterFixture {
    explicit UpdaterFixture(const std::string& feedSetting) {
        settings.setString(UpdaterDelegate::kFeedSettingKey, feedSetting);
        app = AppDelegate::create(loop, analytics, nullptr, settings);
        delegate = std::make_shared<UpdaterDelegate>(app, settings);
        updater = SoftwareUpdater::create(loop, delegate, http, "1.2.3");
        // Every fixture turns automatic checks on, so startUpdater schedules the first check after
        // kFirstCheckDelay.
        updater->setAutomaticallyChecksForUpdates(true);
    }
    UserDefaults settings{platform::Paths::configDir() / "updater-settings.json"};
    ManualRunLoop loop;
    AnalyticsTracker analytics;
    std::shared_ptr<fakes::FakeHttpClient> http = std::make_shared<fakes::FakeHttpClient>();
    std::shared_ptr<AppDelegate> app;
    std::shared_ptr<UpdaterDelegate> delegate;
    std::shared_ptr<SoftwareUpdater> updater;
};

}  // namespace

TEST(SoftwareUpdater, FeedIsReadOverHttpsOnly) {
    struct Case {
        const char* setting;
        const char* requested;  // null: no request at all
    };
    const Case cases[] = {
        {"", nullptr},
        {"http://127.0.0.1:9/feed.json", nullptr},
        {"ftp://127.0.0.1/feed.json", nullptr},
        {"127.0.0.1:9/feed.json", "https://127.0.0.1:9/feed.json"},
        {"https://127.0.0.1:9/feed.json", "https://127.0.0.1:9/feed.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        UpdaterFixture f(c.setting);
        f.updater->startUpdater();
        // Advancing past the first delay fires the automatic check, which stays unanswered, so the
        // explicit call that follows must not add a second request; an accepted feed therefore
        // shows exactly one.
        f.loop.advance(SoftwareUpdater::kFirstCheckDelay);
        f.updater->checkForUpdates();
        ASSERT_EQ(f.http->requestCount(), c.requested ? 1u : 0u);
        if (c.requested) {
            EXPECT_EQ(f.http->request(0).url, c.requested);
        }
    }
}

// Only a 200 answer whose JSON "version" is a string, greater than "1.2.3" and not reached through
// a plain-HTTP redirect counts as an update. A 500, a transport failure, non-JSON, a numeric
// version or an equal or lower version does not.
TEST(SoftwareUpdater, OnlyANewerVersionFromAGoodAnswerRaisesUpdateAvailable) {
    struct Case {
        const char* name;
        int status;  // 0: transport failure
        const char* body;
        const char* effectiveUrl;
        bool updateAvailable;
    };
    const Case cases[] = {
        {"newer", 200, R"({"version": "1.10.0", "displayVersion": "1.10"})", "", true},
        {"same", 200, R"({"version": "1.2.3"})", "", false},
        {"older", 200, R"({"version": "1.2"})", "", false},
        {"server error", 500, R"({"version": "9"})", "", false},
        {"no answer", 0, "", "", false},
        {"not JSON", 200, "<rss/>", "", false},
        {"version not text", 200, R"({"version": 9})", "", false},
        {"redirected to plain HTTP", 200, R"({"version": "9"})", "http://127.0.0.1:9/feed.json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterFixture f("https://127.0.0.1:9/feed.json");
        f.updater->checkForUpdates();
        ASSERT_EQ(f.http->requestCount(), 1u);
        // A status of 0 selects the transport-failure path instead of an HTTP answer.
        if (c.status) f.http->respond(0, c.status, c.body, c.effectiveUrl);
        else f.http->fail(0, "Connection refused");
        f.loop.runUntilIdle();
        EXPECT_EQ(f.app->isUpdateAvailable().get(), c.updateAvailable);
        EXPECT_EQ(f.http->requestCount(), 1u);  // no second try over plain HTTP
        EXPECT_FALSE(f.updater->isChecking());
    }
}

// Timing is checked one second either side of each due time: nothing before kFirstCheckDelay, one
// request at it, then the next exactly kCheckInterval later.
TEST(SoftwareUpdater, AutomaticChecksRunAfterTheFirstDelayAndThenDaily) {
    UpdaterFixture f("https://127.0.0.1:9/feed.json");
    f.updater->startUpdater();
    f.loop.advance(SoftwareUpdater::kFirstCheckDelay - 1s);
    EXPECT_EQ(f.http->requestCount(), 0u);
    f.loop.advance(1s);
    ASSERT_EQ(f.http->requestCount(), 1u);
    // A check still waiting for its answer is not started twice.
    f.updater->checkForUpdates();
    EXPECT_EQ(f.http->requestCount(), 1u);
    f.http->respond(0, 200, R"({"version": "1.2.3"})");
    f.loop.runUntilIdle();
    // No time passes while answering, so the next check falls due kCheckInterval after the first
    // request.
    f.loop.advance(SoftwareUpdater::kCheckInterval - 1s);
    EXPECT_EQ(f.http->requestCount(), 1u);
    f.loop.advance(1s);
    EXPECT_EQ(f.http->requestCount(), 2u);
}

// Parts are compared as numbers, not text: "1.10" beats "1.9" because 10 > 9, and "2" is below
// "10". Missing trailing parts count as zero, so "1.2" equals "1.2.0" and "" equals "0".
TEST(SoftwareUpdater, ComparesVersionsByNumericParts) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"1.10", "1.9", 1}, {"1.2", "1.2.0", 0}, {"2", "10", -1}, {"0.1.0", "0.1.1", -1}, {"", "0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const int r = SoftwareUpdater::compareVersions(c.a, c.b);
        // (r > 0) - (r < 0) maps any result to -1, 0 or 1, so only the sign is checked, not its
        // size.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}
