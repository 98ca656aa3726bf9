/*
 * Tests OCCastChannel on its own: its default source and destination ids, its request counter, and
 * that sendTextMessage succeeds only while the channel is added to an OCDeviceManager that still
 * exists.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "OVLDLNA/Cast/OCCastChannel.h"
#include "OVLDLNA/Cast/OCConstants.h"
#include "OVLDLNA/Cast/OCDeviceManager.h"
#include "OVLDLNA/Cast/OCHeartbeatChannel.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

TEST(OCCastChannel, StartsWithDefaultIdsAndCountsRequestsFromOne) {
    OCCastChannel channel("urn:x-cast:com.orvanelle.test");
    EXPECT_EQ(channel.sourceId(), "sender-0");
    EXPECT_EQ(channel.destinationId(), "receiver-0");
    // Ids and numbers draw on one counter, so the id takes 1 and the next number 2.
    EXPECT_EQ(channel.generateRequestID(), 1);
    EXPECT_EQ(channel.generateRequestNumber(), 2);
    EXPECT_EQ(OCHeartbeatChannel::create()->protocolNamespace(), kOCHeartbeatNamespace);
}

TEST(OCCastChannel, SendsNothingWithoutALiveDeviceManager) {
    auto channel = std::make_shared<OCCastChannel>("urn:x-cast:com.orvanelle.test");
    EXPECT_FALSE(channel->sendTextMessage("never added"));

    boost::asio::io_context io;
    platform::ManualRunLoop timers;
    auto manager =
        OCDeviceManager::create(std::make_shared<OCDevice>("127.0.0.1", 8009), "tests", {&io, &timers});
    ASSERT_TRUE(manager->addChannel(channel));
    EXPECT_EQ(channel->deviceManager(), manager);
    EXPECT_TRUE(channel->sendTextMessage("queued"));
    EXPECT_TRUE(manager->removeChannel(channel));
    EXPECT_FALSE(manager->removeChannel(channel));
    EXPECT_FALSE(channel->sendTextMessage("removed"));

    ASSERT_TRUE(manager->addChannel(channel));
    // The channel is still added when the manager is reset, yet sending fails, so the channel does
    // not keep its manager alive.
    manager.reset();
    EXPECT_FALSE(channel->sendTextMessage("manager gone"));
}

}  // namespace
}  // namespace orv
