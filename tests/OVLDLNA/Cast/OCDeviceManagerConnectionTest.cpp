/*
 * Drives a ChromecastController through a real OCDeviceManagerConnection against a castv2 receiver
 * peer. Sockets run on the peer fixture's network io context, and the controller's delayed steps
 * run on a manual timer loop that the test advances by hand. The fixture builds the controller and
 * a device that points at the peer's port. The helpers then poll the peer's event log for a
 * message of a given namespace and type, or pick the newest wire message of a type. Each test
 * waits for a message on the wire and then advances the timers, because the launch and the load
 * are both held back by timer delays.
 */
#include "OVLDLNA/Cast/OCDeviceManagerConnection.h"

#include <gtest/gtest.h>

#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/OCDevice.h"
#include "OVLModel/OVLPlaybackOptions.h"
#include "fakes/CastPeerTestSupport.h"
#include "fakes/WaitUntil.h"
#include "platform/CurlHttpClient.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// The controller on the real Cast channel against the castv2 receiver: connect, launch,
// then LOAD of the mirroring stream, as the receiver sees them on the wire.
class ChromecastControllerOnTheChannel : public fakes::CastPeerTest {
protected:
    void SetUp() override {
        fakes::CastPeerTest::SetUp();
        // After a skipped or failed base setup nothing is built, so controller stays null;
        // TearDown checks for that before disconnecting.
        if (IsSkipped() || HasFatalFailure()) return;
        ChromecastController::Options o;
        o.center = &platform::NotificationCenter::defaultCenter();
        o.scanner.ioContext = [this] { return &network.ioContext(); };
        // Connections get the fixture's network io context for their sockets and the same manual
        // timers that serve as o.loop.
        o.connectionFactory = OCDeviceManagerConnection::factory({&network.ioContext(), &timers});
        o.clientPackageName = "com.orvanelle.tests";
        o.loop = &timers;
        o.deviceEnvironment.http = std::make_shared<platform::CurlHttpClient>();
        // This base URL and the token below are what the mirroring LOAD's contentId is built from,
        // as the first test's expected URL shows.
        o.httpServerURL = [] { return std::optional<std::string>("http://127.0.0.1:8080"); };
        o.liveStreamToken = [] { return std::string("tok"); };
        o.registry = [] { return nullptr; };
        o.gateway = std::make_shared<OVLNotifications>(*o.loop, *o.center);
        controller = ChromecastController::create(o);
        controller->setAppID("7E41C9D0");
        // The device points at the peer's own listening port on loopback.
        auto gck = std::make_shared<OCDevice>("127.0.0.1", peer->port());
        gck->setFriendlyName("Peer");
        device = ChromecastDevice::initWithDevice(gck, controller, {nullptr, 8008, &timers});
    }
    void TearDown() override {
        if (controller) controller->disconnect();
        fakes::CastPeerTest::TearDown();
    }

    bool peerSaw(const std::string& ns, const std::string& type) {
        return peer->waitUntil([&](const std::vector<fakes::CastV2Receiver::Event>& events) {
            for (const auto& e : events) {
                if (e.value("event", "") != "message" || e.value("namespace", "") != ns) continue;
                // With exceptions turned off, nlohmann::json returns a discarded value for text
                // that is not JSON, which is_object rejects, so such events are skipped instead of
                // throwing.
                auto payload = nlohmann::json::parse(e.value("data", ""), nullptr, false);
                if (payload.is_object() && payload.value("type", "") == type) return true;
            }
            return false;
        });
    }
    // Keeps overwriting as it scans, so it returns the newest message of that type rather than the
    // first, and an empty optional when none matches.
    std::optional<fakes::WireMessage> lastOfType(const std::string& type) {
        std::optional<fakes::WireMessage> found;
        for (const auto& m : fakes::wireMessages(*peer))
            if (m.type() == type) found = m;
        return found;
    }
    // Runs the controller's next delayed step once the channel has reported back and the
    // step is scheduled (beside the 20-second check, which is always pending).
    void settleAndAdvance() {
        // If the test advanced before the step was scheduled, the 1 s would pass with nothing to
        // fire, so it waits for the second pending timer first.
        fakes::waitUntil([&] { return timers.pendingCount() >= 2; });
        timers.advance(1s);
    }

    std::shared_ptr<ChromecastController> controller;
    std::shared_ptr<ChromecastDevice> device;
};

TEST_F(ChromecastControllerOnTheChannel, MirroringConnectsLaunchesAndLoadsTheStreamURL) {
    std::vector<std::string> states;
    std::mutex statesMutex;
    // Records each reported playerState; statesMutex guards the vector because the test reads it
    // while the observer can still append.
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        OVLChromecastRendererStateChangedNotification, nullptr, [&](const platform::Notification& n) {
            std::lock_guard lock(statesMutex);
            states.push_back(std::to_string(n.userInfo["OVLChromecastRendererState"]["playerState"].integerValue()));
        });

    // The alias query of the mirror URL (CAST) is carried into the LOAD, while the options'
    // content type video/x-other does not reach the wire, where video/mp4 is expected.
    controller->playOnDevice(device, "mirror://OurScreen?alias=CAST", "title",
                             std::make_shared<OVLPlaybackOptions>(false, false, false, "video/x-other", std::nullopt));
    ASSERT_TRUE(peerSaw("urn:x-cast:com.google.cast.tp.connection", "CONNECT"));
    settleAndAdvance();  // the launch, 1 s after the connection opened
    ASSERT_TRUE(peerSaw("urn:x-cast:com.google.cast.receiver", "LAUNCH"));
    EXPECT_EQ(lastOfType("LAUNCH")->payload["appId"], "7E41C9D0");
    ASSERT_TRUE(peerSaw("urn:x-cast:com.google.cast.media", "GET_STATUS"));
    // The receiver's answer gives the media channel the status a LOAD needs; on a real
    // clock the 1 s delay leaves it the time.
    ASSERT_TRUE(fakes::waitUntil([&] { return controller->status().has_value(); }));
    settleAndAdvance();  // the load, 1 s after the application launched
    ASSERT_TRUE(peerSaw("urn:x-cast:com.google.cast.media", "LOAD"));

    const auto load = lastOfType("LOAD")->payload;
    EXPECT_EQ(load["media"]["contentId"], "http://127.0.0.1:8080/spiegel?alias=CAST&chunked=true&token=tok");
    EXPECT_EQ(load["media"]["contentType"], "video/mp4");
    EXPECT_EQ(load["media"]["streamType"], 2);
    EXPECT_EQ(load["autoplay"], true);
    EXPECT_EQ(load["currentTime"], 0);

    // The receiver reports playing; the 20-second check then leaves the session alone.
    ASSERT_TRUE(fakes::waitUntil([&] {
        const auto status = controller->status();
        return status && status->playerState == 2;
    }));
    {
        std::lock_guard lock(statesMutex);
        EXPECT_FALSE(states.empty());
    }
    // Counting before the 20 s advance lets the checks below confirm that no STOP was written when
    // the check fired and that no messages were lost.
    const size_t before = fakes::wireMessages(*peer).size();
    timers.advance(20s);
    for (const auto& m : fakes::wireMessages(*peer)) EXPECT_NE(m.type(), "STOP");
    EXPECT_GE(fakes::wireMessages(*peer).size(), before);
}

TEST_F(ChromecastControllerOnTheChannel, AReceiverThatRejectsTheLaunchIsStoppedAfterTwentySeconds) {
    // The peer is set to answer LAUNCH with a NOT_FOUND error, so the launch never succeeds.
    ASSERT_TRUE(peer->commandAndWait({{"cmd", "set"}, {"launchError", "NOT_FOUND"}}, "set"));
    controller->playOnDevice(device, "http://127.0.0.1:8080/film.mp4", "title", nullptr);
    ASSERT_TRUE(peerSaw("urn:x-cast:com.google.cast.tp.connection", "CONNECT"));
    settleAndAdvance();
    ASSERT_TRUE(peerSaw("urn:x-cast:com.google.cast.receiver", "LAUNCH"));
    // Together with the 1 s from settleAndAdvance, 19 s more brings the clock to 20 s, where the
    // check finds nothing loaded and stops the receiver.
    timers.advance(19s);
    EXPECT_FALSE(lastOfType("LOAD"));
    EXPECT_TRUE(peerSaw("urn:x-cast:com.google.cast.receiver", "STOP"));  // receiver STOP, then closed
    EXPECT_FALSE(lastOfType("LOAD"));
}

}  // namespace
}  // namespace orv
