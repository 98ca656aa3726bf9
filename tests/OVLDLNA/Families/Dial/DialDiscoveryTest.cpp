/*
 * Runs UPnP discovery against a node-ssdp responder inside a private network namespace and checks
 * where each advertised device ends up. DIAL devices go to a DialFinder, and one of them also
 * reaches the registry, while the player-type device goes to a RokuFinder that only collects it.
 * SetUp builds a veth pair in the namespace, starts the responder with a JSON device list and
 * reads its port from the ready line. If the node package, the namespace or the interfaces are
 * unavailable, the test is marked unavailable instead of failing. The test enters the namespace
 * before starting threads, searches until both kinds are handed over, then drains the main loop
 * before checking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "OVLDLNA/Families/Dial/DialFinder.h"
#include "OVLDLNA/Families/Roku/RokuFinder.h"
#include "OVLDLNA/Registry/OVLUPnPService.h"
#include "fakes/JsonLinePeer.h"
#include "fakes/NetworkNamespace.h"
#include "fakes/PeerAvailability.h"
#include "fakes/RegistryOnManualLoop.h"
#include "fakes/SourceTree.h"
#include "fakes/WaitUntil.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

constexpr char kAddress[] = "10.77.0.1";


// Roku players and DIAL devices advertised by an independent SSDP responder (npm node-ssdp)
// in a namespace of the test's own, found by our UPnP discovery and handed to the finders.
// A Roku family that keeps the records discovery hands it, on the network thread.
class CollectingRokuFinder final : public RokuFinder {
public:
    // Holds references to the test's mutex and vector, which must outlive the finder.
    // addRokuDevice runs on the network thread, so every read of the vector takes the same mutex.
    CollectingRokuFinder(std::mutex& mutex, std::vector<DevicePtr>& rokus) : mutex_(mutex), rokus_(rokus) {}
    void setRokuChannelID(const std::string&) override {}
    void pauseMediaOnDevice(const DevicePtr&) override {}
    void seekMedia(uint64_t, const DevicePtr&) override {}
    void installPlayerOnDevice(const DevicePtr&) override {}
    void addRokuDevice(const DevicePtr& device) override {
        std::lock_guard lock(mutex_);
        rokus_.push_back(device);
    }
    void resetDeviceList() override {}

private:
    std::mutex& mutex_;
    std::vector<DevicePtr>& rokus_;
};

class DialAndRokuDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        const auto dir = fakes::sourceRoot() / "tests/peers/ssdp";
        if (!std::filesystem::exists(dir / "node_modules/node-ssdp"))
            ORV_PEER_UNAVAILABLE("npm node-ssdp is not installed (scripts/install-deps)");
        std::string why;
        ns = fakes::NetworkNamespace::create(&why);
        if (!ns) ORV_PEER_UNAVAILABLE(why);
        // node-ssdp skips loopback: the devices and we share one end of a pair of the
        // namespace's own (the answers come from the address the descriptions name).
        if (!ns->ip("link add v0 type veth peer name v1") ||
            !ns->ip(std::string("addr add ") + kAddress + "/24 dev v0") || !ns->ip("link set v0 up") ||
            !ns->ip("link set v1 up") || !ns->ip("route add 224.0.0.0/4 dev v0"))
            ORV_PEER_UNAVAILABLE("no interface pair in the namespace");
        // Four devices: two working DIAL devices with their own application URLs, one whose
        // service description answers with status 500, and one player type that also answers the
        // roku:ecp search target.
        const nlohmann::json config = {
            {"address", kAddress},
            {"interface", "v0"},
            {"devices",
             {{{"uuid", "firetv-1"}, {"type", "urn:dial-multiscreen-org:device:dial:1"}, {"friendlyName", "Den Fire TV"},
               {"manufacturer", "Amazon"}, {"modelName", "AFTMM"}, {"applicationURL", "{base}/apps/"}},
              {{"uuid", "lgtv-1"}, {"type", "urn:dial-multiscreen-org:device:dial:1"}, {"friendlyName", "Hall TV"},
               {"manufacturer", "LG Electronics"}, {"modelName", "OLED55"}, {"applicationURL", "{base}/lg/"}},
              {{"uuid", "broken-1"}, {"type", "urn:dial-multiscreen-org:device:dial:1"}, {"friendlyName", "Broken"},
               {"manufacturer", "Amazon"}, {"modelName", "AFTB"}, {"serviceStatus", 500}},
              {{"uuid", "roku-1"}, {"type", "urn:roku-com:device:player:1-0"}, {"friendlyName", "Roku Ultra"},
               {"manufacturer", "Roku"}, {"modelName", "4800X"}, {"searchTargets", {"roku:ecp"}}}}},
        };
        responder = fakes::JsonLinePeer::start(
            {"ip", "netns", "exec", ns->name(), "node", (dir / "responder.js").string(), config.dump()}, &why);
        if (!responder) ORV_PEER_UNAVAILABLE("SSDP responder: " + why);
        // The responder reports its HTTP port once it is ready. base is the prefix that device
        // descriptions and application URLs are expected to start with.
        base = "http://" + std::string(kAddress) + ":" + std::to_string(responder->ready()["port"].get<int>());
    }

    std::unique_ptr<fakes::NetworkNamespace> ns;
    std::unique_ptr<fakes::JsonLinePeer> responder;
    std::string base;
};

TEST_F(DialAndRokuDiscovery, FireTVsReachTheRegistryAndRokuPlayersTheirFinder) {
    // Entering the namespace first puts this thread, and every thread started from it, on the
    // namespace's network.
    fakes::NetworkNamespace::Scope inside(*ns);
    ASSERT_TRUE(inside.entered());
    fakes::RegistryOnManualLoop rig;
    // Threads started from here on live in the namespace too.
    platform::AsioRunLoop net("dial-test-net");
    net.start();
    DialFinder::Services d;
    d.mainLoop = &rig.mainLoop;
    d.registry = rig.registry.get();
    d.dialAppName = [] { return std::string("tv.orvano.mirror"); };
    auto dial = DialFinder::create(d);
    std::mutex mutex;
    std::vector<std::shared_ptr<OVLRendererDevice>> rokus;
    auto roku = std::make_shared<CollectingRokuFinder>(mutex, rokus);

    OVLUPnPService::Config config;
    config.networkLoop = &net;
    config.controlPoint.http = std::make_shared<platform::CurlHttpClient>();
    config.controlPoint.ssdp.interfaceAddress = kAddress;
    config.mediaControllerHooks.mainLoop = &rig.mainLoop;
    // The collecting finder is registered as the roku family, while the DIAL finder takes its own
    // slot.
    config.mediaControllerHooks.families.add(&OVLFamilyFinders::roku, std::shared_ptr<RokuFinder>(roku));
    config.mediaControllerHooks.families.dial = dial;
    config.timerLoop = &rig.mainLoop;
    auto service = std::make_unique<OVLUPnPService>(std::move(config));
    service->Start();

    // Runs pending main-loop work first, because the DIAL finder is served on that loop. Discovery
    // is done once two DIAL devices and at least one collected player exist.
    const auto found = [&] {
        rig.mainLoop.runUntilIdle();
        std::lock_guard lock(mutex);
        return dial->dialDevices().size() >= 2 && !rokus.empty();
    };
    ASSERT_TRUE(fakes::searchUntil([&] { service->Search(); }, found)) << "discovery did not hand both kinds over";
    // The broken device's service description was asked for and failed: it stays out.
    ASSERT_TRUE(fakes::waitUntil([&] {
        // Waits until the responder has logged a request for the broken device's service
        // description.
        for (const auto& e : responder->eventsNamed("request"))
            if (e["path"] == "/broken-1/scpd.xml") return true;
        return false;
    }));
    // The condition always returns false, so this just pumps the main loop for the full 300 ms in
    // 20 ms steps. That lets the failed description's handling finish before the checks.
    fakes::waitUntil(
        [&] {
            rig.mainLoop.runUntilIdle();
            return false;
        },
        300ms, 20ms);

    EXPECT_EQ(dial->deviceWithUUID("broken-1"), nullptr);
    auto fireTV = dial->deviceWithUUID("firetv-1");
    ASSERT_TRUE(fireTV);
    // Both DIAL devices share one device type yet get different aliases, so the alias does not
    // come from the type alone.
    EXPECT_EQ(fireTV->alias(), "FIRETVDIAL");
    EXPECT_EQ(fireTV->appUrl(), base + "/apps/");
    EXPECT_EQ(fireTV->ipAddress(), kAddress);
    auto lg = dial->deviceWithUUID("lgtv-1");
    ASSERT_TRUE(lg);
    EXPECT_EQ(lg->alias(), "DIAL");
    // Only firetv-1 enters the registry; lgtv-1 stays known to the DIAL finder alone.
    EXPECT_EQ(rig.uuids(), std::vector<std::string>{"firetv-1"});
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(rokus.size(), 1u);
        EXPECT_EQ(rokus[0]->uuid(), "roku-1");
        EXPECT_EQ(rokus[0]->location(), base + "/roku-1.xml");
        EXPECT_EQ(rokus[0]->host(), kAddress);
        EXPECT_EQ(rokus[0]->friendlyName(), "Roku Ultra");
    }
    // Destroys the service while its network loop is still running, and only then stops the loop.
    service.reset();
    net.stop();
}

}  // namespace
}  // namespace orv
