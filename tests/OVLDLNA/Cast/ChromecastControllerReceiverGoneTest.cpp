#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLMediaItem.h"
#include "fakes/CastPeerTestSupport.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/WaitUntil.h"
#include "platform/NotificationCenter.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// A castv2 receiver switched off in the middle of mirroring and switched on again on the same
// port, with the controller on the real Cast channel and the play and stop going through the
// registry's renderer the way the application's play and stop do.
class ChromecastControllerReceiverGone : public fakes::CastPeerTest {
protected:
    void TearDown() override {
        if (controller) controller->disconnect();
        registry.reset();
        timers.runUntilIdle();
        fakes::CastPeerTest::TearDown();
    }

    bool peerSaw(const std::string& type) {
        for (const auto& m : fakes::wireMessages(*peer))
            if (m.type() == type) return true;
        return false;
    }

    // Moves the controller's clock on with real time while the network does its part, until
    // `done` holds: a clock run ahead would let the controller's own limits pass before a busy
    // machine's peer could answer.
    template <class F>
    bool driveUntil(F done) {
        return fakes::followRealTimeUntil([&](std::chrono::milliseconds step) { timers.advance(step); }, done);
    }

    std::shared_ptr<ChromecastController> controller;
    std::shared_ptr<OVLMediaControllerWrapper> registry;
};

TEST_F(ChromecastControllerReceiverGone, AfterTheStopNothingReconnectsOrLaunches) {
    struct Case {
        const char* name;
        int failedReconnects;
    };
    const Case cases[] = {
        {"stopped before the first reconnect", 0},
        {"stopped after three failed reconnects", 3},
    };
    std::atomic<int> failures{0};
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        OVLChromecastRendererPlaybackFailureNotification, nullptr,
        [&](const platform::Notification&) { ++failures; });
    fakes::TestServer server;
    server.start();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!peer) {
            std::string whyNot;
            peer = fakes::CastV2Receiver::start(&whyNot);
            ASSERT_TRUE(peer) << whyNot;
        }
        controller = makeController(server);
        registry = fakes::installCastPlayPath(controller, peerDevice(controller), timers);

        // The application's play: the receiver connects, launches, loads and plays.
        registry->setCurrentDeviceWithUUID("cast-peer", false);
        registry->play(OVLMediaItem::initWithUri("mirror://OurScreen", std::string("Screen")), nullptr);
        timers.runUntilIdle();
        ASSERT_TRUE(driveUntil([&] { return peerSaw("LOAD"); }));
        ASSERT_TRUE(fakes::waitUntil([&] {
            const auto status = controller->status();
            return status && status->playerState == 2;
        }));

        // Switched off: the connection is lost and reported once.
        const uint16_t port = peer->port();
        failures = 0;
        peer.reset();
        ASSERT_TRUE(fakes::waitUntil([&] { return failures == 1; }));
        // The failure may be reported before the next attempt is scheduled: the clock moves on
        // in steps until the attempt has failed too.
        for (int i = 0; i < c.failedReconnects; ++i) {
            const int before = failures;
            ASSERT_TRUE(driveUntil([&] { return failures > before; })) << "reconnect " << i;
        }

        // The session stops: the application's stop reaches the receiver's renderer.
        registry->stop();
        timers.runUntilIdle();
        const int failuresAtStop = failures;

        // Switched on again where it was: for half a minute nobody comes.
        std::string whyNot;
        peer = fakes::CastV2Receiver::start(&whyNot, port);
        ASSERT_TRUE(peer) << whyNot;
        for (int second = 0; second < 30; ++second) {
            timers.advance(1s);
            peer->waitForEvent("connect", 1, 50ms);  // a reconnect would open it by now
        }
        EXPECT_FALSE(peer->waitForEvent("connect", 1, 500ms)) << "the stopped session reconnected";
        EXPECT_FALSE(peerSaw("LAUNCH"));
        EXPECT_EQ(failures, failuresAtStop) << "failures reported after the stop";
        // No step of the ended connection is left waiting.
        EXPECT_EQ(timers.pendingCount(), 0u);

        registry->unsetCurrentDevice(false);
        registry.reset();
        timers.runUntilIdle();
        controller.reset();
    }
}

}  // namespace
}  // namespace orv
