/*
 * Checks the delegate's analytics helpers against a tracker passed in explicitly, with a recording
 * sink capturing hits instead of sending them. Each case builds its own tracker, so hits never
 * carry between cases, while the email lives in the standard defaults and is set or removed per
 * case.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/engine/AnalyticsTracker.h"
#include "app/engine/AppDelegate.h"
#include "app/engine/HttpAnalyticsSink.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/RecordingAnalyticsSink.h"

using namespace orv;
using platform::UserDefaults;

namespace {

// Attaches a new recording sink to the given tracker and returns it, so every hit the tracker
// sends afterwards can be read back.
std::shared_ptr<fakes::RecordingAnalyticsSink> recordingSink(AnalyticsTracker& tracker) {
    auto sink = std::make_shared<fakes::RecordingAnalyticsSink>();
    tracker.setSink(sink);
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
    // The expected label equals the given label or is empty; a stored address never reaches it.
    const Case cases[] = {
        {"no label, no address", std::nullopt, std::nullopt, ""},
        {"label, no address", "Start", std::nullopt, "Start"},
        {"label and address", "Start", "user@example.org", "Start"},
        {"address, no label", std::nullopt, "user@example.org", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnalyticsTracker tracker;
        auto sink = recordingSink(tracker);
        // Removing the key in the other branch stops an address stored by the previous case from
        // leaking into this one.
        if (c.email)
            UserDefaults::standard().setString(AppDelegate::kUserEmailKey, *c.email);
        else
            UserDefaults::standard().removeObjectForKey(AppDelegate::kUserEmailKey);
        // The category is fixed to "Orvanelle - Cast" and the value to 0, whatever label is
        // passed.
        AppDelegate::trackGoogleAnalyticsEventWithAction(tracker, "Mirroring", c.label);
        ASSERT_EQ(sink->hits().size(), 1u);
        const auto hit = sink->hits()[0];
        EXPECT_EQ(hit.category, "Orvanelle - Cast");
        EXPECT_EQ(hit.action, "Mirroring");
        EXPECT_EQ(hit.label, c.sent);
        EXPECT_EQ(hit.value, 0);
    }
}

TEST(AppDelegateAnalytics, TimingUsesTheVariableAsItsLabel) {
    AnalyticsTracker tracker;
    auto sink = recordingSink(tracker);
    // "Start Delay" becomes the action and, with " Label" appended, the label; 1500 becomes the
    // value.
    AppDelegate::trackGoogleAnalyticsTime(tracker, 1500, "Start Delay");
    ASSERT_EQ(sink->hits().size(), 1u);
    EXPECT_EQ(sink->hits()[0].type, AnalyticsHit::Type::Timing);
    EXPECT_EQ(sink->hits()[0].action, "Start Delay");
    EXPECT_EQ(sink->hits()[0].label, "Start Delay Label");
    EXPECT_EQ(sink->hits()[0].value, 1500);
}
