/*
 * Tests the network activity counter in OVLCore through OVLNetworkIndicator Show and Hide. The
 * fixture connects an OVLNotifications to a run loop driven by hand and to a private notification
 * center, and records each start and stop notification it receives. Notifications arrive only when
 * the loop runs, so runUntilIdle must be called before events_ is checked. Nested activity is
 * expected to post a start only when the count rises from zero and a stop only when it returns to
 * zero.
 */
#include "OVLCommon/OVLCore.h"

#include <gtest/gtest.h>

#include <thread>

#include "OVLCommon/OVLNetworkIndicator.h"
#include "OVLCommon/OVLNotifications.h"
#include "platform/ManualRunLoop.h"

using namespace orv;

class OVLCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        startToken_ = center_.addObserver(OVLDidStartNetworkActivityNotification, nullptr,
                                          [this](const auto&) { events_.push_back("start"); });
        stopToken_ = center_.addObserver(OVLDidStopNetworkActivityNotification, nullptr,
                                         [this](const auto&) { events_.push_back("stop"); });
    }

    platform::ManualRunLoop main_;
    platform::NotificationCenter center_;
    // Declared after main_ and center_, so both exist before OVLNotifications is built with them.
    OVLCore activity_{std::make_shared<OVLNotifications>(main_, center_)};
    // The observers are added in SetUp, and their subscriptions are kept here for the whole life
    // of the fixture.
    platform::NotificationCenter::Subscription startToken_, stopToken_;
    std::vector<std::string> events_;
};

TEST_F(OVLCoreTest, OverlappingActivitiesPostOneStartAndOneStop) {
    OVLNetworkIndicator::Show(activity_);
    main_.runUntilIdle();
    OVLNetworkIndicator::Show(activity_);
    main_.runUntilIdle();
    OVLNetworkIndicator::Hide(activity_);
    main_.runUntilIdle();
    EXPECT_EQ(events_, (std::vector<std::string>{"start"}));
    OVLNetworkIndicator::Hide(activity_);
    main_.runUntilIdle();
    EXPECT_EQ(events_, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(activity_.networkActivityCounter(), 0);
}

TEST_F(OVLCoreTest, ALoneStopPostsNothingAndTheNextStartStillPosts) {
    // A stop at zero returns 0 and posts nothing, so the count does not go negative. The next
    // start returns 1 and still counts as the first.
    EXPECT_EQ(activity_.didStopNetworkActivity(), 0);
    main_.runUntilIdle();
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(activity_.didStartNetworkActivity(), 1);
    main_.runUntilIdle();
    EXPECT_EQ(events_, (std::vector<std::string>{"start"}));
}

TEST_F(OVLCoreTest, BalancedActivitiesFromManyThreadsEndAtZero) {
    std::vector<std::thread> threads;
    // Eight threads each make 2000 balanced Show/Hide pairs. The count must end at 0, and however
    // the notifications interleave, the last one delivered must be a stop.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 2000; ++i) {
                OVLNetworkIndicator::Show(activity_);
                OVLNetworkIndicator::Hide(activity_);
            }
        });
    }
    for (auto& t : threads) t.join();
    main_.runUntilIdle();
    EXPECT_EQ(activity_.networkActivityCounter(), 0);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), "stop");
}
