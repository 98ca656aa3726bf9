/*
 * Checks that a tracker instance activates only when the endpoint stored in the defaults it is
 * handed is https and an HTTP client is passed, and that only an active tracker sends a request.
 * Every case builds a fresh tracker and a fresh fake client against one shared defaults file.
 */
#include <gtest/gtest.h>

#include "app/engine/AnalyticsTracker.h"
#include "fakes/FakeHttpClient.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

using namespace orv;
using platform::UserDefaults;

TEST(AnalyticsTracker, SendsOnlyToAConfiguredHttpsEndpoint) {
    struct Case {
        const char* endpoint;
        bool withClient;
        bool active;
    };
    const Case cases[] = {
        {"", true, false},
        {"http://127.0.0.1:9/collect", true, false},  // never in clear text
        {"https://127.0.0.1:9/collect", false, false},
        {"https://127.0.0.1:9/collect", true, true},
    };
    // One store serves all cases; each case overwrites the endpoint key before activation, so the
    // tracker reads that case's value.
    UserDefaults defaults(platform::Paths::configDir() / "analytics-endpoints.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint) + (c.withClient ? " with client" : " without client"));
        auto http = std::make_shared<fakes::FakeHttpClient>();
        defaults.setString(AnalyticsTracker::kEndpointKey, c.endpoint);
        // A new tracker per case, so no activation state carries over.
        AnalyticsTracker tracker;
        tracker.activate("tid-1", c.withClient ? http : nullptr, defaults);
        EXPECT_EQ(tracker.isActive(), c.active);
        tracker.sendEvent("Cat", "App Launch", "", 0);
        // Inactive cases must leave the fake's count at 0 even though sendEvent was called.
        ASSERT_EQ(http->requestCount(), c.active ? 1u : 0u);
        if (c.active) {
            EXPECT_EQ(http->request(0).url.rfind("https://127.0.0.1:9/collect?", 0), 0u);
        }
    }
}
