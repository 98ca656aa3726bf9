/*
 * Tests LGTVWSDevice without a real TV. The playback path and the active flag choose its alias,
 * renderer kind and UUID, and a change of that identity re-registers it with
 * OVLMediaControllerWrapper. TV replies fed straight into the socket delegate set the OS version,
 * CMAF support and launch state, and reconnect attempts back off. Identity and reply tests run on
 * a ManualRunLoop, so a posted task runs only when the test pumps it. The reconnect test adds an
 * AsioRunLoop for real socket I/O against a port where nothing listens.
 */
#include <gtest/gtest.h>

#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "OVLDLNA/Families/LG/ServiceDescription.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "fakes/FakeMediaRenderer.h"
#include "platform/ManualRunLoop.h"

#include <boost/asio/io_context.hpp>

#include "fakes/WaitUntil.h"
#include "platform/AsioRunLoop.h"

namespace orv {
namespace {

// Builds a device from a discovery dictionary with two different UUIDs, so each case can tell
// which identity is in use. relay sets the "ZUZ" entry. services defaults to empty, so a device
// made this way has no registry to call.
std::shared_ptr<LGTVWSDevice> makeDevice(bool relay, LGTVWSDevice::Services services = {}) {
    platform::ValueDictionary d{{"serviceId", "webOS TV"}, {"address", "10.0.0.7"}, {"UUID", "own-uuid"},
                                {"friendlyName", "Bedroom TV"}, {"ZUZ", relay ? "true" : "false"}};
    auto device = LGTVWSDevice::initWithDictionary(d, std::move(services));
    // The DLNA UUID is set after creation. The identity test expects matchesUUID to accept both it
    // and the "UUID" entry, whatever path is chosen.
    device->setDLNAuuid(std::string("dlna-uuid"));
    return device;
}

// Each row fixes the playback URL, the active flag and the relay flag, then the expected alias,
// kind and reported UUID. From the rows: a mirror URL with a token keeps an active device native,
// while a noHWEncoder query or a file URL turns it DLNA. An inactive relay device keeps the
// LGTVNative alias but reports as a UPnP renderer under the DLNA UUID.
TEST(LGTVWSDeviceIdentity, PathDecidesAliasFamilyAndUUID) {
    struct Case {
        const char* url;  // null: none
        bool active;
        bool relay;
        const char* alias;
        OVLRendererKind kind;
        const char* uuid;
    };
    const Case cases[] = {
        {nullptr, true, false, "LGTVNative", OVLRendererKind::ReceiverApp, "own-uuid"},
        {nullptr, false, false, "LGDLNATV", OVLRendererKind::UPnPRenderer, "dlna-uuid"},
        {"http://10.0.0.2:8080/mirror/1?token=x", true, false, "LGTVNative", OVLRendererKind::ReceiverApp, "own-uuid"},
        {"http://10.0.0.2:8080/mirror/1?noHWEncoder=true", true, false, "LGDLNATV", OVLRendererKind::UPnPRenderer,
         "dlna-uuid"},
        {"file:///home/me/movie.mp4", true, false, "LGDLNATV", OVLRendererKind::UPnPRenderer, "dlna-uuid"},
        {nullptr, false, true, "LGTVNative", OVLRendererKind::UPnPRenderer, "dlna-uuid"},
        {nullptr, true, true, "LGTVNative", OVLRendererKind::ReceiverApp, "own-uuid"},
        {"file:///tmp/a.mp4", true, true, "LGDLNATV", OVLRendererKind::UPnPRenderer, "dlna-uuid"},
    };
    for (const auto& c : cases) {
        // Labels each failure with its row, since the loop otherwise gives no hint which case
        // broke.
        SCOPED_TRACE(std::string(c.url ? c.url : "no url") + (c.active ? " active" : "") + (c.relay ? " relay" : ""));
        auto device = makeDevice(c.relay);
        device->setIsActiveLGTVWSDevice(c.active);
        // Rows with a null url never call the setter, so their result comes from the active and
        // relay flags alone.
        if (c.url) device->setPlaybackURL(std::string(c.url));
        EXPECT_EQ(device->alias(), c.alias);
        EXPECT_EQ(device->mrType(), c.kind);
        EXPECT_EQ(device->uuid(), c.uuid);
        // Both UUIDs must match in every row, so a lookup by either identity finds the device
        // whichever one uuid() reports, while an unrelated UUID must not.
        EXPECT_TRUE(device->matchesUUID(std::string("own-uuid")));
        EXPECT_TRUE(device->matchesUUID(std::string("dlna-uuid")));
        EXPECT_FALSE(device->matchesUUID(std::string("other")));
        // setAlias must not override the derived alias: the expectation after it is the same row
        // value as before.
        device->setAlias(std::string("Something"));
        EXPECT_EQ(device->alias(), c.alias);
    }
}

// initWithDictionary returns null when serviceId is not "webOS TV" or is absent. A relay device
// starts connected, installed, launched and granted. A device built from a ServiceDescription
// starts disconnected, Undetermined and NotYetGranted, with CMAF off.
TEST(LGTVWSDeviceIdentity, OnlyAWebOSServiceMakesADeviceAndARelayDeviceStartsRegistered) {
    EXPECT_EQ(LGTVWSDevice::initWithDictionary({{"serviceId", "DLNA"}, {"UUID", "x"}}, {}), nullptr);
    EXPECT_EQ(LGTVWSDevice::initWithDictionary({{"UUID", "x"}}, {}), nullptr);

    auto relay = makeDevice(true);
    EXPECT_EQ(relay->isConnected(), true);
    EXPECT_EQ(relay->installationState(), LGTVInstallationState::Installed);
    EXPECT_TRUE(relay->isReceiverAppLaunched());
    EXPECT_EQ(relay->connectionPermissionState(), OVLConnectionPermissionState::Granted);

    ServiceDescription service("10.0.0.9", "svc-uuid");
    service.serviceId = "webOS TV";
    service.friendlyName = "Kitchen";
    auto local = LGTVWSDevice::initWithService(service, {});
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->host(), "10.0.0.9");
    EXPECT_EQ(local->serviceUuid(), "svc-uuid");
    EXPECT_EQ(local->isConnected(), false);
    EXPECT_EQ(local->installationState(), LGTVInstallationState::Undetermined);
    EXPECT_EQ(local->connectionPermissionState(), OVLConnectionPermissionState::NotYetGranted);
    EXPECT_FALSE(local->doesSupportCMAF());
}

// setPlaybackURL against the registry itself: a change of path replaces the listed record's
// identity and, when the TV is the current receiver, unsets it first.
class LGTVWSDeviceRegistryTest : public ::testing::Test {
protected:
    // Every registry hook gets a fake: makeRenderer wraps the device in a FakeMediaRenderer keyed
    // by its current UUID, or "" when it has none. The support checks all report plain, unlimited
    // support.
    void SetUp() override {
        OVLMediaControllerWrapper::Services s;
        s.makeRenderer = [](const std::shared_ptr<OVLRendererDevice>& device, std::shared_ptr<void>) {
            auto r = std::make_shared<fakes::FakeMediaRenderer>(device->uuid().value_or(""));
            r->setRendererDevice(device);
            return r;
        };
        s.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
        s.isMediaRendererSupportLimited = [] { return false; };
        s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
        registry_ = OVLMediaControllerWrapper::create(nullptr, s);
    }

    // The registry goes in as a raw pointer, so registry_ must stay alive while a device may still
    // call it.
    LGTVWSDevice::Services services() {
        LGTVWSDevice::Services s;
        s.mainLoop = &loop_;
        s.registry = registry_.get();
        return s;
    }

    // Lists the UUID of each registered renderer in order, with "?" for one without a UUID. A test
    // can then check both which identity is listed and that it is listed only once.
    std::vector<std::string> listedUUIDs() const {
        std::vector<std::string> out;
        for (const auto& d : registry_->rendererDevices()) out.push_back(d->uuid().value_or("?"));
        return out;
    }

    platform::ManualRunLoop loop_;
    std::shared_ptr<OVLMediaControllerWrapper> registry_;
};

// Walks one device through identity changes while it is the current receiver. A same-kind URL
// change must leave it current, and a file URL must unset it and list it again under the DLNA
// UUID. Clearing the URL must bring back the own UUID.
TEST_F(LGTVWSDeviceRegistryTest, APathChangeReRegistersUnderTheOtherIdentity) {
    auto device = makeDevice(false, services());
    device->setIsActiveLGTVWSDevice(true);
    registry_->addMediaRenderer(device);
    // Registry changes take effect only when the loop runs, so each step is followed by
    // runUntilIdle before the registry is read.
    loop_.runUntilIdle();
    ASSERT_EQ(listedUUIDs(), std::vector<std::string>{"own-uuid"});
    ASSERT_TRUE(registry_->setCurrentDeviceWithUUID("own-uuid", false));
    loop_.runUntilIdle();

    device->setPlaybackURL(std::string("http://10.0.0.2/mirror/1?token=t"));  // same kind: nothing happens
    loop_.runUntilIdle();
    EXPECT_EQ(registry_->currentDevice(), device);

    device->setPlaybackURL(std::string("file:///tmp/movie.mp4"));
    loop_.runUntilIdle();
    EXPECT_EQ(registry_->currentDevice(), nullptr) << "the current TV was unset before its identity changed";
    EXPECT_EQ(listedUUIDs(), std::vector<std::string>{"dlna-uuid"}) << "listed once, under its new identity";
    EXPECT_EQ(registry_->rendererDevices().front()->alias(), "LGDLNATV");

    // With the device still active and no URL, this matches the first identity row, so the own
    // UUID is listed again.
    device->setPlaybackURL(std::nullopt);
    loop_.runUntilIdle();
    EXPECT_EQ(listedUUIDs(), std::vector<std::string>{"own-uuid"});
}

// The second device is never added to the registry but shares it through services(). Its switch to
// the DLNA identity must not unset another TV that is current.
TEST_F(LGTVWSDeviceRegistryTest, AnotherCurrentReceiverIsLeftAlone) {
    auto other = LGTVWSDevice::initWithDictionary(
        {{"serviceId", "webOS TV"}, {"address", "10.0.0.50"}, {"UUID", "other-tv"}}, services());
    other->setIsActiveLGTVWSDevice(true);
    registry_->addMediaRenderer(other);
    loop_.runUntilIdle();
    ASSERT_TRUE(registry_->setCurrentDeviceWithUUID("other-tv", false));
    loop_.runUntilIdle();

    auto device = makeDevice(false, services());
    device->setIsActiveLGTVWSDevice(true);
    device->setPlaybackURL(std::string("file:///tmp/movie.mp4"));
    loop_.runUntilIdle();
    // currentDevice is compared against a shared_ptr of the base renderer type, so other is
    // converted first.
    EXPECT_EQ(registry_->currentDevice(), std::shared_ptr<OVLRendererDevice>(other));
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// The TV's replies handed straight to a device whose socket never connects.
class LGTVWSDeviceRepliesTest : public ::testing::Test {
protected:
    // Each device gets a socket whose io_context is never run, so the test can call the delegate
    // methods directly with crafted replies. Native-app support is cut at version 4.0 through
    // isVersionAvailableForNativeApp.
    std::shared_ptr<LGTVWSDevice> makeDevice() {
        LGTVWSDevice::Services s;
        s.mainLoop = &loop_;
        s.receiverAppID = "vuzoviz001";
        s.isVersionAvailableForNativeApp = [](double version) { return version >= 4.0; };
        s.makeSocket = [this](const std::string& host, uint16_t port, const std::optional<std::string>&,
                              std::weak_ptr<LGSRWebSocketDelegate> delegate) {
            LGSRWebSocket::Config c;
            c.io = &io_;  // never run: the socket stays connecting
            c.delegateLoop = &loop_;
            c.host = host;
            c.port = port;
            // socket_ keeps the latest socket so tell() can pass it as the sender. Each makeDevice
            // call replaces it.
            socket_ = LGSRWebSocket::create(c, std::move(delegate));
            return socket_;
        };
        auto device = LGTVWSDevice::initWithDictionary(
            {{"serviceId", "webOS TV"}, {"address", "10.0.0.7"}, {"UUID", "tv"}}, s);
        device->start();
        return device;
    }
    // Hands a JSON text to the device as if the TV had sent it on socket_.
    void tell(LGTVWSDevice& device, const std::string& json) { device.webSocketDidReceiveMessage(*socket_, json); }

    boost::asio::io_context io_;
    platform::ManualRunLoop loop_;
    std::shared_ptr<LGSRWebSocket> socket_;
};

// The version may come as a number or a string. 3.49 and 3.5 sit on either side of the CMAF cut
// and both below the 4.0 native cut. "4.1.0" still reads past 4.0. The rows 0, "junk" and 1e308
// all leave CMAF off and the native player supported, so 1e308 is not taken as a huge version.
TEST_F(LGTVWSDeviceRepliesTest, TheHelloVersionDecidesCMAFAndTheReceiverApp) {
    struct Case {
        const char* version;
        bool cmaf;
        bool nativePlayer;
    };
    const Case cases[] = {
        {"0", false, true},       {"\"3.49\"", false, false}, {"3.5", true, false},
        {"\"4.1.0\"", true, true}, {"\"junk\"", false, true},  {"1e308", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto device = makeDevice();
        tell(*device, std::string(R"({"id":1,"type":"hello","payload":{"deviceOSReleaseVersion":)") + c.version + "}}");
        EXPECT_EQ(device->doesSupportCMAF(), c.cmaf);
        EXPECT_EQ(device->supportsNativePlayer(), c.nativePlayer);
    }
}

// A launch reply counts only with both returnValue and sessionId. returnValue false with a session
// still marks the app launched and calls the waiter. A missing sessionId or payload, an error
// reply, a non-object and truncated JSON leave both untouched.
TEST_F(LGTVWSDeviceRepliesTest, LaunchRepliesCountWhenTheyCarryAReturnValueAndASession) {
    struct Case {
        const char* reply;
        bool launched;
        bool waiterCalled;
    };
    const Case cases[] = {
        {R"({"id":"4","type":"response","payload":{"returnValue":true,"sessionId":"s1"}})", true, true},
        {R"({"id":"4","type":"response","payload":{"returnValue":false,"sessionId":"s1"}})", true, true},
        {R"({"id":"4","type":"response","payload":{"returnValue":true}})", false, false},
        {R"({"id":"4","type":"response"})", false, false},
        {R"({"id":"4","type":"error","error":"404","payload":{}})", false, false},
        {R"([1,2,3])", false, false},
        {R"({"id":"4","type":"response","payload":{"returnValue":true,"sessionId":"s1")", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto device = makeDevice();
        // The installed state is set before launching, so the rows vary only the reply.
        device->setTVInstallationState(true);
        std::optional<bool> result;
        device->launchAppWithCompletion([&](bool ok) { result = ok; }, {});
        tell(*device, c.reply);
        EXPECT_EQ(device->isReceiverAppLaunched(), c.launched);
        EXPECT_EQ(result.has_value(), c.waiterCalled);
    }
}

// A close asked before the socket opens must wait rather than fail. After webSocketDidOpen, an
// error reply answers the waiter with false. A later success reply with the same id finds no
// waiter, so results holds exactly one false.
TEST_F(LGTVWSDeviceRepliesTest, AnErrorToTheCloseRequestAnswersNo) {
    auto device = makeDevice();
    std::vector<bool> results;
    device->closeAppWithCompletion([&](bool ok) { results.push_back(ok); });  // socket not open yet: waits
    EXPECT_TRUE(results.empty());
    device->webSocketDidOpen(*socket_);
    tell(*device, R"({"id":"6","type":"error","error":"500 app not running","payload":{}})");
    tell(*device, R"({"id":"6","type":"response","payload":{"returnValue":true}})");  // nobody waits any more
    EXPECT_EQ(results, std::vector<bool>{false});
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// A TV that does not answer is tried again 1 s later, then 2, 4, ... up to 30 s, and never
// again once the device is gone.
TEST(LGTVWSDeviceReconnect, BacksOffAndStopsWithTheDevice) {
    platform::AsioRunLoop network{"lg-reconnect-network"};
    network.start();
    platform::ManualRunLoop loop;
    std::atomic<int> attempts{0};
    LGTVWSDevice::Services s;
    s.mainLoop = &loop;
    s.tvPort = 1;  // nothing listens on tcpmux
    s.makeSocket = [&](const std::string& host, uint16_t port, const std::optional<std::string>&,
                       std::weak_ptr<LGSRWebSocketDelegate> delegate) {
        ++attempts;
        LGSRWebSocket::Config c;
        c.io = &network.ioContext();
        c.delegateLoop = &loop;
        c.host = host;
        c.port = port;
        return LGSRWebSocket::create(c, std::move(delegate));
    };
    auto device = LGTVWSDevice::initWithDictionary({{"serviceId", "webOS TV"}, {"address", "127.0.0.1"}, {"UUID", "tv"}}, s);
    device->start();
    // Attempt n counts as failed once it has been made and exactly one task is pending on the
    // loop. waitUntil repeats the pump because the connection failure arrives from the network
    // thread at an unknown time.
    auto failedAttempts = [&](int n) {
        return fakes::waitUntil([&] {
            loop.runUntilIdle();
            return attempts == n && loop.pendingCount() == 1;  // failed, the retry scheduled
        });
    };
    ASSERT_TRUE(failedAttempts(1));
    // Each pair is the delay before the next try and the attempt count it should reach. The delay
    // doubles from 1 s and stays at 30 s once doubling 16 would pass it, so attempts 7 and 8 both
    // wait 30 s.
    const std::pair<int, int> steps[] = {{1, 2}, {2, 3}, {4, 4}, {8, 5}, {16, 6}, {30, 7}, {30, 8}};
    for (const auto& [seconds, expected] : steps) {
        SCOPED_TRACE(seconds);
        // Advancing to 1 ms short of the delay shows no retry runs early; the last millisecond
        // must then fire exactly one.
        loop.advance(std::chrono::milliseconds(seconds * 1000 - 1));
        EXPECT_EQ(attempts, expected - 1) << "not before its time";
        loop.advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(failedAttempts(expected));
    }
    // Dropping the last reference must cancel the pending retry. Two minutes later, four 30 s
    // delays' worth, the count must still be 8.
    device.reset();
    loop.advance(std::chrono::seconds(120));
    EXPECT_EQ(attempts, 8);
    network.stop();
}

}  // namespace
}  // namespace orv
