#include "OVLDLNA/Families/FireTV/FireTVFinderImpl.h"

#include <gtest/gtest.h>

#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "fakes/CallLog.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/FakeUPnPEngine.h"
#include "fakes/RecordingRegistryPort.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

namespace orv {
namespace {

std::shared_ptr<OVLRendererDevice> dialRecord(const std::string& uuid, const std::string& name) {
    auto r = std::make_shared<OVLRendererDevice>();
    r->setUuid(uuid);
    r->setFriendlyName(name);
    r->setManufacturer(std::string("Amazon"));
    r->setModelName(std::string("AFTMM"));
    r->setLocation(std::string("http://10.0.0.7:60000/dd.xml"));
    r->setApplicationURL(std::string("http://10.0.0.7:8009/apps/"));
    return r;
}

std::shared_ptr<OVLRendererDevice> rendererRecord(const std::string& uuid, const std::string& name,
                                                  std::string model = "Orvanelle FireTV DLNA DMR",
                                                  std::optional<std::string> alias = std::nullopt) {
    auto r = std::make_shared<OVLRendererDevice>();
    r->setUuid(uuid);
    r->setFriendlyName(name);
    r->setManufacturer(std::string("Orvanelle"));
    r->setModelName(model);
    r->setLocation(std::string("http://10.0.0.7:49152/dmr.xml"));
    r->setAlias(std::move(alias));
    return r;
}

// The real registry on a manual main loop, passing every renderer through the Fire TV finder.
class FireTVFinderTest : public ::testing::Test {
protected:
    ~FireTVFinderTest() override {
        port.forwardTo(nullptr);
        registry.reset();
        loop.runUntilIdle();
    }

    void build(std::string dialAppName = "tv.orvano.mirror") {
        FireTVFinderImpl::Services s;
        s.device.loop = &loop;
        s.device.center = &platform::NotificationCenter::defaultCenter();
        s.device.dialAppName = std::move(dialAppName);
        s.device.fireTVSupport = [] { return true; };
        s.device.registry = &port;
        http = std::make_shared<fakes::FakeHttpClient>();
        s.device.http = http;
        finder = FireTVFinderImpl::create(s);
        OVLMediaControllerWrapper::Services r;
        r.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
        r.isMediaRendererSupportLimited = [] { return false; };
        r.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
        r.finders.add(&OVLFamilyFinders::fireTV, std::shared_ptr<FireTVFinder>(finder));
        registry = OVLMediaControllerWrapper::create(nullptr, r);
        port.forwardTo(registry.get());
    }
    std::vector<std::string> uuids() const {
        std::vector<std::string> out;
        for (const auto& d : registry->rendererDevices()) out.push_back(d->uuid().value_or("?"));
        return out;
    }
    // What the UPnP discovery hands the registry, on the main loop.
    void discover(const std::shared_ptr<OVLRendererDevice>& record) {
        registry->addMediaRenderer(record);
        loop.runUntilIdle();
    }

    platform::ManualRunLoop loop;
    // The finder reports to the registry made after it.
    fakes::RecordingRegistryPort port;
    // The TV's DIAL server; the test answers.
    std::shared_ptr<fakes::FakeHttpClient> http;
    std::shared_ptr<FireTVFinderImpl> finder;
    std::shared_ptr<OVLMediaControllerWrapper> registry;
};

TEST_F(FireTVFinderTest, TheAppsRendererTakesOverTheDialRegistrationOfTheSameName) {
    build();
    finder->addFireTVDialDevice(dialRecord("dial-1", "Den"));
    loop.runUntilIdle();
    ASSERT_EQ(uuids(), std::vector<std::string>{"dial-1"});
    auto device = finder->deviceWithFriendlyName("Den");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->alias(), "FIRETVDIAL");
    EXPECT_EQ(device->mrType(), OVLRendererKind::ReceiverApp);
    EXPECT_FALSE(device->isActive());
    EXPECT_EQ(device->host(), "10.0.0.7");

    // A second DIAL report of that name neither creates nor registers anything.
    finder->addFireTVDialDevice(dialRecord("dial-1", "Den"));
    loop.runUntilIdle();
    EXPECT_EQ(finder->fireTVDevices().size(), 1u);
    EXPECT_EQ(uuids(), std::vector<std::string>{"dial-1"});

    discover(rendererRecord("dmr-1", "Den"));
    EXPECT_EQ(uuids(), std::vector<std::string>{"dmr-1"});
    EXPECT_EQ(registry->rendererDevices()[0], device);
    EXPECT_EQ(device->alias(), "FireTV");
    EXPECT_EQ(device->mrType(), OVLRendererKind::UPnPRenderer);
    EXPECT_TRUE(device->isActive());
    EXPECT_EQ(device->dlnaUuid(), "dmr-1");
    // Discovery losing the DIAL description must not take the merged device away.
    EXPECT_TRUE(finder->isFireTVDialDeviceUUID("dial-1"));
    EXPECT_FALSE(finder->isFireTVDialDeviceUUID("dmr-1"));

    // The registry dropping the renderer drops the device from the finder too.
    registry->removeDeviceWithUUID(std::string("dmr-1"));
    loop.runUntilIdle();
    EXPECT_TRUE(uuids().empty());
    EXPECT_EQ(finder->deviceWithFriendlyName("Den"), nullptr);
}

// The DIAL check of the receiver app finds the Fire TV unreachable (switched off, gone from the
// network): the finder drops it, and the UPnP kit forgets the DIAL device and the app's renderer
// it stood for, so that the Fire TV, back at any time, is described afresh and listed again.
// Without it the kit kept both as known and never reported them again, while the registry had
// dropped them.
TEST_F(FireTVFinderTest, ATVTheDialCheckCannotReachIsForgottenByTheUPnPKitAndFoundAgain) {
    struct Case {
        const char* name;
        bool renderer;  // the app's renderer was merged into the DIAL device
        bool unreachable;  // else the TV answers that the app is not installed
        std::vector<std::string> forgotten;
    };
    const Case cases[] = {
        {"DIAL only", false, true, {"upnp.forget dial-1"}},
        {"with the app's renderer", true, true, {"upnp.forget dmr-1", "upnp.forget dial-1"}},
        {"app not installed", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        auto upnp = std::make_shared<fakes::CallLog>();
        registry->attachUPnPEngine(std::make_shared<fakes::FakeUPnPEngine>(upnp));
        auto comeBack = [&] {
            finder->addFireTVDialDevice(dialRecord("dial-1", "Den"));
            loop.runUntilIdle();
            if (c.renderer) discover(rendererRecord("dmr-1", "Den"));
        };
        comeBack();
        const std::vector<std::string> listed{c.renderer ? "dmr-1" : "dial-1"};
        ASSERT_EQ(uuids(), listed);
        auto device = finder->deviceWithFriendlyName("Den");
        ASSERT_TRUE(device);
        upnp->take();

        std::optional<bool> installed;
        device->isNativePlayerInstalled([&](bool yes) { installed = yes; });
        ASSERT_EQ(http->requestCount(), 1u);
        EXPECT_EQ(http->request(0).url, "http://10.0.0.7:8009/apps/tv.orvano.mirror");
        if (c.unreachable) http->fail(0, "Connection refused");
        else http->respond(0, 404);
        loop.runUntilIdle();
        EXPECT_EQ(installed, false);
        EXPECT_EQ(upnp->take(), c.forgotten);
        if (!c.unreachable) {
            EXPECT_EQ(finder->deviceWithFriendlyName("Den"), device);
            EXPECT_EQ(uuids(), listed);
            continue;
        }
        EXPECT_TRUE(finder->fireTVDevices().empty());
        EXPECT_TRUE(uuids().empty());

        // Back: described again, it makes one device, listed as before.
        comeBack();
        EXPECT_EQ(finder->fireTVDevices().size(), 1u);
        EXPECT_EQ(uuids(), listed);
    }
}

TEST_F(FireTVFinderTest, RenderersThatAreNotMerged) {
    struct Case {
        const char* name;
        const char* dialAppName;
        std::string model;
        std::optional<std::string> alias;
        const char* aliasAfter;
    };
    const Case cases[] = {
        {"relay record", "tv.orvano.mirror", "Orvanelle FireTV DLNA DMR", "OONZUZ", "OONZUZ"},
        {"other app id", "tv.other.app", "Orvanelle FireTV DLNA DMR", std::nullopt, "FireTVOVL"},
        {"near name", "tv.orvano.mirror", "Orvanelle FireTV DLNA DMR ", std::nullopt, ""},
        {"plain renderer", "tv.orvano.mirror", "MediaRenderer", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.dialAppName);
        auto record = rendererRecord("dmr", "Den", c.model, c.alias);
        EXPECT_EQ(finder->FindNativePlayerOnDevice(record), record);
        EXPECT_EQ(record->alias().value_or(""), c.aliasAfter);
        EXPECT_TRUE(finder->fireTVDevices().empty());
    }
}

TEST_F(FireTVFinderTest, TheAppsRendererAloneMakesOneActiveDevicePerName) {
    build();
    discover(rendererRecord("dmr-1", "Den"));
    auto device = finder->deviceWithFriendlyName("Den");
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->isActive());
    EXPECT_EQ(device->alias(), "FireTV");
    EXPECT_EQ(device->dialUuid(), std::nullopt);
    EXPECT_EQ(uuids(), std::vector<std::string>{"dmr-1"});

    // A second renderer of that name (the app restarted with a new uuid) joins the same device.
    discover(rendererRecord("dmr-2", "Den"));
    ASSERT_EQ(finder->fireTVDevices().size(), 1u);
    EXPECT_EQ(finder->fireTVDevices()[0], device);
    EXPECT_EQ(device->uuid(), "dmr-2");
    EXPECT_EQ(uuids(), std::vector<std::string>{"dmr-2"});
    // A DIAL report afterwards only refreshes its DIAL side.
    finder->addFireTVDialDevice(dialRecord("dial-9", "Den"));
    loop.runUntilIdle();
    EXPECT_EQ(device->dialUuid(), "dial-9");
    EXPECT_EQ(device->uuid(), "dmr-2");
    EXPECT_EQ(finder->fireTVDevices().size(), 1u);
}

TEST_F(FireTVFinderTest, ARelayPlayerMakesOneUnregisteredDevice) {
    build();
    ZUZDevice::Services zs;
    auto relay = ZUZDevice::initWithRemoteID("peer-7", "S1", {}, zs);
    relay->setProperties({{"friendlyName", "Den"}, {"uuid", "ftv-app"}, {"modelName", "Orvanelle FireTV DLNA DMR"},
                          {"host", "10.0.0.7"}});
    finder->addDeviceFromZUZ(relay);
    finder->addDeviceFromZUZ(relay);
    loop.runUntilIdle();
    ASSERT_EQ(finder->fireTVDevices().size(), 1u);
    auto device = finder->fireTVDevices()[0];
    EXPECT_EQ(device->friendlyName(), "Denlocal");
    EXPECT_EQ(device->alias(), "FireTVOON");
    EXPECT_EQ(device->mrType(), OVLRendererKind::UPnPRenderer);
    EXPECT_EQ(device->uuid(), relay->uuid());
    EXPECT_FALSE(device->isActive());
    // Registered only once the app says it is connected.
    EXPECT_TRUE(uuids().empty());
    // Without a subnet check the address the relay reports is not taken.
    EXPECT_EQ(device->host(), "0.0.0.0");
}

}  // namespace
}  // namespace orv
