/*
 * Checks the analytics path from the delegate's event helpers through the shared tracker to the
 * HTTP sink. Each test resets the tracker singleton, and the defaults store where settings matter,
 * then attaches a recording sink or a fake HTTP client that captures what would go out. The
 * delegate tests read the category, action, label and value of the captured hit. The tracker test
 * needs both an https endpoint and a client for activation, and the sink test compares the exact
 * request URL built for each hit.
 */
#include <gtest/gtest.h>

#include <optional>

#include "fakes/FakeHttpClient.h"
#include "fakes/RecordingAnalyticsSink.h"
#include "app/engine/AnalyticsTracker.h"
#include "app/engine/AppDelegate.h"
#include "app/engine/HttpAnalyticsSink.h"

using namespace orv;
using platform::UserDefaults;

namespace {

// The reset comes before the new sink is attached, so hits left by an earlier case or test are
// never counted; the sink is returned for inspection.
std::shared_ptr<fakes::RecordingAnalyticsSink> freshTracker() {
    AnalyticsTracker::resetForTesting();
    auto sink = std::make_shared<fakes::RecordingAnalyticsSink>();
    AnalyticsTracker::sharedInstance().setSink(sink);
    return sink;
}

}  // namespace

TEST(AppDelegateAnalytics, LabelsNeverCarryTheDiagnosticsAddress) {
    struct Case {
        const char* name;
        std::optional<std::string> label;
        std::optional<std::string> email;
        std::string sent;
    };
    // The label sent is the given label, or empty when there is none; a stored diagnostics address
    // never changes it either way.
    const Case cases[] = {
        {"no label, no address", std::nullopt, std::nullopt, ""},
        {"label, no address", "Start", std::nullopt, "Start"},
        {"label and address", "Start", "user@example.org", "Start"},
        {"address, no label", std::nullopt, "user@example.org", ""},
    };
    UserDefaults::resetForTesting();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = freshTracker();
        // Removing the key in the other branch keeps an address stored by the previous case from
        // carrying over.
        if (c.email) UserDefaults::standard().setString(AppDelegate::kUserEmailKey, *c.email);
        else UserDefaults::standard().removeObjectForKey(AppDelegate::kUserEmailKey);
        AppDelegate::trackGoogleAnalyticsEventWithAction("Mirroring", c.label);
        // ASSERT ends the case before hits()[0] is read when nothing was recorded.
        ASSERT_EQ(sink->hits().size(), 1u);
        const auto hit = sink->hits()[0];
        EXPECT_EQ(hit.category, "Orvanelle - Cast");
        EXPECT_EQ(hit.action, "Mirroring");
        EXPECT_EQ(hit.label, c.sent);
        EXPECT_EQ(hit.value, 0);
    }
}

TEST(AppDelegateAnalytics, TimingUsesTheVariableAsItsLabel) {
    auto sink = freshTracker();
    // 1500 becomes the hit's value, and the label is the variable plus " Label": "Start Delay"
    // gives "Start Delay Label".
    AppDelegate::trackGoogleAnalyticsTime(1500, "Start Delay");
    ASSERT_EQ(sink->hits().size(), 1u);
    EXPECT_EQ(sink->hits()[0].type, AnalyticsHit::Type::Timing);
    EXPECT_EQ(sink->hits()[0].action, "Start Delay");
    EXPECT_EQ(sink->hits()[0].label, "Start Delay Label");
    EXPECT_EQ(sink->hits()[0].value, 1500);
}

TEST(AnalyticsTracker, SendsOnlyToAConfiguredHttpsEndpoint) {
    struct Case {
        const char* endpoint;
        bool withClient;
        bool active;
    };
    // Only the last case activates: an empty endpoint, a plain http one or a missing client each
    // leave the tracker inactive.
    const Case cases[] = {
        {"", true, false},
        {"http://127.0.0.1:9/collect", true, false},  // never in clear text
        {"https://127.0.0.1:9/collect", false, false},
        {"https://127.0.0.1:9/collect", true, true},
    };
    UserDefaults::resetForTesting();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint) + (c.withClient ? " with client" : " without client"));
        // A reset per case drops the previous activation; the endpoint is stored before activate
        // reads it.
        AnalyticsTracker::resetForTesting();
        auto http = std::make_shared<fakes::FakeHttpClient>();
        UserDefaults::standard().setString(AnalyticsTracker::kEndpointKey, c.endpoint);
        auto& tracker = AnalyticsTracker::sharedInstance();
        tracker.activate("tid-1", c.withClient ? http : nullptr);
        EXPECT_EQ(tracker.isActive(), c.active);
        // sendEvent runs in every case; an inactive tracker must issue no request at all.
        tracker.sendEvent("Cat", "App Launch", "", 0);
        ASSERT_EQ(http->requestCount(), c.active ? 1u : 0u);
        if (c.active) {
            EXPECT_EQ(http->request(0).url.rfind("https://127.0.0.1:9/collect?", 0), 0u);
        }
    }
}

TEST(HttpAnalyticsSink, EscapesEveryQueryValueOnItsOwn) {
    auto http = std::make_shared<fakes::FakeHttpClient>();
    // The endpoint already carries a query, so the hit's parameters follow "k=1" after an '&'
    // instead of a new '?'.
    HttpAnalyticsSink sink("https://127.0.0.1:9/c?k=1", "cid 1", http);
    sink.send({AnalyticsHit::Type::Event, "t&id", "A - B", "x=1&y", "a#b é/?", 0});
    ASSERT_EQ(http->requestCount(), 1u);
    // Each value is escaped on its own, so '&', '=', '#', '/', '?' and spaces inside a value
    // cannot add or split parameters, and the non-ASCII letter is escaped byte by byte.
    EXPECT_EQ(http->request(0).url,
              "https://127.0.0.1:9/c?k=1&v=1&tid=t%26id&cid=cid%201&t=event&ec=A%20-%20B&ea=x%3D1%26y"
              "&el=a%23b%20%C3%A9%2F%3F&ev=0");
    EXPECT_EQ(http->request(0).method, "GET");
    // A failed answer is only logged; the sink keeps working.
    http->respond(0, 500);
    // A timing hit uses utc, utv, utl and utt instead of ec, ea, el and ev; 42 lands in utt.
    sink.send({AnalyticsHit::Type::Timing, "t", "c", "v", "l", 42});
    ASSERT_EQ(http->requestCount(), 2u);
    EXPECT_NE(http->request(1).url.find("&t=timing&utc=c&utv=v&utl=l&utt=42"), std::string::npos);
}
