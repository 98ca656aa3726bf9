#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "fakes/ControlPointHarness.h"
#include "fakes/UPnPRendererRegistry.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

constexpr char kRendererType[] = "urn:schemas-upnp-org:device:MediaRenderer:1";

std::string announcement(const std::string& nts, const std::string& uuid, const std::string& location = "") {
    return fmt::format("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: {}\r\n"
                       "USN: uuid:{}::upnp:rootdevice\r\n{}\r\n",
                       nts, uuid, location.empty() ? "" : "LOCATION: " + location + "\r\n");
}

// A TV at 127.0.0.1 with two renderers of a kind whose removal takes the other devices on its
// host along; one of them is the current receiver. Another host's goodbye naming it changes
// nothing in the registry; the TV's own goodbye still ends it.
TEST(OVLMediaControllerWrapperGoodbyes, AnotherHostsGoodbyeLeavesTheTVsRenderersAndTheCurrentOneInPlace) {
    fakes::ControlPointHarness h;
    platform::ManualRunLoop main;
    fakes::UPnPRendererRegistry upnp(main, "127.0.0.1", {}, [&](OVLUPnPService::Config& config) {
        config.controlPointOverride = h.controlPoint;
    });
    h.serveDevice("r1", fakes::deviceDescription("r1", kRendererType, "TOSHIBA TV One", fakes::kRendererServices));
    h.serve("/r2.xml", fakes::deviceDescription("r2", kRendererType, "TOSHIBA TV Two", fakes::kRendererServices));
    h.serve("/r3.xml", fakes::deviceDescription("r3", kRendererType, "TOSHIBA TV Three", fakes::kRendererServices));
    const uint16_t port = h.notifyPort();
    auto listed = [&] {
        std::vector<std::string> uuids;
        for (const auto& d : upnp.registry->rendererDevices()) uuids.push_back(d->uuid().value_or("?"));
        std::sort(uuids.begin(), uuids.end());
        return uuids;
    };
    for (const char* uuid : {"r1", "r2"}) h.peer.sendTo(port, announcement("ssdp:alive", uuid, h.url(fmt::format("/{}.xml", uuid))));
    ASSERT_TRUE(upnp.pumpUntil([&] { return listed().size() == 2; }));
    ASSERT_TRUE(upnp.registry->setCurrentDeviceWithUUID("r1", true));
    main.runUntilIdle();
    const auto renderer = upnp.registry->currentMediaRenderer();
    ASSERT_TRUE(renderer);

    fakes::ScriptedSSDPPeer stranger("127.0.0.2");
    for (int i = 0; i < 3; ++i) stranger.sendTo(port, announcement("ssdp:byebye", "r1"));
    // A third renderer of the TV announced after them marks that they have all been heard.
    h.peer.sendTo(port, announcement("ssdp:alive", "r3", h.url("/r3.xml")));
    ASSERT_TRUE(upnp.pumpUntil([&] {
        const auto uuids = listed();
        return std::count(uuids.begin(), uuids.end(), "r3") == 1;
    }));
    EXPECT_EQ(listed(), (std::vector<std::string>{"r1", "r2", "r3"}));
    ASSERT_TRUE(upnp.registry->currentDevice());
    EXPECT_EQ(upnp.registry->currentDevice()->uuid(), "r1");
    EXPECT_EQ(upnp.registry->currentMediaRenderer(), renderer);

    h.peer.sendTo(port, announcement("ssdp:byebye", "r1"));
    EXPECT_TRUE(upnp.pumpUntil([&] { return !upnp.registry->currentDevice(); }));
    const auto after = listed();
    EXPECT_EQ(std::count(after.begin(), after.end(), "r1"), 0);
}

}  // namespace
}  // namespace orv
