/*
 * Tests how an LG webOS device is built on a relay (ZUZ) device and how the finder handles such
 * devices. RecordingRelay stands in as the relay's delegate and keeps every message the relay
 * device sends, so tests can count the CONNECTSOCKET requests. The fixture puts all timers on one
 * manual run loop, so time moves only through loop.advance. The fake receiver-app server begins
 * not started, and tests flip that flag to control when the connect request may go out. Finder
 * tests mix relay devices with a LAN-found webOS service and check which record each host keeps.
 */
#include <gtest/gtest.h>

#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "OVLDLNA/Families/LG/LGTVWSFinderImpl.h"
#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "fakes/FakeReceiverAppServer.h"
#include "fakes/RecordingRegistryPort.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Relay delegate that accepts every message and keeps it as JSON, in send order.
struct RecordingRelay : ZUZDeviceDelegate {
    std::vector<json> messages;
    bool sendMesageDict(const ZUZRelayMessage& message) override {
        messages.push_back(message);
        return true;
    }
    // value() with a default skips messages that have no contenttype key, where operator[] or at()
    // would throw on a const object.
    std::vector<json> connectRequests() const {
        std::vector<json> found;
        for (const auto& m : messages)
            if (m.value("contenttype", "") == "CONNECTSOCKET") found.push_back(m);
        return found;
    }
};

class LGRelayDeviceTest : public ::testing::Test {
protected:
    platform::ManualRunLoop loop;
    std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
    // Starts not started, so a device built before a test sets isStarted must wait for the server.
    std::shared_ptr<fakes::FakeReceiverAppServer> server = [] {
        auto s = std::make_shared<fakes::FakeReceiverAppServer>();
        s->isStarted = false;
        return s;
    }();
    // The lambda in relayTV reads this field each time it is called, so changing it between
    // addDeviceFromZUZ calls changes the answer for the next check.
    bool onOwnSubnet = true;  // what the relay device's address check answers

    // Both pump loops use the manual loop, so relay timers fire only under loop.advance. The uuid
    // becomes "tv-" plus remoteID, which is why the LG device's service uuid is expected as
    // "zuz:tv-p1".
    std::shared_ptr<ZUZDevice> relayTV(const std::string& remoteID, const std::string& host) {
        ZUZDevice::Services s;
        s.pump.timerLoop = &loop;
        s.pump.pullLoop = &loop;
        s.isOnOwnSubnet = [this](const std::string&) { return onOwnSubnet; };
        auto device = ZUZDevice::initWithRemoteID(remoteID, "S1", relay, s);
        device->setProperties({{"friendlyName", "Living room "},
                               {"manufacturer", "LG"},
                               {"modelName", "OLED"},
                               {"uuid", "tv-" + remoteID},
                               {"host", host}});
        return device;
    }

    // appServer holds only a weak_ptr, so the device never keeps the fixture's server alive and
    // gets null once the server is destroyed.
    LGTVWSDevice::Services services() {
        LGTVWSDevice::Services s;
        s.mainLoop = &loop;
        server->address = "192.168.1.20";
        server->listenPort = 9003;
        s.appServer = [weak = std::weak_ptr(server)] { return weak.lock(); };
        return s;
    }
};

TEST_F(LGRelayDeviceTest, StartsRegisteredUnderTheRelayIdentityAndTellsTheTVWhereTheServerIs) {
    server->isStarted = true;
    auto device = LGTVWSDevice::initWithZUZDevice(relayTV("p1", "192.168.1.50"), services());
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->zuzDevice());
    EXPECT_EQ(device->host(), "192.168.1.50");
    EXPECT_EQ(device->serviceUuid(), "zuz:tv-p1");
    EXPECT_EQ(device->friendlyName(), "Living room local");
    EXPECT_EQ(device->isConnected(), true);
    EXPECT_TRUE(device->isReceiverAppLaunched());
    EXPECT_EQ(device->alias(), "LGTVNative");
    EXPECT_EQ(device->mrType(), OVLRendererKind::UPnPRenderer);

    auto sent = relay->connectRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "send");
    EXPECT_EQ(sent[0]["peer"], "p1");
    EXPECT_EQ(sent[0]["sequencenumber"], 0);
    // The content is a JSON string inside the message, holding the server address and listenPort
    // from services(), with the port sent as the string "9003".
    EXPECT_EQ(json::parse(sent[0]["content"].get<std::string>()),
              (json{{"ip", "192.168.1.20"}, {"port", "9003"}, {"extension", false}}));
}

// At 1200 ms the server is still not started, so nothing is sent. Once it is started, the next 500
// ms step sends exactly one request, and 5 s more brings no repeat. The second device is destroyed
// while still waiting, so starting the server afterwards sends nothing for it.
TEST_F(LGRelayDeviceTest, WaitsForTheServerInHalfSecondStepsAndDropsTheRequestWithTheDevice) {
    auto relayDevice = relayTV("p1", "192.168.1.50");
    auto device = LGTVWSDevice::initWithZUZDevice(relayDevice, services());
    loop.advance(1200ms);
    EXPECT_TRUE(relay->connectRequests().empty());
    server->isStarted = true;
    loop.advance(500ms);
    EXPECT_EQ(relay->connectRequests().size(), 1u);
    loop.advance(5s);
    EXPECT_EQ(relay->connectRequests().size(), 1u);

    server->isStarted = false;
    auto otherRelayDevice = relayTV("p2", "192.168.1.51");
    auto gone = LGTVWSDevice::initWithZUZDevice(otherRelayDevice, services());
    gone.reset();
    server->isStarted = true;
    loop.advance(2s);
    EXPECT_EQ(relay->connectRequests().size(), 1u);
}

TEST_F(LGRelayDeviceTest, TheFinderKeepsOneDevicePerHostWhicheverPathFoundItFirst) {
    server->isStarted = true;
    LGTVWSFinderImpl::Config c;
    c.loop = &loop;
    c.device = services();
    fakes::RecordingRegistryPort registry;
    c.device.registry = &registry;
    auto finder = LGTVWSFinderImpl::create(c);

    auto relayDevice = relayTV("p1", "192.168.1.50");
    finder->addDeviceFromZUZ(relayDevice);
    // Adding the same relay device twice still leaves one device and one connect request.
    finder->addDeviceFromZUZ(relayDevice);
    ASSERT_EQ(finder->devices().size(), 1u);
    EXPECT_TRUE(finder->devices().front()->zuzDevice());
    EXPECT_TRUE(registry.log().empty());  // offered once its app talks to us
    EXPECT_EQ(relay->connectRequests().size(), 1u);

    ServiceDescription local("192.168.1.60", "tv-local");
    local.serviceId = "webOS TV";
    // The LAN-found service at .60 is listed first; the relay device for the same host does not
    // replace it and sends no connect request, so the count stays 1.
    finder->didFindWebOSService(local);
    auto relayed = relayTV("p3", "192.168.1.60");
    finder->addDeviceFromZUZ(relayed);
    EXPECT_EQ(finder->devices().size(), 2u);
    EXPECT_FALSE(std::dynamic_pointer_cast<LGTVWSDevice>(finder->deviceWithHost("192.168.1.60"))->zuzDevice());
    EXPECT_EQ(relay->connectRequests().size(), 1u);
}

// The relay peer's word alone never names a LAN receiver: its address counts only on our
// own network, and even then the relay record never stands in for the LAN receiver's entry.
TEST_F(LGRelayDeviceTest, ARelayPeersReportedAddressNeverTakesALANReceiversPlace) {
    server->isStarted = true;
    LGTVWSFinderImpl::Config c;
    c.loop = &loop;
    c.device = services();
    auto finder = LGTVWSFinderImpl::create(c);

    onOwnSubnet = false;
    finder->addDeviceFromZUZ(relayTV("p1", "192.168.1.50"));
    ASSERT_EQ(finder->devices().size(), 1u);
    EXPECT_EQ(finder->devices().front()->host(), "0.0.0.0");
    EXPECT_EQ(finder->deviceWithHost("192.168.1.50"), nullptr);

    onOwnSubnet = true;
    finder->addDeviceFromZUZ(relayTV("p2", "192.168.1.60"));
    auto relayRecord = std::dynamic_pointer_cast<LGTVWSDevice>(finder->deviceWithHost("192.168.1.60"));
    ASSERT_NE(relayRecord, nullptr);
    auto lan = OVLRendererDevice::initWithFriendlyName("LAN TV", "OLED", "1", std::nullopt, "uuid:lan-tv", std::nullopt);
    lan->setHost(std::string("192.168.1.60"));
    // The lookup returns the LAN device itself, and the relay record does not take over the LAN
    // device's uuid.
    EXPECT_EQ(finder->FindNativePlayerOnDevice(lan), lan);
    EXPECT_NE(relayRecord->DLNAuuid(), "uuid:lan-tv");
}

}  // namespace
}  // namespace orv
