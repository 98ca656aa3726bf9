/*
 * Serves each download answer from a loopback HTTP server and runs the manager's default load
 * through a curl-based client, with one parameterized case per answer. Only the valid newer list
 * may replace the applied list and the cache file. Error pages, bodies that are no list, and a
 * list lacking its tables all leave the cached copy in force.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "fakes/CapabilitiesTestSupport.h"
#include "fakes/CurlTestHttpClient.h"
#include "fakes/LoopbackHttpServer.h"

namespace orv {
namespace {

using fakes::gadgetList;
using fakes::readText;
using fakes::writeText;

struct DownloadCase {
    const char* name;
    std::string body;
    int status;
    std::string expectedAlias;
};

const DownloadCase kDownloadCases[] = {
    {"newer list", gadgetList("ServedTV", "2"), 200, "ServedTV"},
    {"an error page", "<html><body>Service unavailable</body></html>", 503, "CachedTV"},
    {"a page that is no list", "<html><body>Welcome</body></html>", 200, "CachedTV"},
    {"a list without its tables", "<plist version=\"1.0\"><dict/></plist>", 200, "CachedTV"},
};

// Each case on a fresh manager and cache.
class OVLRendererCapabilitiesLoopback : public fakes::CapabilitiesManagerFixture,
                                        public ::testing::WithParamInterface<DownloadCase> {};

// The whole download road over a real socket: the answer arrives on the client's thread.
TEST_P(OVLRendererCapabilitiesLoopback, ValidListReplacesTheCacheAndAnInvalidOneIsRefused) {
    const DownloadCase& c = GetParam();
    const std::string cached = gadgetList("CachedTV", "1");
    writeText(cachePath(), cached);
    fakes::LoopbackHttpServer server;
    // The handler keeps a reference to the case, which lives in the static table and so outlives
    // the server. Every request gets the case's status and body, sent as XML.
    server.setHandler([&c](const fakes::LoopbackHttpServer::Request&) {
        return fakes::LoopbackHttpServer::Reply{c.status, c.body, {{"Content-Type", "application/xml"}}};
    });
    auto http = std::make_shared<fakes::CurlTestHttpClient>();
    auto configuration = this->configuration();
    configuration.httpClient = http;
    configuration.capabilitiesURL = server.baseUrl() + "/capabilities.plist";
    configuration.allowPlainHttpToLoopback = true;
    create(std::move(configuration));

    ASSERT_TRUE(manager_->setDefaultDevicesList());
    // Waits for the client's thread, where the answer is applied, before any check runs.
    http->waitForAll();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(gadgetAlias(), c.expectedAlias);
    const bool replaced = c.expectedAlias != "CachedTV";
    EXPECT_EQ(readText(cachePath()) == cached, !replaced);
    EXPECT_EQ(readText(cachePath()).find("ServedTV") != std::string::npos, replaced);
}

INSTANTIATE_TEST_SUITE_P(Answers, OVLRendererCapabilitiesLoopback, ::testing::ValuesIn(kDownloadCases),
                         [](const ::testing::TestParamInfo<DownloadCase>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // case name is stripped down to its letters and digits; for example,
                             // 'an error page' becomes 'anerrorpage'.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

}  // namespace
}  // namespace orv
