/*
 * Tests ChromecastDevice, which wraps an OCDevice discovery record and fills it in from the
 * receiver's XML description. Each test builds the record with initWithDevice, passing an HTTP
 * client, a port and a ManualRunLoop. It then calls fetchPlayerDetails and runs the loop until the
 * completion has run with the record and a failure flag. The tests check which fields were read,
 * the defaults used for missing ones, and the URL that was requested. They also check that a
 * heartbeat request follows only a usable description; tests that got one call stopHeartBeat at
 * the end.
 */
#include "OVLDLNA/Cast/ChromecastDevice.h"

#include <gtest/gtest.h>

#include <thread>

#include "OVLDLNA/Cast/OCDevice.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/LoopbackHttpServer.h"
#include "fakes/WaitUntil.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Builds a discovery record on port 8009 with a preset friendly name. ReadsNamesWithTheirDefaults
// shows a description without friendlyName replacing this preset with the default rather than
// keeping it.
std::shared_ptr<OCDevice> ocDevice(const std::string& address, const std::string& name = "Living Room") {
    auto device = OCDevice::initWithIPAddress(address, 8009);
    device->setFriendlyName(name);
    return device;
}

// The description is fetched from a real HTTP server over loopback, with our HTTP client.
TEST(ChromecastDevice, FillsTheRecordFromTheDescriptionAndStartsItsHeartbeat) {
    fakes::LoopbackHttpServer server;
    server.setHandler([](const fakes::LoopbackHttpServer::Request&) {
        return fakes::LoopbackHttpServer::Reply{
            200,
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n<device>\n"
            "  <friendlyName>  Living Room TV\n</friendlyName>\n  <modelName>Chromecast Ultra</modelName>\n"
            "  <manufacturer>Google Inc.</manufacturer>\n  <UDN>uuid:3e1cc7c2-8d4b</UDN>\n</device>\n</root>\n",
            {{"Content-Type", "text/xml"}}};
    });
    platform::ManualRunLoop loop;
    auto http = std::make_shared<platform::CurlHttpClient>();
    // The third argument holds the HTTP client, the port the description is fetched on (here the
    // loopback server's) and the run loop that completions are posted to. Before any fetch, alias
    // already reads CAST and uuid is empty.
    auto record = ChromecastDevice::initWithDevice(ocDevice("127.0.0.1"), {}, {http, server.port(), &loop});
    EXPECT_EQ(record->alias(), "CAST");
    EXPECT_FALSE(record->uuid());

    std::optional<bool> failed;
    record->fetchPlayerDetails([&](const std::shared_ptr<ChromecastDevice>& d, bool f) {
        EXPECT_EQ(d, record);
        failed = f;
    });
    // The real client answers asynchronously, so the test keeps draining the loop until the
    // completion has been posted and has run.
    fakes::waitUntil([&] {
        loop.runUntilIdle();
        return failed.has_value();
    });
    ASSERT_EQ(failed, false);
    // The name's leading spaces and trailing newline are trimmed, and the UDN loses its uuid:
    // prefix.
    EXPECT_EQ(record->friendlyName(), "Living Room TV");
    EXPECT_EQ(record->modelName(), "Chromecast Ultra");
    EXPECT_EQ(record->manufacturer(), "Google Inc.");
    EXPECT_EQ(record->uuid(), "3e1cc7c2-8d4b");
    EXPECT_EQ(record->host(), "127.0.0.1");
    EXPECT_EQ(record->mrType(), OVLRendererKind::Chromecast);
    ASSERT_TRUE(server.waitForRequests(2));  // the description, then the first probe
    const auto requests = server.requests();
    // Requests arrive in order, description first. Only the probe's no-cache header is checked,
    // not its path.
    EXPECT_EQ(requests[0].path(), "/ssdp/device-desc.xml");
    EXPECT_EQ(requests[1].header("Cache-Control"), "no-cache");
    record->stopHeartBeat();
}

// One row of ReadsNamesWithTheirDefaults: the device children to read and the fields expected
// afterwards, where nullopt means the field stays empty.
struct ExtractCase {
    const char* what;
    const char* deviceXML;  // the children of <device>
    std::optional<std::string> name, model, manufacturer, uuid;
};

TEST(ChromecastDevice, ReadsNamesWithTheirDefaults) {
    // Traced row by row: a missing friendlyName or modelName reads as ChromeCast. The makers in
    // the first two rows are kept as written, while the third row's maker is replaced by the same
    // default a missing manufacturer gets. The UDN loses its uuid: prefix and surrounding spaces,
    // and a missing UDN leaves uuid empty.
    const ExtractCase cases[] = {
        {"all present", "<friendlyName> Den\n</friendlyName><modelName>CC</modelName>"
                        "<manufacturer>GOOGLE LLC</manufacturer><UDN>uuid:abc</UDN>",
         "Den", "CC", "GOOGLE LLC", "abc"},
        {"a ChromeCast maker in any case", "<friendlyName>A</friendlyName><manufacturer>chromecast co</manufacturer>",
         "A", "ChromeCast", "chromecast co", std::nullopt},
        {"another maker", "<friendlyName>A</friendlyName><manufacturer>Sony</manufacturer><UDN>uuid: x1 </UDN>", "A",
         "ChromeCast", "AndroidTV", "x1"},
        {"nothing but two unknown elements", "<a>1</a><b>2</b>", "ChromeCast", "ChromeCast", "AndroidTV", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ManualRunLoop loop;
        auto http = std::make_shared<fakes::FakeHttpClient>();
        auto record = ChromecastDevice::initWithDevice(ocDevice("10.0.0.5"), {}, {http, 8008, &loop});
        bool called = false;
        // The fake client answers only when respond is called, so the request can be inspected
        // before the completion runs.
        record->fetchPlayerDetails([&](const auto&, bool failed) { called = !failed; });
        ASSERT_EQ(http->requestCount(), 1u);
        EXPECT_EQ(http->request(0).url, "http://10.0.0.5:8008/ssdp/device-desc.xml");
        // Each row's children are wrapped in root and device to form the whole description.
        http->respond(0, 200, std::string("<root><device>") + c.deviceXML + "</device></root>");
        loop.runUntilIdle();
        EXPECT_TRUE(called);
        EXPECT_EQ(record->friendlyName(), c.name);
        EXPECT_EQ(record->modelName(), c.model);
        EXPECT_EQ(record->manufacturer(), c.manufacturer);
        EXPECT_EQ(record->uuid(), c.uuid);
        record->stopHeartBeat();
    }
}

TEST(ChromecastDevice, AnUnusableDescriptionNeverFillsTheRecord) {
    // The rows show two outcomes. A transport failure or unparsable text calls the completion with
    // failed true, while XML whose device element has a single entry, or no device element at all,
    // never calls it. In every row uuid stays empty.
    struct Case {
        const char* what;
        bool transportFails;
        const char* body;
        std::optional<bool> completion;  // empty: not called
    } cases[] = {
        {"unreachable", true, "", true},
        {"not XML", false, "<html><body>oops", true},
        {"a device element with one entry", false, "<root><device><friendlyName>A</friendlyName></device></root>",
         std::nullopt},
        {"no device element", false, "<root><other/></root>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ManualRunLoop loop;
        auto http = std::make_shared<fakes::FakeHttpClient>();
        auto record = ChromecastDevice::initWithDevice(ocDevice("10.0.0.5"), {}, {http, 8008, &loop});
        std::optional<bool> completion;
        record->fetchPlayerDetails([&](const auto&, bool failed) { completion = failed; });
        if (c.transportFails) http->fail(0, "Connection refused");
        else http->respond(0, 200, c.body);
        loop.runUntilIdle();
        EXPECT_EQ(completion, c.completion);
        EXPECT_FALSE(record->uuid());
        EXPECT_EQ(http->requestCount(), 1u);  // no heartbeat either
    }
}

// A TV's description is hostile until checked: its text reaches JSON (the log line of the
// whole dictionary) and the records only as UTF-8, and nesting beyond the limit is malformed.
TEST(ChromecastDevice, MalformedDescriptions) {
    // A description whose device holds `levels` elements one inside the other.
    const auto nested = [](int levels) {
        // Root and device add two levels, so nested(62) is 64 deep and is accepted, while
        // nested(63) is 65 deep and fails.
        std::string xml = "<root><device><friendlyName>A</friendlyName><UDN>uuid:1</UDN>";
        for (int i = 0; i < levels; ++i) xml += "<a>";
        for (int i = 0; i < levels; ++i) xml += "</a>";
        return xml + "</device></root>";
    };
    struct Case {
        const char* what;
        std::string body;
        std::optional<bool> failed;
        std::optional<std::string> name, uuid;
    } cases[] = {
        {"a Latin-1 name and a UDN with 0xFF",
         "<root><device><friendlyName>K\xfc"
         "che</friendlyName><UDN>uuid:\xff"
         "01</UDN></device></root>",
         false, "K\u00fcche", "\u00ff01"},
        {"nested 37,000 deep", nested(37000), true, std::nullopt, std::nullopt},
        {"nested 64 deep, with root and device", nested(62), false, "A", "1"},
        {"nested 65 deep", nested(63), true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ManualRunLoop loop;
        auto http = std::make_shared<fakes::FakeHttpClient>();
        auto record = ChromecastDevice::initWithDevice(ocDevice("10.0.0.5"), {}, {http, 8008, &loop});
        std::optional<bool> failed;
        record->fetchPlayerDetails([&](const auto&, bool f) { failed = f; });
        http->respond(0, 200, c.body);
        loop.runUntilIdle();
        // Where the description fails, the completion runs with true and uuid stays empty. The
        // friendlyName check runs only for rows that expect a name.
        EXPECT_EQ(failed, c.failed);
        if (c.name) {
            EXPECT_EQ(record->friendlyName(), c.name);
        }
        EXPECT_EQ(record->uuid(), c.uuid);
        record->stopHeartBeat();
    }
}

// An IPv6 literal is bracketed in the URL while host keeps the bare address. A null completion is
// accepted by fetchPlayerDetails.
TEST(ChromecastDevice, AnIPv6ReceiverIsAskedInBrackets) {
    platform::ManualRunLoop loop;
    auto http = std::make_shared<fakes::FakeHttpClient>();
    auto record = ChromecastDevice::initWithDevice(ocDevice("fe80::1"), {}, {http, 8008, &loop});
    record->fetchPlayerDetails(nullptr);
    ASSERT_EQ(http->requestCount(), 1u);
    EXPECT_EQ(http->request(0).url, "http://[fe80::1]:8008/ssdp/device-desc.xml");
    EXPECT_EQ(record->host(), "fe80::1");
}

// Equality follows the wrapped OCDevice object, not its address: c has the same address but a
// separate record. No fetch is made here, so a null HTTP client is enough.
TEST(ChromecastDevice, EqualOnlyWhenWrappingTheSameDiscoveryRecord) {
    platform::ManualRunLoop loop;
    auto shared = ocDevice("10.0.0.5");
    auto a = ChromecastDevice::initWithDevice(shared, {}, {nullptr, 8008, &loop});
    auto b = ChromecastDevice::initWithDevice(shared, {}, {nullptr, 8008, &loop});
    auto c = ChromecastDevice::initWithDevice(ocDevice("10.0.0.5"), {}, {nullptr, 8008, &loop});
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_FALSE(a->isEqual(*c));
    EXPECT_FALSE(a->isIOSDevice());
    EXPECT_TRUE(a->supportsNativeHLS());
    EXPECT_EQ(a->doesNativePlayerHandleStreamOrientation(), false);
    bool ads = false;
    // The ads answer comes through a callback that has already run when the call returns, with no
    // turn of the loop.
    a->doesNativePlayerSupportAds([&](bool yes) { ads = yes; });
    EXPECT_TRUE(ads);
}

}  // namespace
}  // namespace orv
