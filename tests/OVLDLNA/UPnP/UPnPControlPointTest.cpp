#include <gtest/gtest.h>

#include "OVLDLNA/UPnP/UPnPControlPoint.h"
#include "fakes/ControlPointHarness.h"
#include "fakes/LogCapture.h"

namespace orv {
namespace {

using fakes::ControlPointHarness;
using fakes::deviceDescription;
using fakes::kRendererServices;
using fakes::searchAnswer;

constexpr char kRendererType[] = "urn:schemas-upnp-org:device:MediaRenderer:1";
constexpr char kDialType[] = "urn:dial-multiscreen-org:device:dial:1";

struct UsnCase {
    const char* st;
    const char* usn;
    const char* uuid;  // null: dropped
};
const UsnCase kUsnCases[] = {
    {"roku:ecp", "uuid:roku:ecp:P0A070000007", "roku:ecp:P0A070000007"},
    {"urn:dial-multiscreen-org:device:dial:1", "uuid:abc::urn:dial-multiscreen-org:device:dial:1",
     "abc::urn:dial-multiscreen-org:device:dial:1"},
    {"urn:schemas-upnp-org:device:MediaRenderer:1", "uuid:r1::URN:schemas-upnp-org:device:mediarenderer:1", "r1"},
    {"urn:schemas-upnp-org:device:MediaRenderer:1", "uuid:r1::urn:schemas-upnp-org:device:MediaServer:1", nullptr},
    {"uuid:same", "UUID:same", "same"},  // ST equal to USN
    {"upnp:rootdevice", "uuid:r2::upnp:rootdevice", "r2"},
    {"upnp:rootdevice", "uuid:r2", nullptr},                      // no "::type"
    {"upnp:rootdevice", "xxxxxuuid:r3::upnp:rootdevice", "r3"},   // read again from the eleventh character
};

TEST(UPnPControlPointSearchAnswers, TakesTheUuidFromUSN) {
    for (const auto& c : kUsnCases) {
        SCOPED_TRACE(std::string(c.st) + " / " + c.usn);
        const auto uuid = UPnPControlPoint::uuidFromSearchResponse(c.st, c.usn);
        if (c.uuid) {
            ASSERT_TRUE(uuid);
            EXPECT_EQ(*uuid, c.uuid);
        } else {
            EXPECT_FALSE(uuid);
        }
    }
}

TEST(UPnPControlPoint, FindsARendererBySearchAndReadsItsServices) {
    ControlPointHarness h;
    h.serveDevice("r1", deviceDescription("r1", kRendererType, "Renderer", kRendererServices));
    h.peer.setScript([&](const std::string& st) -> std::vector<std::string> {
        if (st != kRendererType) return {};
        return {searchAnswer(st, "uuid:r1::" + st, h.url("/r1.xml"))};
    });
    h.controlPoint->search(kRendererType, 5);
    ASSERT_EQ(h.listener->next(), "ready r1");

    const auto sent = h.peer.received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("M-SEARCH * HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(sent[0].find("MAN: \"ssdp:discover\"\r\nMX: 5\r\nST: " + std::string(kRendererType)), std::string::npos);
    EXPECT_NE(sent[0].find("USER-AGENT: Orvanelle"), std::string::npos);
    const auto requests = h.server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("User-Agent"), "Orvanelle");

    const auto device = h.controlPoint->findRootDevice("r1");
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->allServicesReady());
    EXPECT_EQ(device->findServiceByType("urn:schemas-upnp-org:service:RenderingControl:*")->findStateVariable("Volume")->maximum, 100);

    // A second answer for a known device fetches nothing more.
    const size_t fetched = h.server.requests().size();
    h.controlPoint->search(kRendererType, 5);
    ASSERT_TRUE(h.peer.waitForReceived(2));
    h.sync();
    EXPECT_EQ(h.server.requests().size(), fetched);
}

TEST(UPnPControlPoint, DropsAnswersItMustNotFollow) {
    ControlPointHarness h;
    fakes::LogCapture log;
    h.serveDevice("r1", deviceDescription("r1", kRendererType, "Renderer", kRendererServices));
    const std::string other = fmt::format("http://127.0.0.2:{}/r1.xml", h.server.port());
    h.peer.setScript([&](const std::string& st) -> std::vector<std::string> {
        return {
            searchAnswer(st, "uuid:r1::" + st, other),                                  // location on another host
            "HTTP/1.1 200 OK\r\nST: " + st + "\r\nUSN: uuid:r1::" + st + "\r\n\r\n",     // no EXT
            "HTTP/1.1 404 Not Found\r\nEXT:\r\nST: " + st + "\r\nUSN: uuid:r1::" + st + "\r\nLOCATION: " +
                h.url("/r1.xml") + "\r\n\r\n",                                           // not 2xx
            "HTTP/1.1 200 OK\r\nEXT:\r\nST: " + st + "\r\nUSN: uuid:r1::" + st + "\r\n\r\n",  // no location
            searchAnswer(st, "uuid:r1::urn:other:device:X:1", h.url("/r1.xml")),         // type is not ST
            "HTTP/1.1 200 OK\r\n\0garbage",                                              // malformed
        };
    });
    h.controlPoint->search(kRendererType, 5);
    ASSERT_TRUE(h.peer.waitForReceived(1));
    // Let the answers arrive, then check that nothing was fetched.
    for (int i = 0; i < 20 && !log.contains("ignored a location"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.sync();
    EXPECT_TRUE(log.contains("ignored a location on another host than 127.0.0.1"));
    EXPECT_TRUE(h.server.requests().empty());
    EXPECT_TRUE(h.listener->events().empty());
}

TEST(UPnPControlPoint, DialDeviceWithABadServiceDescriptionIsStillReady) {
    ControlPointHarness h;
    h.serve("/d1.xml", ControlPointHarness::Reply{
                           200, deviceDescription("d1", kDialType, "TV", {{"urn:dial-multiscreen-org:service:dial:1", "dial"}}),
                           {{"Application-URL", "http://127.0.0.1:8060/apps/"}}});
    h.serve("/dial.xml", "this is not a service description");
    h.peer.setScript([&](const std::string& st) -> std::vector<std::string> {
        return {searchAnswer(st, "uuid:d1::" + st, h.url("/d1.xml"))};
    });
    h.controlPoint->search(kDialType, 5);
    ASSERT_EQ(h.listener->next(), "ready d1");
    const auto device = h.controlPoint->findRootDevice("d1");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getApplicationUrl(), "http://127.0.0.1:8060/apps/");
}

TEST(UPnPControlPoint, RendererWhoseServiceDescriptionFailsIsDropped) {
    ControlPointHarness h;
    fakes::LogCapture log;
    h.serveDevice("r1", deviceDescription("r1", kRendererType, "Broken", kRendererServices));
    h.serve("/rc.xml", ControlPointHarness::Reply{500, "", {}});
    h.controlPoint->inspectDevice(h.url("/r1.xml"), "r1");
    ASSERT_TRUE(h.server.waitForRequests(4));
    for (int i = 0; i < 50 && !log.contains("service description"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.sync();
    EXPECT_TRUE(log.contains("dropped \"Broken\", its service description"));
    EXPECT_FALSE(h.controlPoint->findRootDevice("r1"));
    EXPECT_TRUE(h.listener->events().empty());
}

TEST(UPnPControlPoint, RefusesOversizedAndUnreadableDescriptions) {
    ControlPointHarness h;
    fakes::LogCapture log;
    std::string huge = deviceDescription("big", kRendererType, "Big", {});
    huge.insert(huge.find("</device>"), "<x>" + std::string(2u << 20, 'a') + "</x>");
    h.serve("/big.xml", huge);
    h.serve("/junk.xml", "<root><device>");
    h.controlPoint->inspectDevice(h.url("/big.xml"), "big");
    h.controlPoint->inspectDevice(h.url("/junk.xml"), "junk");
    for (int i = 0; i < 200 && !(log.contains("no description at") && log.contains("unreadable description")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(log.contains("no description at " + h.url("/big.xml") + " (Response larger than 1048576 bytes)"));
    EXPECT_TRUE(log.contains("dropped an unreadable description from " + h.url("/junk.xml")));
    EXPECT_TRUE(h.controlPoint->rootDevices().empty());
}

TEST(UPnPControlPoint, FollowsAnnouncements) {
    ControlPointHarness h;
    fakes::LogCapture log;
    h.serveDevice("r1", deviceDescription("r1", kRendererType, "Renderer", kRendererServices));
    const uint16_t port = h.notifyPort();
    ASSERT_NE(port, 0);
    h.peer.sendTo(port, "NOTIFY * HTTP/1.1\r\nNT\r\n\r\n");  // malformed: dropped with a log line
    h.peer.sendTo(port, fmt::format("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n"
                                    "NTS: ssdp:alive\r\nUSN: uuid:r1::upnp:rootdevice\r\nLOCATION: {}\r\n\r\n",
                                    h.url("/r1.xml")));
    ASSERT_EQ(h.listener->next(), "ready r1");
    EXPECT_TRUE(log.contains("SSDP: dropped a malformed datagram"));
    h.peer.sendTo(port, "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\nUSN: uuid:r1::upnp:rootdevice\r\n\r\n");
    ASSERT_EQ(h.listener->next(), "removed r1");
    EXPECT_FALSE(h.controlPoint->findRootDevice("r1"));
}

TEST(UPnPControlPoint, ForgetAllReportsOnlyRenderersRokuAndDial) {
    ControlPointHarness h;
    h.serve("/server.xml", deviceDescription("s1", "urn:schemas-upnp-org:device:MediaServer:1", "NAS", {}));
    h.serve("/roku.xml", deviceDescription("k1", "urn:roku-com:device:player:1-0", "Roku", {}));
    h.serveDevice("r1", deviceDescription("r1", kRendererType, "Renderer", kRendererServices));
    h.controlPoint->inspectDevice(h.url("/server.xml"), "s1");
    ASSERT_EQ(h.listener->next(), "ready s1");
    h.controlPoint->inspectDevice(h.url("/roku.xml"), "k1");
    ASSERT_EQ(h.listener->next(), "ready k1");
    h.controlPoint->inspectDevice(h.url("/r1.xml"), "r1");
    ASSERT_EQ(h.listener->next(), "ready r1");

    h.controlPoint->forgetAllRenderers();
    h.sync();
    EXPECT_EQ(h.listener->events(), (std::vector<std::string>{"ready s1", "ready k1", "ready r1", "removed k1", "removed r1"}));
    EXPECT_TRUE(h.controlPoint->rootDevices().empty());

    // New searches find them again.
    h.controlPoint->inspectDevice(h.url("/r1.xml"), "r1");
    EXPECT_EQ(h.listener->next(), "removed k1");
    EXPECT_EQ(h.listener->next(), "removed r1");
    EXPECT_EQ(h.listener->next(), "ready r1");
}

}  // namespace
}  // namespace orv
