#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>

#include "OVLDLNA/UPnP/UPnPControlPoint.h"
#include "fakes/ControlPointHarness.h"
#include "fakes/LogCapture.h"
#include "fakes/WaitUntil.h"
#include "platform/ManualRunLoop.h"
#include "platform/URLResolution.h"

namespace orv {
namespace {

using fakes::ControlPointHarness;
using fakes::deviceDescription;
using fakes::kRendererServices;
using fakes::searchAnswer;

constexpr char kRendererType[] = "urn:schemas-upnp-org:device:MediaRenderer:1";
constexpr char kDialType[] = "urn:dial-multiscreen-org:device:dial:1";

// One row of the USN table: the search target, the USN the answer carried, and the uuid that
// uuidFromSearchResponse must return.
struct UsnCase {
    const char* st;
    const char* usn;
    const char* uuid;  // null: dropped
};
// For an ST without "::", such as roku:ecp, the expected uuid is everything after "uuid:". A type
// suffix that matches ST is cut off even when its letters differ in case, and a suffix naming
// another type drops the answer. For upnp:rootdevice, a USN without the suffix is dropped, and the
// DIAL row expects its suffix kept in the uuid.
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
        // The function is static, so this table needs no harness, socket or loop.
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
    // The peer answers only the renderer search target, with a single answer whose LOCATION is the
    // harness's /r1.xml.
    h.peer.setScript([&](const std::string& st) -> std::vector<std::string> {
        if (st != kRendererType) return {};
        return {searchAnswer(st, "uuid:r1::" + st, h.url("/r1.xml"))};
    });
    h.controlPoint->search(kRendererType, 5);
    ASSERT_EQ(h.listener->next(), "ready r1");

    // Exactly one M-SEARCH went out, with MX and ST right after MAN and the user agent in it; the
    // HTTP fetches carry the same user agent.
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
    // The service type ends in a * over the version, and the Volume maximum of 100 comes from the
    // served service description.
    EXPECT_EQ(device->findServiceByType("urn:schemas-upnp-org:service:RenderingControl:*")->findStateVariable("Volume")->maximum, 100);

    // A second answer for a known device fetches nothing more.
    const size_t fetched = h.server.requests().size();
    h.controlPoint->search(kRendererType, 5);
    // Waits for the second M-SEARCH to reach the peer; h.sync() then lets the answer be handled
    // before the request count is compared.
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
        // Each answer breaks one rule checked before fetching: host, EXT, status, LOCATION, USN
        // type, well-formedness; so no HTTP request and no listener event may follow.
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
    fakes::waitUntil([&] { return log.contains("ignored a location"); });
    h.sync();
    // The log names the sender's host that the LOCATION had to match.
    EXPECT_TRUE(log.contains("ignored a location on another host than 127.0.0.1"));
    EXPECT_TRUE(h.server.requests().empty());
    EXPECT_TRUE(h.listener->events().empty());
}

TEST(UPnPControlPoint, DialDeviceWithABadServiceDescriptionIsStillReady) {
    ControlPointHarness h;
    // The device description is good and its HTTP reply carries Application-URL; only the one
    // service description, /dial.xml, is not a service description.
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
    // The device is still ready, with the Application-URL taken from the description's reply
    // header.
    EXPECT_EQ(device->getApplicationUrl(), "http://127.0.0.1:8060/apps/");
}

// A renderer, or a DIAL device, whose service description cannot be fetched is dropped, not
// reported; only a DIAL description that arrives unreadable is let through (above).
TEST(UPnPControlPoint, DeviceWhoseServiceDescriptionCannotBeFetchedIsDropped) {
    struct Case {
        const char* type;
        int status;
    };
    // One renderer case and two DIAL cases that differ only in the failing status.
    const Case cases[] = {{kRendererType, 500}, {kDialType, 500}, {kDialType, 404}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.status));
        ControlPointHarness h;
        fakes::LogCapture log;
        const bool dial = std::string(c.type) == kDialType;
        const std::vector<std::pair<std::string, std::string>> dialServices = {
            {"urn:dial-multiscreen-org:service:dial:1", "rc"}};
        // The DIAL device's one service is named rc, and the renderer's three services include rc
        // as well, so /rc.xml is the description made to fail in every case.
        h.serveDevice("r1", deviceDescription("r1", c.type, "Broken", dial ? dialServices : kRendererServices));
        h.serve("/rc.xml", ControlPointHarness::Reply{c.status, "", {}});
        h.controlPoint->inspectDevice(h.url("/r1.xml"), "r1");
        // One device description plus its service descriptions: 1 + 1 for DIAL and 1 + 3 for the
        // renderer, all requested before the drop is checked.
        ASSERT_TRUE(h.server.waitForRequests(dial ? 2 : 4));
        fakes::waitUntil([&] { return log.contains("service description"); });
        h.sync();
        EXPECT_TRUE(log.contains("dropped \"Broken\", its service description"));
        EXPECT_FALSE(h.controlPoint->findRootDevice("r1"));
        EXPECT_TRUE(h.listener->events().empty());
    }
}

TEST(UPnPControlPoint, RefusesOversizedAndUnreadableDescriptions) {
    ControlPointHarness h;
    fakes::LogCapture log;
    std::string huge = deviceDescription("big", kRendererType, "Big", {});
    // 2u << 20 is 2097152 bytes of filler, past the 1048576-byte limit named in the log below, so
    // that fetch fails before any parsing.
    huge.insert(huge.find("</device>"), "<x>" + std::string(2u << 20, 'a') + "</x>");
    h.serve("/big.xml", huge);
    // Small but not complete XML, so it is fetched and then refused as unreadable.
    h.serve("/junk.xml", "<root><device>");
    h.controlPoint->inspectDevice(h.url("/big.xml"), "big");
    h.controlPoint->inspectDevice(h.url("/junk.xml"), "junk");
    // Both devices are inspected directly by URL, with no SSDP involved; the wait ends once both
    // log lines have appeared.
    fakes::waitUntil([&] { return log.contains("no description at") && log.contains("unreadable description"); });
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
    // An NT line without a colon makes the datagram malformed; the alive that follows still works,
    // so one bad datagram does not stop the announcement listener.
    h.peer.sendTo(port, "NOTIFY * HTTP/1.1\r\nNT\r\n\r\n");  // malformed: dropped with a log line
    h.peer.sendTo(port, fmt::format("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n"
                                    "NTS: ssdp:alive\r\nUSN: uuid:r1::upnp:rootdevice\r\nLOCATION: {}\r\n\r\n",
                                    h.url("/r1.xml")));
    ASSERT_EQ(h.listener->next(), "ready r1");
    EXPECT_TRUE(log.contains("SSDP: dropped a malformed datagram"));
    // A goodbye carries no LOCATION; it comes from the same peer that announced r1, so it removes
    // r1.
    h.peer.sendTo(port, "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\nUSN: uuid:r1::upnp:rootdevice\r\n\r\n");
    ASSERT_EQ(h.listener->next(), "removed r1");
    EXPECT_FALSE(h.controlPoint->findRootDevice("r1"));
}

// Builds a NOTIFY with NT, NTS and USN, adding a LOCATION line only when one is given, as a
// goodbye passes none.
std::string announcement(const std::string& nts, const std::string& usn, const std::string& nt,
                         const std::string& location = "") {
    return fmt::format("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: {}\r\nNTS: {}\r\nUSN: {}\r\n{}\r\n", nt,
                       nts, usn, location.empty() ? "" : "LOCATION: " + location + "\r\n");
}

// Any host can name a device in a goodbye: only the address the device was found at makes
// it leave, and the goodbye takes only the device it names, not its neighbour on that host.
// Each case ends with the device's own goodbye for r2, which must still count.
TEST(UPnPControlPointGoodbyes, CountOnlyFromTheAddressTheDeviceWasFoundAt) {
    const std::string root = "upnp:rootdevice";
    struct Case {
        const char* what;
        bool fromStranger;
        std::vector<std::string> datagrams;  // location "{stranger}" is the stranger's description
        std::vector<std::string> events;     // after discovery
        bool r1Stays;
    };
    // In the first two cases the stranger's datagrams, including its own alive with a description
    // naming r1, must leave r1 in place. The third case is the device's own goodbye for a renderer
    // type, which removes r1.
    const Case cases[] = {
        {"another host's goodbye, twice", true,
         {announcement("ssdp:byebye", "uuid:r1::" + root, root), announcement("ssdp:byebye", "uuid:r1", "uuid:r1")},
         {"removed r2"}, true},
        {"another host's goodbye, then its hello for the same USN", true,
         {announcement("ssdp:byebye", "uuid:r1::" + root, root),
          announcement("ssdp:alive", "uuid:r1::" + root, root, "{stranger}")},
         {"removed r2"}, true},
        {"the device's own goodbye for one of its two renderers", false,
         {announcement("ssdp:byebye", "uuid:r1::" + std::string(kRendererType), kRendererType)},
         {"removed r1", "removed r2"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ControlPointHarness h;
        fakes::ScriptedSSDPPeer stranger("127.0.0.2");
        fakes::LoopbackHttpServer strangerHttp({}, "127.0.0.2");
        strangerHttp.setHandler([](const ControlPointHarness::Request&) {
            return ControlPointHarness::Reply{200, deviceDescription("r1", kRendererType, "Other", kRendererServices), {}};
        });
        fakes::LogCapture log;
        h.serveDevice("r1", deviceDescription("r1", kRendererType, "One", kRendererServices));
        h.serve("/r2.xml", deviceDescription("r2", kRendererType, "Two", kRendererServices));
        const uint16_t port = h.notifyPort();
        for (const char* uuid : {"r1", "r2"}) {
            h.peer.sendTo(port, announcement("ssdp:alive", fmt::format("uuid:{}::{}", uuid, root), root,
                                             h.url(fmt::format("/{}.xml", uuid))));
            ASSERT_EQ(h.listener->next(), fmt::format("ready {}", uuid));
        }

        for (std::string datagram : c.datagrams) {
            // 10 is the length of "{stranger}", which is replaced by the stranger server's own
            // /r1.xml URL.
            if (const auto at = datagram.find("{stranger}"); at != std::string::npos)
                datagram.replace(at, 10, strangerHttp.baseUrl() + "/r1.xml");
            (c.fromStranger ? stranger : h.peer).sendTo(port, datagram);
        }
        h.peer.sendTo(port, announcement("ssdp:byebye", "uuid:r2::" + root, root));
        std::vector<std::string> events;
        // Reads exactly as many events as the case expects; after h.sync(), the total of the two
        // ready events plus these shows that no further event came.
        for (size_t i = 0; i < c.events.size(); ++i) events.push_back(h.listener->next());
        EXPECT_EQ(events, c.events);
        h.sync();
        EXPECT_EQ(h.listener->events().size(), 2 + c.events.size());

        const auto r1 = h.controlPoint->findRootDevice("r1");
        EXPECT_EQ(r1 != nullptr, c.r1Stays);
        if (r1) {
            EXPECT_EQ(r1->descriptionURL, h.url("/r1.xml")) << "the device stays where it was found";
        }
        EXPECT_TRUE(strangerHttp.requests().empty()) << "nothing is read from the stranger";
        // The log line is expected once per stranger case, even when the stranger sent two
        // datagrams.
        EXPECT_EQ(log.count("ignored a goodbye from 127.0.0.2 for a device found at 127.0.0.1"), c.fromStranger ? 1u : 0u);
    }
}

// A renderer is bound to the address it was found at (127.0.0.1), through a list refresh too.
// Another host (127.0.0.2) serving its description is not read for it: not in place of the
// renderer's own later answer, not before a look at the renderer's own address finds it gone;
// this is logged once. The renderer's own goodbye still removes it. The other host filling the
// memory of where devices lived with renderers of its own does not push the renderer out of it.
TEST(UPnPControlPointIdentity, AnswersFromAnotherHostDoNotTakeAKnownRenderer) {
    const std::string root = "upnp:rootdevice";
    struct Case {
        const char* what;
        bool refresh;      // forgetAllRenderers first, as the help view's new search does
        const char* form;  // "search", "alive"
        const char* usn;   // the uuid the other host names
        bool rendererGone; // the renderer's own address stops describing it first
        size_t fill = 0;   // renderers of the other host's own, known at the refresh; then one more
                           // of them, and a second refresh
    };
    // The last case sets fill so that r1 and the other host's renderers together reach
    // kMaxRootDevices.
    const Case cases[] = {
        {"after a refresh, a search answer with the other host's LOCATION", true, "search", "r1", false},
        {"after a refresh, an announcement", true, "alive", "r1", false},
        {"after a refresh, another uuid whose description names the renderer", true, "search", "zz", false},
        {"without a refresh, an announcement", false, "alive", "r1", false},
        {"after a refresh, once the renderer no longer answers where it was", true, "search", "r1", true},
        {"after two refreshes with the other host's renderers filling the device cap between", true, "search", "r1",
         false, UPnPControlPoint::kMaxRootDevices - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ControlPointHarness h;
        fakes::ScriptedSSDPPeer stranger("127.0.0.2");
        fakes::LoopbackHttpServer strangerHttp({}, "127.0.0.2");
        strangerHttp.setHandler([](const ControlPointHarness::Request& request) {
            // Both /r1.xml and /zz.xml answer with a description whose UDN is r1, named "Other".
            if (request.path() == "/r1.xml" || request.path() == "/zz.xml")
                return ControlPointHarness::Reply{200, deviceDescription("r1", kRendererType, "Other", kRendererServices), {}};
            if (request.path().rfind("/own", 0) == 0) {
                // For "/own3.xml", size 9 gives substr(1, 4), which is "own3", the uuid that
                // readOthers passes for that URL.
                const std::string uuid = request.path().substr(1, request.path().size() - 5);
                return ControlPointHarness::Reply{200, deviceDescription(uuid, kRendererType, uuid, {}), {}};
            }
            // Any other path gets a service description, for the services that a description from
            // this host lists.
            return ControlPointHarness::Reply{200, fakes::serviceDescription(fakes::kVolumeAndMute), {}};
        });
        h.serveDevice("r1", deviceDescription("r1", kRendererType, "One", kRendererServices));
        const uint16_t port = h.notifyPort();
        const std::string alive = announcement("ssdp:alive", "uuid:r1::" + root, root, h.url("/r1.xml"));
        h.peer.sendTo(port, alive);
        ASSERT_EQ(h.listener->next(), "ready r1");
        // True once no description fetch is under way or queued; both counts are read on the
        // control point's loop through postAndWait.
        auto settled = [&] {
            return fakes::waitUntil([&] {
                size_t busy = 0;
                h.loop().postAndWait([&] { busy = h.controlPoint->fetchesInFlight() + h.controlPoint->fetchesWaiting(); });
                return busy == 0;
            });
        };
        // The other host's own renderers, `count` of them, each read and then reported as `event`.
        const auto others = [&](size_t count, const char* event) {
            for (size_t i = 0; i < count; ++i) {
                const std::string next = h.listener->next();
                ASSERT_EQ(next.rfind(event, 0), 0u) << next;
            }
        };
        const auto readOthers = [&](size_t count) {
            for (size_t i = 0; i < count; ++i)
                h.controlPoint->inspectDevice(fmt::format("{}/own{}.xml", strangerHttp.baseUrl(), i), fmt::format("own{}", i));
            others(count, "ready own");
        };
        if (c.fill) {
            ASSERT_NO_FATAL_FAILURE(readOthers(c.fill));
        }
        if (c.refresh) {
            // The refresh reports r1 as removed first, then the other host's renderers.
            h.controlPoint->forgetAllRenderers();
            ASSERT_EQ(h.listener->next(), "removed r1");
            ASSERT_NO_FATAL_FAILURE(others(c.fill, "removed own"));
        }
        if (c.fill) {
            // They answer again, with one more, and the list is refreshed again.
            ASSERT_NO_FATAL_FAILURE(readOthers(c.fill + 1));
            h.controlPoint->forgetAllRenderers();
            ASSERT_NO_FATAL_FAILURE(others(c.fill + 1, "removed own"));
        }
        // From here on, the renderer's own address answers 404 for its description.
        if (c.rendererGone) h.serve("/r1.xml", ControlPointHarness::Reply{404, "", {}});

        // The capture starts here, so the counts below cover only what follows from the other
        // host's message.
        fakes::LogCapture log;
        const std::string location = strangerHttp.baseUrl() + "/" + c.usn + ".xml";
        const std::string usn = fmt::format("uuid:{}::{}", c.usn, root);
        if (std::string(c.form) == "alive") {
            stranger.sendTo(port, announcement("ssdp:alive", usn, root, location));
        } else {
            const auto answer = SSDPMessage::parse(searchAnswer(root, usn, location));
            ASSERT_TRUE(answer);
            h.loop().postAndWait([&] { h.controlPoint->handleSearchResponse(*answer, "127.0.0.2"); });
        }
        // The other host's message is logged as ignored in every case, including the rendererGone
        // case.
        ASSERT_TRUE(fakes::waitUntil([&] { return log.contains("UPnP control point: ignored"); }));
        ASSERT_TRUE(settled());
        // Only once r1's own address stops describing it does the other host's description take
        // r1, at the other host's location.
        if (c.rendererGone) {
            ASSERT_EQ(h.listener->next(), "ready r1");
            const auto r1 = h.controlPoint->findRootDevice("r1");
            ASSERT_TRUE(r1);
            EXPECT_EQ(r1->descriptionURL, location) << "moved once gone from where it was found";
            continue;
        }
        if (c.refresh) {
            h.peer.sendTo(port, alive);
            ASSERT_EQ(h.listener->next(), "ready r1");
        }
        ASSERT_TRUE(settled());
        h.sync();
        const auto r1 = h.controlPoint->findRootDevice("r1");
        ASSERT_TRUE(r1);
        EXPECT_EQ(r1->descriptionURL, h.url("/r1.xml"));
        // Only r1 is listed; with fill, the second refresh has already removed every renderer of
        // the other host.
        EXPECT_EQ(h.controlPoint->rootDevices().size(), 1u);
        // Besides its /own paths, the only thing that may have been read from the other host is
        // /zz.xml, the description of the other uuid.
        for (const auto& request : strangerHttp.requests()) {
            if (request.path().rfind("/own", 0) == 0) continue;
            EXPECT_EQ(request.path(), "/zz.xml") << "nothing read from the other host under the renderer's uuid";
        }
        EXPECT_EQ(log.count("UPnP control point: ignored"), 1u);
        // The search-answer cases expect the same wording, "an announcement", as the alive cases.
        EXPECT_EQ(log.count("UPnP control point: ignored an announcement from 127.0.0.2 for a device found at 127.0.0.1"), 1u);

        // The stranger's goodbye comes first and is ignored with no second log line; the
        // renderer's own goodbye then removes it.
        stranger.sendTo(port, announcement("ssdp:byebye", "uuid:r1::" + root, root));
        h.peer.sendTo(port, announcement("ssdp:byebye", "uuid:r1::" + root, root));
        ASSERT_EQ(h.listener->next(), "removed r1");
        EXPECT_FALSE(h.controlPoint->findRootDevice("r1"));
        EXPECT_EQ(log.count("UPnP control point: ignored"), 1u) << "once per device";
    }
}

TEST(UPnPControlPoint, ForgetAllReportsOnlyRenderersRokuAndDial) {
    ControlPointHarness h;
    // A media server and a player of another device type are kept in the list next to the renderer
    // before the refresh.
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
    // Removal events go only to k1 and r1; s1 gets no event, yet rootDevices is empty afterwards,
    // so it left the list too.
    EXPECT_EQ(h.listener->events(), (std::vector<std::string>{"ready s1", "ready k1", "ready r1", "removed k1", "removed r1"}));
    EXPECT_TRUE(h.controlPoint->rootDevices().empty());

    // New searches find them again.
    h.controlPoint->inspectDevice(h.url("/r1.xml"), "r1");
    // next() continues after the last event it returned, so the two removals come out before the
    // new ready r1.
    EXPECT_EQ(h.listener->next(), "removed k1");
    EXPECT_EQ(h.listener->next(), "removed r1");
    EXPECT_EQ(h.listener->next(), "ready r1");
}

// ---- URLs a description gives: only on the host that served it ----

// A renderer description whose URLBase and service URLs the case chooses.
std::string rendererAt(const std::string& uuid, const std::string& urlBase, const std::string& serviceRoot,
                       const std::string& icon = "") {
    // Each service in kRendererServices gets its SCPD, control and event URLs under serviceRoot.
    // For example, with an empty root and the name avt, they are /avt.xml and /ctl/avt, relative
    // to the description's host. URLBase and the icon list are written only when given.
    std::string services;
    for (const auto& [type, name] : kRendererServices) {
        services += fmt::format(
            "<service><serviceType>{0}</serviceType><serviceId>urn:upnp-org:serviceId:{1}</serviceId>"
            "<SCPDURL>{2}/{1}.xml</SCPDURL><controlURL>{2}/ctl/{1}</controlURL>"
            "<eventSubURL>{2}/evt/{1}</eventSubURL></service>",
            type, name, serviceRoot);
    }
    return fmt::format(
        "<?xml version=\"1.0\"?><root "
        "xmlns=\"urn:schemas-upnp-org:device-1-0\">{}<device><deviceType>{}</deviceType>"
        "<friendlyName>R</friendlyName><UDN>uuid:{}</UDN>{}<serviceList>{}</serviceList></device></root>",
        urlBase.empty() ? "" : "<URLBase>" + urlBase + "</URLBase>", kRendererType, uuid,
        icon.empty()
            ? ""
            : "<iconList><icon><mimetype>image/png</mimetype><url>" + icon + "</url></icon></iconList>",
        services);
}

TEST(UPnPControlPointForeignURLs, NothingIsFetchedFromAHostOtherThanTheOneThatAnswered) {
    ControlPointHarness h;  // the device on 127.0.0.1
    fakes::LoopbackHttpServer third({}, "127.0.0.2");
    third.setHandler([&](const ControlPointHarness::Request& request) {
        if (request.path() == "/r3.xml")
            return ControlPointHarness::Reply{
                200, rendererAt("r3", "", h.server.baseUrl(), h.url("/i.png")), {}};
        return ControlPointHarness::Reply{200, fakes::serviceDescription(fakes::kVolumeAndMute), {}};
    });
    for (const char* name : {"avt", "cm", "rc"})
        h.serve(std::string("/") + name + ".xml", fakes::serviceDescription(fakes::kVolumeAndMute));

    // A URLBase on a third host is ignored: the services are read where the description was.
    h.serve("/r1.xml", rendererAt("r1", third.baseUrl() + "/", ""));
    h.controlPoint->inspectDevice(h.url("/r1.xml"), "r1");
    ASSERT_EQ(h.listener->next(), "ready r1");
    auto device = h.controlPoint->findRootDevice("r1");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->findServiceByType("urn:schemas-upnp-org:service:AVTransport:*")->controlURL,
              h.url("/ctl/avt"));

    // Service URLs on a third host leave those services out.
    h.serve("/r2.xml", rendererAt("r2", "", third.baseUrl()));
    h.controlPoint->inspectDevice(h.url("/r2.xml"), "r2");
    ASSERT_EQ(h.listener->next(), "ready r2");
    EXPECT_TRUE(h.controlPoint->findRootDevice("r2")->allServices().empty());

    // A device elsewhere (here 127.0.0.2) may not send us to our own loopback either.
    const size_t before = h.server.requests().size();
    h.controlPoint->inspectDevice(third.baseUrl() + "/r3.xml", "r3");
    ASSERT_EQ(h.listener->next(), "ready r3");
    device = h.controlPoint->findRootDevice("r3");
    EXPECT_TRUE(device->allServices().empty());
    EXPECT_EQ(device->iconURL(), "");

    // A DIAL answer's Application-URL on another host is not taken.
    h.serve("/d1.xml", ControlPointHarness::Reply{200,
                                                  deviceDescription("d1", kDialType, "TV", {}),
                                                  {{"Application-URL", third.baseUrl() + "/apps/"}}});
    h.controlPoint->inspectDevice(h.url("/d1.xml"), "d1");
    ASSERT_EQ(h.listener->next(), "ready d1");
    EXPECT_EQ(h.controlPoint->findRootDevice("d1")->getApplicationUrl(), "");
    // Nor one on a name that only starts with the device's address.
    h.serve("/d2.xml", ControlPointHarness::Reply{
                           200, deviceDescription("d2", kDialType, "TV", {}),
                           {{"Application-URL", fmt::format("http://127.0.0.1.evil:{}/apps/", h.server.port())}}});
    h.controlPoint->inspectDevice(h.url("/d2.xml"), "d2");
    ASSERT_EQ(h.listener->next(), "ready d2");
    EXPECT_EQ(h.controlPoint->findRootDevice("d2")->getApplicationUrl(), "");

    h.sync();
    const auto thirdRequests = third.requests();
    // r2's services on this host and r1's URLBase here were never fetched.
    ASSERT_EQ(thirdRequests.size(), 1u);  // only the description it was asked for
    EXPECT_EQ(thirdRequests[0].path(), "/r3.xml");
    EXPECT_EQ(h.server.requests().size(), before + 2);  // only the DIAL descriptions since
}

// A LOCATION whose host only starts with the sender's address names another host. The
// client here answers those names with a loopback service of ours (as a hosts file would);
// neither an announcement nor a search answer may make us ask it anything.
TEST(UPnPControlPointForeignURLs, AHostThatOnlyStartsWithTheSendersAddressIsNeverAsked) {
    fakes::LoopbackHttpServer ours({}, "127.0.0.2");
    ours.setHandler([](const ControlPointHarness::Request&) {
        return ControlPointHarness::Reply{200, deviceDescription("lured", kRendererType, "Lured", {}), {}};
    });
    const std::string port = std::to_string(ours.port());
    platform::CurlHttpClient::Options http;
    // Uses curl's HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT form to send both hosts to this
    // server; the second URL has an empty port, so it is matched as port 80.
    http.connectTo = {"127.0.0.1.evil:" + port + ":127.0.0.2:" + port, "127.0.0.1uuid:80:127.0.0.2:" + port};
    ControlPointHarness h(http);
    fakes::LogCapture log;
    h.serveDevice("r1", deviceDescription("r1", kRendererType, "Renderer", kRendererServices));

    const std::string lures[] = {"http://127.0.0.1.evil:" + port + "/d.xml", "http://127.0.0.1uuid:/desc.xml"};
    for (size_t i = 0; i < std::size(lures); ++i) {
        // The two URLs first arrive as alive announcements, under uuids n0 and n1.
        h.peer.sendTo(h.notifyPort(),
                      fmt::format("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n"
                                  "NTS: ssdp:alive\r\nUSN: uuid:n{}::upnp:rootdevice\r\nLOCATION: {}\r\n\r\n",
                                  i, lures[i]));
    }
    // They then arrive as search answers under s0 and s1, followed by the real r1, whose ready
    // event shows the answers were handled.
    h.peer.setScript([&](const std::string& st) -> std::vector<std::string> {
        std::vector<std::string> answers;
        for (size_t i = 0; i < std::size(lures); ++i)
            answers.push_back(searchAnswer(st, fmt::format("uuid:s{}::{}", i, st), lures[i]));
        answers.push_back(searchAnswer(st, "uuid:r1::" + st, h.url("/r1.xml")));
        return answers;
    });
    h.controlPoint->search(kRendererType, 5);
    ASSERT_EQ(h.listener->next(), "ready r1");
    // Each lure either was refused or reached the service; wait for all four, either way.
    EXPECT_TRUE(fakes::waitUntil([&] { return log.count("ignored a location") + ours.requests().size() >= 4; },
                                 std::chrono::seconds(20)));
    h.sync();
    // Every one of the four lure messages was refused: the server was never asked and r1 is the
    // only event.
    EXPECT_TRUE(ours.requests().empty());
    EXPECT_EQ(h.listener->events(), std::vector<std::string>{"ready r1"});
}

// ---- a flood of devices: bounded work ----

// Holds every fetch until the test answers it, and counts how many were under way at once.
class HeldDescriptions final : public UPnPDescriptionClient {
public:
    // No HTTP client is passed; fetch is overridden, so the test decides when each fetch completes
    // and with what body.
    explicit HeldDescriptions(platform::RunLoop& loop) : UPnPDescriptionClient(nullptr, loop, "Orvanelle") {}
    // Only queues the fetch and records the peak number held at once; the completion runs only
    // from answerOldest.
    void fetch(const std::string& url, Completion completion) override {
        held.emplace_back(url, std::move(completion));
        ++started;
        mostAtOnce = std::max(mostAtOnce, held.size());
    }
    // Answers the oldest fetch; false when none is held.
    bool answerOldest(const std::function<std::string(const std::string& url)>& body) {
        if (held.empty()) return false;
        // Taken out of the queue before the completion runs, because the completion can start a
        // new fetch that appends to held.
        auto [url, completion] = std::move(held.front());
        held.pop_front();
        platform::HttpResponse response;
        response.status = 200;
        const std::string text = body(url);
        response.body.assign(text.begin(), text.end());
        completion(std::move(response));
        return true;
    }
    std::deque<std::pair<std::string, Completion>> held;
    size_t started = 0;
    size_t mostAtOnce = 0;
};

class UPnPControlPointFlood : public ::testing::Test {
protected:
    // The listener is added before start so that no event is missed; runUntilIdle runs whatever
    // start posted.
    void SetUp() override {
        controlPoint->addListener(listener);
        controlPoint->start();
        loop.runUntilIdle();
    }
    // One search answer from 10.x.y.z for each of `count` distinct devices.
    void answerSearches(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const std::string sender = fmt::format("10.1.{}.{}", i / 200, i % 200 + 1);
            const auto message = SSDPMessage::parse(
                searchAnswer(kRendererType, fmt::format("uuid:dev-{}::{}", sender, kRendererType),
                             "http://" + sender + ":49152/d.xml"));
            ASSERT_TRUE(message);
            controlPoint->handleSearchResponse(*message, sender);
        }
        loop.runUntilIdle();
    }
    // Answers every fetch, device descriptions with a renderer and its three services.
    void answerAll() {
        // An answer can let a queued fetch start, so the loop runs after every answer until no
        // fetch is held.
        while (descriptions->answerOldest([](const std::string& url) {
            if (url.ends_with("/d.xml")) {
                // The UDN is built from the URL's host, so it matches the "dev-<sender>" uuid of
                // that device's search answer.
                const std::string host = platform::addressOfURL(url).value_or("");
                return deviceDescription("dev-" + host, kRendererType, host, kRendererServices);
            }
            return fakes::serviceDescription(fakes::kVolumeAndMute);
        })) {
            loop.runUntilIdle();
        }
    }

    platform::ManualRunLoop loop;
    std::shared_ptr<HeldDescriptions> descriptions = std::make_shared<HeldDescriptions>(loop);
    // The control point gets the held description client, with nullptr for the other two
    // dependencies.
    std::shared_ptr<UPnPControlPoint> controlPoint =
        std::make_shared<UPnPControlPoint>(loop, nullptr, descriptions, nullptr);
    std::shared_ptr<fakes::RecordingControlPointListener> listener =
        std::make_shared<fakes::RecordingControlPointListener>();
};

TEST_F(UPnPControlPointFlood, KeepsAtTheDeviceCapAndFetchesAFewAtATime) {
    fakes::LogCapture log;
    // 100 devices more than the cap: held plus waiting must equal kMaxRootDevices, so the extra
    // 100 are never queued.
    const size_t flood = UPnPControlPoint::kMaxRootDevices + 100;
    answerSearches(flood);
    EXPECT_EQ(descriptions->held.size(), UPnPControlPoint::kMaxParallelFetches);
    EXPECT_EQ(controlPoint->fetchesWaiting(),
              UPnPControlPoint::kMaxRootDevices - UPnPControlPoint::kMaxParallelFetches);
    answerAll();

    EXPECT_EQ(descriptions->mostAtOnce, UPnPControlPoint::kMaxParallelFetches);
    EXPECT_EQ(controlPoint->rootDevices().size(), UPnPControlPoint::kMaxRootDevices);
    EXPECT_EQ(listener->events().size(), UPnPControlPoint::kMaxRootDevices);
    // One description and three service descriptions per device kept; none for the rest.
    EXPECT_EQ(descriptions->started, 4 * UPnPControlPoint::kMaxRootDevices);
    // The cap is logged once, not once for each of the 100 refused answers.
    EXPECT_EQ(log.count("devices known, ignoring further ones"), 1u);

    // Room again once one goes.
    controlPoint->removeDeviceWithUUID("dev-10.1.0.1");
    loop.runUntilIdle();
    answerSearches(flood);
    answerAll();
    EXPECT_EQ(controlPoint->rootDevices().size(), UPnPControlPoint::kMaxRootDevices);
    EXPECT_TRUE(controlPoint->findRootDevice("dev-10.1.0.1"));
}

TEST_F(UPnPControlPointFlood, ADescriptionWithTooManyServicesIsDropped) {
    std::vector<std::pair<std::string, std::string>> services;
    // i runs from 0 to kMaxServicesPerDevice inclusive, one service more than the limit.
    for (size_t i = 0; i <= UPnPControlPoint::kMaxServicesPerDevice; ++i)
        services.emplace_back(fmt::format("urn:x:service:S{}:1", i), fmt::format("s{}", i));
    controlPoint->inspectDevice("http://10.1.0.1/d.xml", "many");
    loop.runUntilIdle();
    descriptions->answerOldest(
        [&](const std::string&) { return deviceDescription("many", kRendererType, "M", services); });
    loop.runUntilIdle();
    EXPECT_TRUE(descriptions->held.empty());
    // Only the device description was fetched; the device was dropped before any of its services
    // were read.
    EXPECT_EQ(descriptions->started, 1u);
    EXPECT_TRUE(listener->events().empty());
}

TEST_F(UPnPControlPointFlood, StopDropsTheFetchesWaitingTheirTurn) {
    // 300 answers: kMaxParallelFetches of them are held, the rest wait their turn.
    answerSearches(300);
    controlPoint->stop();
    loop.runUntilIdle();
    EXPECT_EQ(controlPoint->fetchesWaiting(), 0u);
    answerAll();  // the answers of the fetches under way are ignored
    // None of the waiting fetches started after stop.
    EXPECT_EQ(descriptions->started, UPnPControlPoint::kMaxParallelFetches);
    EXPECT_TRUE(listener->events().empty());
}

// Hundreds of devices answering a search from one host, each with its own description URL
// that never answers: the control point holds a few connections, and stopping and taking
// the services down ends at once.
TEST(UPnPControlPointSlowFlood, HoldsAFewConnectionsAndStopsQuickly) {
    // Held through unique_ptr so that it can be destroyed from another thread below.
    auto h = std::make_unique<ControlPointHarness>();
    h->server.setHandler([](const ControlPointHarness::Request&) {
        return ControlPointHarness::Reply{200, "", {}, true};
    });
    const std::string base = h->server.baseUrl();
    h->peer.setScript([&](const std::string& st) {
        std::vector<std::string> answers;
        for (int i = 0; i < 300; ++i)
            answers.push_back(searchAnswer(st, fmt::format("uuid:slow{}::{}", i, st),
                                           fmt::format("{}/slow{}.xml", base, i)));
        return answers;
    });
    h->controlPoint->search(kRendererType, 5);
    // The first kMaxParallelFetches description requests have reached the server.
    ASSERT_TRUE(h->server.waitForRequests(UPnPControlPoint::kMaxParallelFetches));
    // Until the answers stop coming in (UDP may drop some of them).
    size_t waiting = 0;
    // Polls fetchesWaiting on the loop every 20 ms and stops once it is unchanged for 10 polls in
    // a row, or after 500 polls, about 10 s.
    for (int still = 0, i = 0; still < 10 && i < 500; ++i) {
        size_t now = 0;
        h->loop().postAndWait([&] { now = h->controlPoint->fetchesWaiting(); });
        still = now == waiting ? still + 1 : 0;
        waiting = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Of the 300 answers, at least 100 are queued, while the server has still seen only
    // kMaxParallelFetches requests.
    EXPECT_GE(waiting, 100u);
    EXPECT_EQ(h->server.requests().size(), UPnPControlPoint::kMaxParallelFetches);

    // The promise of the README: quitting takes no more than three seconds whatever the LAN does.
    auto done = std::async(std::launch::async, [&] { h.reset(); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    done.wait();
}

}  // namespace
}  // namespace orv
