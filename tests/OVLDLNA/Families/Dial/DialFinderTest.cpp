/*
 * Checks that DialFinder turns every DIAL record into a device and keeps it in its own list, but
 * hands to the registry only the records it recognises as Fire TVs, already marked active. The
 * fixture wires the finder to a manual main loop and to a recording port that forwards to the real
 * registry. Tests therefore run the loop until idle before they read the registry. Records share
 * one address and application URL, which fixes the expected host and app URL for each device.
 */
#include "OVLDLNA/Families/Dial/DialFinder.h"

#include <gtest/gtest.h>

#include "fakes/RecordingRegistryPort.h"
#include "fakes/RegistryOnManualLoop.h"

namespace orv {
namespace {

std::shared_ptr<OVLRendererDevice> dialRecord(const std::string& uuid, std::optional<std::string> manufacturer,
                                              std::optional<std::string> model,
                                              std::optional<std::string> location = "http://10.0.0.7:60000/dd.xml") {
    auto r = std::make_shared<OVLRendererDevice>();
    r->setUuid(uuid);
    r->setFriendlyName("Living Room " + uuid);
    r->setManufacturer(std::move(manufacturer));
    r->setModelName(std::move(model));
    r->setLocation(std::move(location));
    r->setApplicationURL(std::string("http://10.0.0.7:8009/apps/"));
    return r;
}

// The real registry, told also whether each record it is handed is active by then.
struct ActivityAtAdd : fakes::RecordingRegistryPort {
    using RecordingRegistryPort::RecordingRegistryPort;
    // Records the flag before forwarding, so it shows the device's state at the moment it was
    // offered, not after the registry took it.
    void addMediaRenderer(const DevicePtr& device) override {
        activeWhenAdded.push_back(device->isActive());
        RecordingRegistryPort::addMediaRenderer(device);
    }
    // One entry per addMediaRenderer call, in call order.
    std::vector<bool> activeWhenAdded;
};

class DialFinderTest : public ::testing::Test {
protected:
    DialFinderTest() {
        DialFinder::Services s;
        s.mainLoop = &rig.mainLoop;
        s.registry = &port;
        // Supplied as a callable; each device reports the string it returns as its dialAppName.
        s.dialAppName = [] { return std::string("tv.orvano.mirror"); };
        finder = DialFinder::create(s);
    }

    // rig must be declared before port, because port is built from rig's registry and members are
    // initialised in declaration order.
    fakes::RegistryOnManualLoop rig;
    ActivityAtAdd port{rig.registry.get()};
    std::shared_ptr<DialFinder> finder;
};

TEST_F(DialFinderTest, OnlyAmazonFireTVsReachTheRegistry) {
    struct Case {
        const char* manufacturer;
        const char* model;
        const char* alias;
    };
    const Case cases[] = {
        {"Amazon", "AFTMM", "FIRETVDIAL"},
        {"amazon", "AFTMM", "DIAL"},  // case-sensitive
        {"Amazon", "Echo Show", "DIAL"},
        {"Amazon", "aftmm", "DIAL"},
        {"Roku", "AFT", "DIAL"},
    };
    // Each case gets its own uuid, d0 to d4, so no case replaces an earlier one.
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.manufacturer) + "/" + c.model);
        const std::string uuid = "d" + std::to_string(i++);
        finder->addDialDevice(dialRecord(uuid, c.manufacturer, c.model));
        // Lets any registry work posted to the main loop finish before the registry checks.
        rig.mainLoop.runUntilIdle();
        auto device = finder->deviceWithUUID(uuid);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->alias(), std::string(c.alias));
        EXPECT_EQ(device->mrType(), OVLRendererKind::ReceiverApp);
        EXPECT_EQ(device->appUrl(), "http://10.0.0.7:8009/apps/");
        EXPECT_EQ(device->dialAppName(), "tv.orvano.mirror");
        EXPECT_EQ(device->ipAddress(), "10.0.0.7");
        // Only the first case is recognised: an exact-case manufacturer with its upper-case model.
        // Its alias doubles as the flag for the active and registered expectations.
        const bool fireTV = std::string(c.alias) == "FIRETVDIAL";
        EXPECT_EQ(device->isActive(), fireTV);
        EXPECT_EQ(rig.registry->indexOfDeviceWithUUID(uuid) >= 0, fireTV);
    }
    // The registry never saw an inactive Fire TV.
    EXPECT_EQ(port.activeWhenAdded, std::vector<bool>{true});
    // All five devices stay in the finder, but only the recognised one counts as active.
    EXPECT_EQ(finder->activeDevices().size(), 1u);
}

// Re-adding a uuid puts a fresh object at the end of the finder's list instead of updating the old
// one, and the registry keeps only the newer object.
TEST_F(DialFinderTest, TheSameUuidAgainLeavesTheNewerObjectLast) {
    finder->addDialDevice(dialRecord("tv", "Amazon", "AFTMM"));
    finder->addDialDevice(dialRecord("other", "LG", "webOS"));
    auto first = finder->deviceWithUUID("tv");
    // Added before the loop runs. Both offers of "tv" reach the registry; the unrecognised "other"
    // is never offered.
    finder->addDialDevice(dialRecord("tv", "Amazon", "AFTMM"));
    rig.mainLoop.runUntilIdle();
    const auto devices = finder->dialDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->uuid(), "other");
    EXPECT_EQ(devices[1]->uuid(), "tv");
    EXPECT_NE(devices[1], first);
    EXPECT_EQ(port.activeWhenAdded.size(), 2u);  // offered each time; the registry replaces by uuid
    EXPECT_EQ(rig.uuids(), std::vector<std::string>{"tv"});
    // The registry's sole entry is the finder's newer object, so the first object is gone from
    // both.
    EXPECT_EQ(rig.registry->rendererDevices()[0], devices[1]);
}

// With no location there is no URL, address or icon URL. The description prints "nil" and "no",
// and nests the base record's fields under "super".
TEST_F(DialFinderTest, ADescriptionWithoutLocationHasNoURL) {
    // An unknown uuid gives null.
    EXPECT_EQ(finder->deviceWithUUID("none"), nullptr);
    finder->addDialDevice(dialRecord("x", "LG", "webOS", std::nullopt));
    auto device = finder->deviceWithUUID("x");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->url(), std::nullopt);
    EXPECT_EQ(device->ipAddress(), std::nullopt);
    EXPECT_EQ(device->iconURL(), std::nullopt);
    const auto d = device->descriptionDict();
    EXPECT_EQ(d["url"].stringValue(), "nil");
    EXPECT_EQ(d["isActiveDialDevice"].stringValue(), "no");
    EXPECT_EQ(d["super"]["uuid"].stringValue(), "x");
}

// Two of the three records are recognised, so the registry holds two. Removal takes one out of
// both lists, a null removal changes nothing, and a reset empties both.
TEST_F(DialFinderTest, RemovalAndResetTakeFireTVsOutOfTheRegistry) {
    finder->addDialDevice(dialRecord("a", "Amazon", "AFTA"));
    finder->addDialDevice(dialRecord("b", "Amazon", "AFTB"));
    finder->addDialDevice(dialRecord("c", "Sony", "Bravia"));
    rig.mainLoop.runUntilIdle();
    ASSERT_EQ(rig.registry->deviceCount(), 2);
    // The name lookup also finds devices the registry never received.
    EXPECT_EQ(finder->deviceWithFriendlyName("Living Room c")->uuid(), "c");

    finder->dialDeviceRemoved(finder->deviceWithUUID("a"));
    // Must be harmless: "b" is still registered afterwards.
    finder->dialDeviceRemoved(nullptr);
    EXPECT_EQ(finder->deviceWithUUID("a"), nullptr);
    EXPECT_EQ(rig.uuids(), std::vector<std::string>{"b"});

    finder->resetDeviceList();
    EXPECT_TRUE(finder->dialDevices().empty());
    EXPECT_EQ(rig.registry->deviceCount(), 0);
}

}  // namespace
}  // namespace orv
