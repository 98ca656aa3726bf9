/*
 * Exercises one relay player device as seen through a `RecordingRelay` delegate that keeps every
 * message the device hands it. A single `ManualRunLoop` drives both the pump's timers and its
 * pulls, so the tests move time by hand and see exactly which pieces leave and when. The tests
 * cover the device's defaults, how `setProperties` reads each key, how playback commands are
 * shaped, how stop swaps in a fresh pump while the old one drains, and when a reported host is
 * used.
 */
#include "OVLDLNA/Families/Relay/ZUZDevice.h"

#include <gtest/gtest.h>

#include "OVLDLNA/Families/Relay/OONTSStreamer.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using nlohmann::json;

// Takes the relay link's place: each message the device sends is stored as JSON, and every send
// reports success, so no test here sees a refused message.
struct RecordingRelay : ZUZDeviceDelegate {
    std::vector<json> messages;
    bool sendMesageDict(const ZUZRelayMessage& message) override {
        messages.push_back(message);
        return true;
    }
};

class RelayDeviceTest : public ::testing::Test {
protected:
    // Serves as both `timerLoop` and `pullLoop`, so nothing runs until a test calls `advance`.
    platform::ManualRunLoop loop;
    std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
    // The `isOnOwnSubnet` callback reads this on every call, so setting it after the device exists
    // changes what `host()` returns next.
    bool ownSubnet = true;

    // Builds the device for peer "p1" of session "S1". Construction already sends one INFOREQUEST,
    // as the first test checks.
    std::shared_ptr<ZUZDevice> make() {
        ZUZDevice::Services s;
        s.pump.timerLoop = &loop;
        s.pump.pullLoop = &loop;
        s.isOnOwnSubnet = [this](const std::string&) { return ownSubnet; };
        return ZUZDevice::initWithRemoteID("p1", "S1", relay, s);
    }
    // A player of either kind that needs no proxy, with a fresh record of what was sent.
    std::shared_ptr<ZUZDevice> player(bool cmaf) {
        // Cleared before the device is built, so the record holds this device's INFOREQUEST and
        // later messages only.
        relay->messages.clear();
        auto device = make();
        device->setProperties({{"CMAF", cmaf ? "yes" : "no"}, {"proxyrequired", "no"}});
        return device;
    }
};

TEST_F(RelayDeviceTest, StartsIdleAsAnMPEGTSPlayerAndAsksForItsProperties) {
    auto device = make();
    EXPECT_EQ(device->mrType(), OVLRendererKind::CloudRelay);
    EXPECT_EQ(device->alias(), "OONTS");
    EXPECT_EQ(device->host(), "0.0.0.0");
    EXPECT_FALSE(device->uuid().has_value());
    EXPECT_TRUE(device->rotateOnDevice());
    EXPECT_TRUE(device->proxyrequired());
    EXPECT_FALSE(device->cMAF());
    // With CMAF off by default, the idle pump is the MPEG-TS `OONTSStreamer`.
    EXPECT_NE(std::dynamic_pointer_cast<OONTSStreamer>(device->streamer()), nullptr);
    ASSERT_EQ(relay->messages.size(), 1u);
    EXPECT_EQ(relay->messages[0]["contenttype"], "INFOREQUEST");
    EXPECT_EQ(relay->messages[0]["peer"], "p1");
}

struct PropertyCase {
    const char* name;
    json properties;
    const char* alias;
    bool rotate, proxy, cmaf, local;
};

TEST_F(RelayDeviceTest, ReadsItsPropertiesByTheirRules) {
    // The rows fix each rule. Manufacturer must match exactly ("Samsung" keeps the default alias,
    // "SAMSUNG" does not). `rotateOnDevice` is true for "1" or 1 and false for "2". CMAF takes
    // "YES" as well as "yes". `localnetwork` counts only lowercase "yes". A numeric
    // `proxyrequired` leaves the default.
    const PropertyCase cases[] = {
        {"defaults", json::object(), "OONTS", true, true, false, false},
        {"Samsung mixed case", {{"manufacturer", "Samsung"}}, "OONTS", true, true, false, false},
        {"SAMSUNG", {{"manufacturer", "SAMSUNG"}}, "ZUZSamsung", true, true, false, false},
        {"ROKU", {{"manufacturer", "ROKU"}}, "ZUZRoku", true, true, false, false},
        {"LG CMAF", {{"manufacturer", "LG"}, {"CMAF", "yes"}}, "OONCMAFLG", true, true, true, false},
        {"LG", {{"manufacturer", "LG"}}, "OONTSLG", true, true, false, false},
        {"rotate \"1\"", {{"rotateOnDevice", "1"}}, "OONTS", true, true, false, false},
        {"rotate 1", {{"rotateOnDevice", 1}}, "OONTS", true, true, false, false},
        {"rotate \"2\"", {{"rotateOnDevice", "2"}}, "OONTS", false, true, false, false},
        {"proxy yes", {{"proxyrequired", "yes"}}, "OONTS", true, true, false, false},
        {"proxy true", {{"proxyrequired", "true"}}, "OONTS", true, false, false, false},
        {"CMAF YES", {{"CMAF", "YES"}}, "OONTS", true, true, true, false},
        {"local yes", {{"localnetwork", "yes"}}, "OONTS", true, true, false, true},
        {"local YES", {{"localnetwork", "YES"}}, "OONTS", true, true, false, false},
        {"proxy as a number", {{"proxyrequired", 0}}, "OONTS", true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each row, so no property from an earlier row carries over.
        auto device = make();
        device->setProperties(c.properties);
        EXPECT_EQ(device->alias(), c.alias);
        EXPECT_EQ(device->rotateOnDevice(), c.rotate);
        // In every row, the orientation answer follows `rotateOnDevice`.
        EXPECT_EQ(device->doesNativePlayerHandleStreamOrientation(), c.rotate);
        EXPECT_EQ(device->proxyrequired(), c.proxy);
        EXPECT_EQ(device->cMAF(), c.cmaf);
        EXPECT_EQ(device->localnetwork(), c.local);
    }
}

TEST_F(RelayDeviceTest, SendsEachPlaybackCommandToThePlayer) {
    auto device = make();
    // Drops the INFOREQUEST from construction, so only the five commands stay.
    relay->messages.clear();
    device->pauseMedia();
    device->resumeMedia();
    device->seekMedia(90);
    device->getPosition();
    device->stopMedia();
    std::vector<std::string> commands;
    for (const auto& m : relay->messages) {
        EXPECT_EQ(m["contenttype"], "PLAYBACKCONTROL");
        EXPECT_EQ(m["peer"], "p1");
        // Control messages all carry sequence number 0. Only media pieces are numbered.
        EXPECT_EQ(m["sequencenumber"], 0);
        commands.push_back(m["content"]);
    }
    // `seekMedia(90)` becomes "SEEK_90": the position is appended to the command after an
    // underscore.
    EXPECT_EQ(commands, (std::vector<std::string>{"PAUSE", "RESUME", "SEEK_90", "POSITION", "STOP"}));
}

TEST_F(RelayDeviceTest, StopLeavesAFreshIdlePumpOfThePlayersKind) {
    for (bool cmaf : {true, false}) {
        SCOPED_TRACE(cmaf);
        auto device = make();
        device->setProperties({{"CMAF", cmaf ? "yes" : "no"}, {"proxyrequired", "no"}});
        device->playMedia("mirror://screen", std::nullopt);
        auto playing = device->streamer();
        device->stopMedia();
        auto idle = device->streamer();
        // Stop installs a new pump object instead of resetting the old one. The old one reports
        // itself stopped.
        EXPECT_NE(idle, playing);
        EXPECT_TRUE(playing->isStopped());
        // The null check is true exactly when the player is CMAF. A CMAF player gets a non-TS pump
        // and a TS player gets an `OONTSStreamer`.
        EXPECT_EQ(std::dynamic_pointer_cast<OONTSStreamer>(idle) == nullptr, cmaf);
        EXPECT_FALSE(device->isPlaying());
    }
}

TEST_F(RelayDeviceTest, AStopLetsThePlayerHaveWhatWasQueuedEndingWithTheLastPiece) {
    for (bool cmaf : {true, false}) {
        SCOPED_TRACE(cmaf);
        auto device = player(cmaf);
        // 25000 bytes of data queued on the idle pump. The expectation below shows they leave as
        // two fragments and a last fragment.
        device->streamer()->postDataToWS(platform::Bytes(25000, 0x47));
        loop.advance(std::chrono::milliseconds(20));  // the first piece leaves
        // A weak pointer does not keep the pump alive. Its expiry later shows the device released
        // the old pump once it had drained.
        std::weak_ptr<OONCMAFStreamer> stopped = device->streamer();
        device->stopMedia();
        // Ten 20 ms steps give the stopped pump 200 ms of run-loop time to send the rest of what
        // it holds.
        for (int i = 0; i < 10; ++i) loop.advance(std::chrono::milliseconds(20));
        std::vector<std::string> media;
        for (const auto& m : relay->messages)
            if (m["contenttype"] != "PLAYBACKCONTROL" && m["contenttype"] != "INFOREQUEST") media.push_back(m["contenttype"]);
        EXPECT_EQ(media, (std::vector<std::string>{"videofragment", "videofragment", "lastvideofragment"}));
        EXPECT_TRUE(stopped.expired());  // drained, the old pump and its timer are gone
    }
}

// A play that follows a stop while the stopped pump still drains: the player gets the old
// pump's last cut whole and numbered, then the new pump's from 1; the two never interleave.
TEST_F(RelayDeviceTest, APlayWhileTheStoppedPumpDrainsWaitsForItsLastCut) {
    for (bool cmaf : {true, false}) {
        SCOPED_TRACE(cmaf);
        auto device = player(cmaf);
        device->playMedia("mirror://screen", std::nullopt);
        // 'O' marks the old pump's bytes and 'N' marks those queued on the pump created by the
        // second play.
        device->streamer()->postDataToWS(platform::Bytes(25000, 'O'));
        loop.advance(std::chrono::milliseconds(20));  // the first piece leaves
        device->stopMedia();
        device->playMedia("mirror://screen", std::nullopt);
        device->streamer()->postDataToWS(platform::Bytes(25000, 'N'));
        for (int i = 0; i < 10; ++i) loop.advance(std::chrono::milliseconds(20));
        std::vector<std::pair<int, std::string>> media;
        for (const auto& m : relay->messages)
            if (m["contenttype"] == "videofragment" || m["contenttype"] == "lastvideofragment")
                media.emplace_back(m["sequencenumber"].get<int>(), m["contenttype"].get<std::string>());
        // Each pump numbers its own pieces from 1. The new pump's first piece comes only after the
        // old pump's `lastvideofragment`.
        const std::vector<std::pair<int, std::string>> expected = {
            {1, "videofragment"}, {2, "videofragment"}, {3, "lastvideofragment"},
            {1, "videofragment"}, {2, "videofragment"}, {3, "lastvideofragment"}};
        EXPECT_EQ(media, expected);
    }
}

TEST_F(RelayDeviceTest, SendsTheApplicationInformationAsJSONText) {
    auto device = make();
    platform::ValueDictionary info;
    info.set("deviceType", platform::Value(std::string("MacOS")));
    info.set("rotateOnDevice", platform::Value(std::string("true")));
    // The dictionary is sent as JSON text inside the `content` string, which is why the check
    // parses it again.
    EXPECT_TRUE(device->sendAppInformationUpdate(info));
    const auto& m = relay->messages.back();
    EXPECT_EQ(m["contenttype"], "SENDERINFO");
    EXPECT_EQ(json::parse(m["content"].get<std::string>()), json({{"deviceType", "MacOS"}, {"rotateOnDevice", "true"}}));
}

TEST_F(RelayDeviceTest, UsesAReportedHostOnlyWhenChosenAndOnOurOwnNetwork) {
    auto device = make();
    // A reported host is stored but stays hidden until the device is chosen as current.
    device->setProperties({{"host", "192.168.1.20"}});
    EXPECT_EQ(device->host(), "0.0.0.0");  // not chosen yet
    device->setIsCurrentDevice(true);
    EXPECT_EQ(device->host(), "192.168.1.20");
    ownSubnet = false;
    EXPECT_EQ(device->host(), "0.0.0.0");
}

TEST(ZUZDeviceAddresses, AcceptsOnlyPrivateOrLinkLocalAddressesOnOurSubnets) {
    // One IPv4 /24, one IPv4 link-local /16 and one IPv6 link-local /64.
    const std::vector<ZUZDevice::Subnet> ours = {{"192.168.1.5", "255.255.255.0"},
                                                 {"169.254.10.1", "255.255.0.0"},
                                                 {"fe80::1", "ffff:ffff:ffff:ffff::"}};
    // Our own addresses on these subnets, unspecified addresses, loopback, names, the empty string
    // and an IPv4-mapped form of our own address are all refused.
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.20", true},  {"192.168.2.20", false}, {"169.254.3.3", true}, {"8.8.8.8", false},
        {"127.0.0.1", false},    {"10.0.0.1", false},     {"fe80::2", true},     {"2001:db8::1", false},
        {"relay.example", false}, {"", false},
        // This machine's own addresses, and what is never a peer's.
        {"192.168.1.5", false},  {"fe80::1", false},      {"0.0.0.0", false},    {"::", false},
        {"::ffff:192.168.1.5", false},
    };
    for (const auto& [host, accepted] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(ZUZDevice::isPrivateOnSubnets(host, ours), accepted);
    }
}

}  // namespace
}  // namespace orv
