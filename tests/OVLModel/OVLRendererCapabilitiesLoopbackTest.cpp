/*
 * Runs the capabilities download against a loopback HTTP server through a curl-based client, one
 * case per served answer. Each case writes a cached list, creates the manager with plain HTTP to
 * loopback allowed, starts the default load, waits for the client's thread, and then checks which
 * list is in use and whether the cache file was replaced.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CapabilitiesTestSupport.h"
#include "LoopbackHttp.h"

namespace orv {
namespace {

using testing::gadgetList;
using testing::readText;
using testing::writeText;

class OVLRendererCapabilitiesLoopback : public testing::CapabilitiesManagerFixture {};

// The whole download road over a real socket: the answer arrives on the client's thread.
TEST_F(OVLRendererCapabilitiesLoopback, ValidListReplacesTheCacheAndAnInvalidOneIsRefused) {
    struct {
        const char* name;
        std::string body;
        int status;
        std::string expectedAlias;
    } const cases[] = {
        {"newer list", gadgetList("ServedTV", "2"), 200, "ServedTV"},
        {"an error page", "<html><body>Service unavailable</body></html>", 503, "CachedTV"},
        {"a page that is no list", "<html><body>Welcome</body></html>", 200, "CachedTV"},
        {"a list without its tables", "<plist version=\"1.0\"><dict/></plist>", 200, "CachedTV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown then SetUp restarts the fixture, so each case runs on newly set-up fixture
        // state.
        TearDown();
        SetUp();
        const std::string cached = gadgetList("CachedTV", "1");
        writeText(cachePath(), cached);
        testing::LoopbackHttpServer server(c.body, c.status);
        auto http = std::make_shared<testing::CurlTestHttpClient>();
        auto configuration = this->configuration();
        configuration.httpClient = http;
        configuration.capabilitiesURL = server.url("/capabilities.plist");
        configuration.allowPlainHttpToLoopback = true;
        create(std::move(configuration));

        ASSERT_TRUE(manager_->setDefaultDevicesList());
        // The answer is applied on the client's thread, so the checks below must wait for every
        // request to finish.
        http->waitForAll();
        EXPECT_EQ(server.requests(), 1);
        EXPECT_EQ(gadgetAlias(), c.expectedAlias);
        // A case expecting the cached alias means the answer was refused, so the cache must stay
        // byte-identical; otherwise the cache must now hold the served list.
        const bool replaced = c.expectedAlias != "CachedTV";
        EXPECT_EQ(readText(cachePath()) == cached, !replaced);
        EXPECT_EQ(readText(cachePath()).find("ServedTV") != std::string::npos, replaced);
    }
}

}  // namespace
}  // namespace orv
