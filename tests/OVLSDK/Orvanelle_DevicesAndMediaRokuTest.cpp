/*
 * Checks that progress lines the peer sends on a device's control socket become state published by
 * an Orvanelle_DevicesAndMedia. That facade is built with nothing but the fixture's notification
 * centre. RokuPeerTest supplies the peer, makeDevice, pumpUntil and progressSoFar. Each case sends
 * one line, waits for one more progress post, and then reads transport state, position, duration
 * and completion.
 */
#include <gtest/gtest.h>

#include <string>

#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "fakes/RokuPeer.h"

namespace orv {
namespace {

// What the channel reports on its control socket becomes the facade's published state.
class RokuProgressIntoTheFacade : public fakes::RokuPeerTest {
protected:
    // Nothing but its published properties: the reports reach it through the centre it is handed.
    std::shared_ptr<Orvanelle_DevicesAndMedia> media = Orvanelle_DevicesAndMedia::create({{}, {}, {}, &centre, nullptr, nullptr});
};

TEST_F(RokuProgressIntoTheFacade, StatusPositionAndDurationArePublished) {
    auto& facade = *media;
    auto device = makeDevice();
    device->getPosition();
    // Waits until the device has written its position request, so the socket is open before the
    // peer answers.
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == "GET position"; }));

    struct Case {
        const char* line;
        int32_t state;
        double position, duration;
        bool completed;
    };
    // The first line wraps the report in an array, and the second gives numbers as strings; both
    // still parse. "finished" maps to state 3 and sets completion.
    const Case cases[] = {
        {"[{\"status\":\"playing\",\"position\":12.5,\"duration\":60}]\n", 1, 12.5, 60, false},
        {"{\"status\":\"paused\",\"position\":\"20\",\"duration\":\"60\"}\n", 2, 20, 60, false},
        {"{\"status\":\"finished\",\"position\":60,\"duration\":60}\n", 3, 60, 60, true},
    };
    // posted is the number of progress posts already seen; each case waits for one more, so it
    // never reads the previous line's values.
    size_t posted = progressSoFar().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(peer->command({{"cmd", "send"}, {"data", c.line}}));
        ASSERT_TRUE(pumpUntil([&] { return progressSoFar().size() > posted; }));
        posted = progressSoFar().size();
        EXPECT_EQ(facade.transportState(), c.state);
        EXPECT_DOUBLE_EQ(facade.trackPosition(), c.position);
        EXPECT_DOUBLE_EQ(facade.duration(), c.duration);
        EXPECT_EQ(facade.playbackCompleted(), c.completed);
    }
    // The channel going away reads as stopped.
    ASSERT_TRUE(peer->command({{"cmd", "send"}, {"data", "{\"status\":\"playing\",\"position\":1,\"duration\":60}\n"}}));
    // Getting state 1 first means the later 3 can only come from the closed connection.
    ASSERT_TRUE(pumpUntil([&] { return facade.transportState() == 1; }));
    ASSERT_TRUE(peer->command({{"cmd", "close"}}));
    ASSERT_TRUE(pumpUntil([&] { return facade.transportState() == 3; }));
}

}  // namespace
}  // namespace orv
