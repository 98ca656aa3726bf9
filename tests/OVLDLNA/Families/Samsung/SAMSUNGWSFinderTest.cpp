/*
 * Tests the Samsung finder's bookkeeping: which renderers added to a real
 * OVLMediaControllerWrapper get a twin SAMSUNGWSDevice, how the finder's list and the registry
 * stay in step, and how lookups, relay players, install checks and unknown devices behave. build
 * wires a finder, whose support list the rig serves, into a fresh registry that passes additions
 * to the finder through its Samsung slot, while RecordingRegistryPort counts what the finder asks
 * back of the registry. registryText and finderText flatten both lists to strings so a table case
 * can compare each in one line. Table loops reset finder and registry at the end of each case so
 * the next build starts empty.
 */
#include <gtest/gtest.h>

#include <functional>

#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinderImpl.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "fakes/FakeUPnPEngine.h"
#include "fakes/FakeMediaRenderer.h"
#include "fakes/SamsungTestSupport.h"

using namespace orv;
using namespace orv::fakes;
using namespace std::chrono_literals;

namespace {

// The finder fetches its support list from this path under the configured supportListURL, and the
// rig scripts the reply.
constexpr char kListPath[] = "/lists/samsungNativeAppSupportList_MAC_v2.json";

// A relay player as the cloud relay reports it.
class RelayDevice final : public OVLRendererDevice {
public:
    // Only the kind is overridden, so the registry and finder treat this device as a cloud relay
    // player.
    OVLRendererKind mrType() const override { return OVLRendererKind::CloudRelay; }
};

std::shared_ptr<OVLRendererDevice> relayPlayer(const std::string& uuid, const std::string& host) {
    auto relay = std::make_shared<RelayDevice>();
    relay->setUuid(uuid);
    relay->setHost(host);
    return relay;
}

class SAMSUNGWSFinderTest : public ::testing::Test {
public:
    void SetUp() override {
        std::string error;
        if (!rig.start(&error)) ORV_PEER_UNAVAILABLE(error);
    }
    // The finder is released before the registry that holds it in its finder slot.
    void TearDown() override {
        finder.reset();
        registry.reset();
    }

    // The registry with the Samsung switch on and a finder whose support list is `list`
    // (as the service answers it; null: no list address at all).
    void build(std::optional<std::pair<int, std::string>> list) {

        SAMSUNGWSFinderImpl::Config config;
        config.device = rig.services();
        // Registry calls from the finder go to the recording port, which passes them on to the
        // real registry once forwardTo is set below.
        config.device.registry = &port;
        if (list) {
            EXPECT_TRUE(rig.script("GET", kListPath, list->first, list->second));
            // The base URL points at the rig's TV peer, so the scripted reply above is what the
            // finder receives.
            config.supportListURL = "http://127.0.0.1:" + std::to_string(rig.tvPort) + "/lists";
        }
        finder = SAMSUNGWSFinderImpl::create(std::move(config));
        finder->start();
        // The registry hands additions to the finder it is given.
        OVLMediaControllerWrapper::Services s;
        s.makeRenderer = [](const std::shared_ptr<OVLRendererDevice>& d, std::shared_ptr<void>) {
            return std::make_shared<FakeMediaRenderer>(d->uuid().value_or(""), d->friendlyName().value_or(""));
        };
        s.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
        s.isMediaRendererSupportLimited = [] { return false; };
        s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
        // The registry gets shared ownership of the same finder the test drives, so additions
        // reach this instance.
        s.finders.add(&OVLFamilyFinders::samsung, std::shared_ptr<SAMSUNGWSFinder>(finder));
        registry = OVLMediaControllerWrapper::create(nullptr, s);
        registry->attachUPnPEngine(std::make_shared<fakes::FakeUPnPEngine>());
        port.forwardTo(registry.get());
        if (list) {
            EXPECT_TRUE(rig.waitForRequest("GET", kListPath));
            // The answer is taken on the main loop.
            pumpUntil(rig.loop, [&] { return finder->samsungNativeAppSupportList().has_value(); }, 500ms);
        }
    }

    // Builds a renderer named "TV <uuid>"; only its host and productCap differ between cases, and
    // productCap decides whether it is wrapped.
    static std::shared_ptr<OVLRendererDevice> renderer(const std::string& uuid, const std::string& host,
                                                       const std::string& productCap) {
        auto d = OVLRendererDevice::initWithFriendlyName("TV " + uuid, "UE55", "1", std::nullopt, uuid, std::nullopt);
        d->setHost(host);
        d->setProductCap(productCap);
        return d;
    }

    // Joins uuid=alias in registry order, for example "uuid:a=SamsungTV uuid:b=SamsungTV".
    std::string registryText() const {
        std::string text;
        for (const auto& d : registry->rendererDevices())
            text += (text.empty() ? "" : " ") + d->uuid().value_or("") + "=" + d->alias().value_or("");
        return text;
    }

    std::string finderText() const {
        std::string text;
        for (const auto& d : finder->WSDevices())
            text += (text.empty() ? "" : " ") + d->ownUUID() + "/" + d->DLNAuuid();
        return text;
    }

    SamsungRig rig;
    // Counts the removals the finder asks of the registry.
    fakes::RecordingRegistryPort port;
    std::shared_ptr<OVLMediaControllerWrapper> registry;
    std::shared_ptr<SAMSUNGWSFinderImpl> finder;
};

}  // namespace

// A renderer is wrapped, and takes the SamsungTV alias, only when its productCap names Tizen and
// its year is in a loaded JSON array; any other list, a 404 or no list address leaves the alias
// "DLNA". A lower-case "y2019" entry does not match "Y2019".
TEST_F(SAMSUNGWSFinderTest, OnlyASupportedTizenRendererIsWrapped) {
    struct Case {
        const char* name;
        std::optional<std::pair<int, std::string>> list;
        const char* productCap;
        const char* registry;
    };
    const Case cases[] = {
        {"on the list", std::pair{200, R"(["Y2018","Y2019"])"}, "Y2019,Tizen,UHD_SCREEN", "uuid:a=SamsungTV"},
        {"not Tizen", std::pair{200, R"(["Y2019"])"}, "Y2019,UHD_SCREEN", "uuid:a=DLNA"},
        {"year not listed", std::pair{200, R"(["Y2020"])"}, "Y2019,TIZEN", "uuid:a=DLNA"},
        {"entries compared upper-case", std::pair{200, R"(["y2019"])"}, "Y2019,TIZEN", "uuid:a=DLNA"},
        {"empty list", std::pair{200, "[]"}, "Y2019,TIZEN", "uuid:a=DLNA"},
        {"not an array", std::pair{200, R"({"Y2019":true})"}, "Y2019,TIZEN", "uuid:a=DLNA"},
        {"bad JSON", std::pair{200, R"(["Y2019")"}, "Y2019,TIZEN", "uuid:a=DLNA"},
        {"list missing", std::pair{404, R"(["Y2019"])"}, "Y2019,TIZEN", "uuid:a=DLNA"},
        {"no list address", std::nullopt, "Y2019,TIZEN", "uuid:a=DLNA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.list);
        auto d = renderer("uuid:a", "127.0.0.1", c.productCap);
        d->setAlias("DLNA");
        registry->addMediaRenderer(d);
        EXPECT_EQ(registryText(), c.registry);
        finder.reset();
        registry.reset();
    }
}

TEST_F(SAMSUNGWSFinderTest, KeepsItsListAsTheRegistryChanges) {
    using Step = std::function<void(SAMSUNGWSFinderTest&)>;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* finder;    // own UUID / DLNA UUID, in list order
        const char* registry;  // uuid=alias, by priority
        int removals;          // removals the finder asked of the registry
    };
    // Every TV added through this helper reports "Y2019,TIZEN", which is on the list built below,
    // so each one with a host is wrapped.
    auto add = [](std::string uuid, std::string host) {
        return [uuid, host](SAMSUNGWSFinderTest& t) { t.registry->addMediaRenderer(renderer(uuid, host, "Y2019,TIZEN")); };
    };
    auto removeFromRegistry = [](std::string uuid) {
        return [uuid](SAMSUNGWSFinderTest& t) { t.registry->removeDeviceWithUUID(uuid); };
    };
    // In the "found again" case, re-adding uuid:a moves its twin to the end of the finder's list;
    // the registry shows both TVs once, ordered by priority.
    const Case cases[] = {
        {"a wrapped TV", {add("uuid:a", "127.0.0.1")}, "127.0.0.1/uuid:a", "uuid:a=SamsungTV", 0},
        {"the same renderer found again replaces the older object",
         {add("uuid:a", "127.0.0.1"), add("uuid:b", "127.0.0.2"), add("uuid:a", "127.0.0.1")},
         "127.0.0.2/uuid:b 127.0.0.1/uuid:a",
         "uuid:a=SamsungTV uuid:b=SamsungTV",
         0},
        {"the renderer's removal takes its twin",
         {add("uuid:a", "127.0.0.1"), add("uuid:c", "127.0.0.5"), removeFromRegistry("uuid:a")},
         "127.0.0.5/uuid:c",
         "uuid:c=SamsungTV",
         1},
        {"a relay player passes through; its twin stays in the finder",
         {[](SAMSUNGWSFinderTest& t) {
             auto relay = std::make_shared<RelayDevice>();
             relay->setUuid("relay-1");
             relay->setHost("127.0.0.7");
             relay->setAlias("ZUZ");
             t.registry->addMediaRenderer(relay);
         }},
         "relay-1_zuz/relay-1_zuz",
         "relay-1=ZUZ",
         0},
        {"a reset empties the list and the registry; a TV without host is not asked for",
         {add("uuid:a", "127.0.0.1"), add("uuid:n", ""), [](SAMSUNGWSFinderTest& t) { t.finder->resetDeviceList(); }},
         "",
         "",
         2},
    };
    // One 404 script serves every case, so each wrapped TV's install check answers not installed
    // and the twin stays on the DLNA path.
    ASSERT_TRUE(rig.script("GET", SamsungRig::kCheckPath, 404, "{}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(std::pair{200, R"(["Y2019"])"});
        const auto removalsBefore = port.count("remove");
        for (const auto& step : c.steps) step(*this);
        EXPECT_EQ(finderText(), c.finder);
        EXPECT_EQ(registryText(), c.registry);
        // The port outlives the cases, so only the removals added during this case are compared.
        EXPECT_EQ(port.count("remove") - removalsBefore, static_cast<size_t>(c.removals));
        finder.reset();
        registry.reset();
    }
}

// deviceWithHost returns the last twin added for a host, deviceWithDLNAUUID the first. An inactive
// twin is found by its renderer's UUID, and the relay twin by its own "_zuz" UUID.
TEST_F(SAMSUNGWSFinderTest, LookUpsTakeTheLastByHostAndTheFirstByDLNAUUID) {
    build(std::pair{200, R"(["Y2019"])"});
    registry->addMediaRenderer(renderer("uuid:a", "127.0.0.1", "Y2019,TIZEN"));
    auto first = finder->deviceWithHost("127.0.0.1");
    // A relay twin of the same TV: same host, another own UUID.
    auto relay = std::make_shared<RelayDevice>();
    relay->setUuid("uuid:a");
    relay->setHost("127.0.0.1");
    registry->addMediaRenderer(relay);
    auto twin = finder->deviceWithHost("127.0.0.1");
    ASSERT_TRUE(first && twin);
    EXPECT_NE(first, twin);
    EXPECT_EQ(twin->ownUUID(), "uuid:a_zuz");
    EXPECT_EQ(finder->deviceWithDLNAUUID("uuid:a"), first);
    EXPECT_EQ(finder->deviceWithUUID("uuid:a"), first);  // inactive: known by its renderer's UUID
    EXPECT_EQ(finder->deviceWithUUID("uuid:a_zuz"), twin);
}

// Relay players all carry the masked host: each twin is known by its player, and none asks
// this machine about the receiver app in the player's place.
TEST_F(SAMSUNGWSFinderTest, EachRelayPlayerGetsItsOwnTwinAndNoneAsksThisMachine) {
    build(std::pair{200, R"(["Y2019"])"});
    // The check path answers installed, so the zero-request check below shows that no relay twin
    // reached this machine's TV peer at all.
    ASSERT_TRUE(rig.script("GET", SamsungRig::kCheckPath, 200, R"({"id":"Kq7WdLx3Pe.Orvanelle"})"));
    struct Case {
        const char* name;
        std::function<std::shared_ptr<OVLRendererDevice>(const char* id)> player;
        const char* twins;
    };
    const Case cases[] = {
        {"masked host", [](const char* id) { return relayPlayer(std::string("zuz:") + id, "0.0.0.0"); },
         "zuz:a_zuz/zuz:a_zuz zuz:b_zuz/zuz:b_zuz"},
        {"loopback", [](const char* id) { return relayPlayer(std::string("zuz:") + id, "127.0.0.1"); },
         "zuz:a_zuz/zuz:a_zuz zuz:b_zuz/zuz:b_zuz"},
        // Properties that name no UUID: the player's connection on the relay tells them apart.
        {"no UUID reported",
         [](const char* id) {
             // This player is built from a remote id and given properties without a UUID, yet its
             // twin still gets a distinct "zuz:<id>_zuz" UUID.
             auto player = ZUZDevice::initWithRemoteID(id, "S1", {}, {});
             player->setProperties({{"friendlyName", "Relay TV"}, {"manufacturer", "SAMSUNG"}});
             return std::static_pointer_cast<OVLRendererDevice>(player);
         },
         "zuz:a_zuz/zuz:a_zuz zuz:b_zuz/zuz:b_zuz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case adds two players, a and b, and expects one twin per player in the same order.
        for (const char* id : {"a", "b"}) registry->addMediaRenderer(c.player(id));
        EXPECT_EQ(finderText(), c.twins);
        // Each check ends at once, unanswered; the TV peer on this machine hears nothing.
        EXPECT_TRUE(pumpUntil(rig.loop, [&] {
            for (const auto& twin : finder->WSDevices())
                if (!twin->getIsNativeAppInstallOnDeviceCheckedFlag().value_or(false)) return false;
            return true;
        }));
        EXPECT_EQ(rig.requestsSeen("GET", SamsungRig::kCheckPath), 0);
        for (const auto& twin : finder->WSDevices()) EXPECT_FALSE(twin->isActiveWSDevice());
        // The list is reset so the next case's finderText starts empty.
        finder->resetDeviceList();
    }
}

// An installed reply turns the twin active: the registry lists it under the host uuid with the
// SamsungTVNative alias, it stops being the current device, and activeDevices counts it. onStop
// then removes it from both the registry and the finder.
TEST_F(SAMSUNGWSFinderTest, AnInstalledAppMakesTheTVAReceiverAppDeviceUnderItsOwnUUID) {
    ASSERT_TRUE(rig.script("GET", SamsungRig::kCheckPath, 200, R"({"id":"Kq7WdLx3Pe.Orvanelle"})"));
    build(std::pair{200, R"(["Y2019"])"});
    registry->addMediaRenderer(renderer("uuid:a", "127.0.0.1", "Y2019,TIZEN"));
    // The TV is made current first so the test can see that activation clears it.
    ASSERT_TRUE(registry->setCurrentDeviceWithUUID("uuid:a", true));
    std::optional<bool> installed;
    finder->checkSamsungReceiverAppInstallStatus("127.0.0.1", [&](bool ok) { installed = ok; });
    ASSERT_TRUE(pumpUntil(rig.loop, [&] { return installed.has_value(); }));
    EXPECT_TRUE(*installed);
    EXPECT_TRUE(finder->isSamsungNativeAppInstalledOnTV("127.0.0.1"));
    // A host with no twin reports false.
    EXPECT_FALSE(finder->isSamsungNativeAppInstalledOnTV("127.0.0.9"));
    rig.loop.runUntilIdle();
    EXPECT_EQ(registryText(), "127.0.0.1=SamsungTVNative");
    // Turning active dropped the TV as the current receiver.
    EXPECT_EQ(registry->currentDevice(), nullptr);
    EXPECT_EQ(finder->activeDevices().size(), 1u);

    // The finder stops: active devices leave the registry, the list empties.
    finder->onStop();
    EXPECT_EQ(registryText(), "");
    EXPECT_EQ(finderText(), "");
}

TEST_F(SAMSUNGWSFinderTest, CommandsForUnknownDevicesAreDropped) {
    build(std::pair{200, R"(["Y2019"])"});
    // The stranger is never added to the registry, so the finder has no twin for it.
    auto stranger = renderer("uuid:z", "127.0.0.9", "Y2019,TIZEN");
    finder->playMedia("http://x/y", std::nullopt, stranger);
    finder->pauseMediaOnDevice(stranger);
    finder->seekMedia(3, stranger);
    finder->stopMediaOnDevice(stranger);
    finder->installSamsungAppOnDevice(stranger);
    bool called = false;
    finder->checkSamsungReceiverAppInstallStatus("127.0.0.9", [&](bool) { called = true; });
    rig.loop.runUntilIdle();
    // The install callback is never called for an unknown host, and no check request reaches the
    // TV peer.
    EXPECT_FALSE(called);
    EXPECT_EQ(rig.requestsSeen("GET", SamsungRig::kCheckPath), 0);
}
