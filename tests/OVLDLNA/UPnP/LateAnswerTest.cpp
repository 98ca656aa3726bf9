#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "OVLDLNA/Families/LG/SSDPDiscoveryProvider.h"
#include "OVLDLNA/UPnP/UPnPActionClient.h"
#include "OVLDLNA/UPnP/UPnPDescriptionClient.h"
#include "fakes/FakeHttpClient.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

// Counts the LG descriptions that reached the provider's report.
struct CountingDelegate : DiscoveryProviderDelegate {
    explicit CountingDelegate(int& found) : found(found) {}
    void didFindWebOSService(const ServiceDescription&) override { ++found; }
    void didLoseWebOSService(const ServiceDescription&) override {}
    void didFailWithError(const std::string&) override {}
    int& found;
};

// One client that answers on a loop: `ask` makes it on `loop`, sends one request through `http`
// and counts the answer handed back in `delivered`; what it answers keeps the client alive.
struct LateAnswerCase {
    const char* client;
    std::function<std::shared_ptr<void>(std::shared_ptr<fakes::FakeHttpClient>, platform::RunLoop&,
                                        int& delivered)>
        ask;
    std::string body;
};

const LateAnswerCase kLateAnswerCases[] = {
    {"UPnPActionClient",
     [](auto http, platform::RunLoop& loop, int& delivered) -> std::shared_ptr<void> {
         auto client = std::make_shared<UPnPActionClient>(http, loop, "test");
         client->invoke("http://10.0.0.7:1234/ctl", "urn:schemas-upnp-org:service:AVTransport:1", "Play", {},
                        [&delivered](UPnPActionResult) { ++delivered; });
         return client;
     },
     "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
     "<u:PlayResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"/></s:Body></s:Envelope>"},
    {"UPnPDescriptionClient",
     [](auto http, platform::RunLoop& loop, int& delivered) -> std::shared_ptr<void> {
         auto client = std::make_shared<UPnPDescriptionClient>(http, loop, "test");
         client->fetch("http://10.0.0.7:1234/desc.xml",
                       [&delivered](platform::HttpResponse) { ++delivered; });
         return client;
     },
     "<root/>"},
    {"SSDPDiscoveryProvider",
     [](auto http, platform::RunLoop& loop, int& delivered) -> std::shared_ptr<void> {
         auto delegate = std::make_shared<CountingDelegate>(delivered);
         SSDPDiscoveryProvider::Config config;
         config.loop = &loop;
         config.http = http;
         auto provider = SSDPDiscoveryProvider::create(config, delegate);
         provider->handleDatagram(
             "HTTP/1.1 200 OK\r\nST: urn:lge-com:service:webos-second-screen:1\r\n"
             "USN: uuid:tv-1::urn:lge-com:service:webos-second-screen:1\r\n"
             "LOCATION: http://10.0.0.7:1234/desc.xml\r\n\r\n",
             "10.0.0.7");
         using Both = std::pair<std::shared_ptr<CountingDelegate>, std::shared_ptr<SSDPDiscoveryProvider>>;
         return std::make_shared<Both>(delegate, provider);
     },
     "<?xml version=\"1.0\"?><root><device><UDN>uuid:tv-1</UDN><friendlyName>TV</friendlyName>"
     "</device></root>"},
};

// An answer still on its way when its client goes is dropped, never posted to the loop the
// client was given (which may have gone with it); a client made afterwards gets its own.
TEST(AnswerAfterItsClientHasGone, IsDroppedAndTheNextClientGetsItsOwn) {
    for (const auto& c : kLateAnswerCases) {
        SCOPED_TRACE(c.client);
        auto http = std::make_shared<fakes::FakeHttpClient>();
        platform::ManualRunLoop loop;
        int delivered = 0;
        auto gone = c.ask(http, loop, delivered);
        ASSERT_EQ(http->requestCount(), 1u);
        gone.reset();
        http->respond(0, 200, c.body);
        EXPECT_EQ(loop.pendingCount(), 0u) << "the answer was posted to the loop after its client had gone";
        loop.runUntilIdle();

        auto next = c.ask(http, loop, delivered);
        ASSERT_EQ(http->requestCount(), 2u);
        http->respond(1, 200, c.body);
        loop.runUntilIdle();
        EXPECT_EQ(delivered, 1);
    }
}

}  // namespace
}  // namespace orv
