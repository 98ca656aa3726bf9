/*
 * Runs one shared check over four clients that each make a request. Each case builds its client on
 * a fake HTTP client and run loop, starts one request to a local address, and returns an Asked.
 * The Asked pairs the object that keeps the client alive with a predicate that turns true once the
 * client's completion or delegate callback has run. fakes::expectLateAnswerDropped takes each case
 * together with the body to answer with. The test name states the expectation: an answer that
 * arrives after its client is gone is dropped, and the next client still gets its own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "OVLDLNA/Families/LG/SSDPDiscoveryProvider.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSDevice.h"
#include "OVLDLNA/UPnP/UPnPActionClient.h"
#include "OVLDLNA/UPnP/UPnPDescriptionClient.h"
#include "fakes/LateAnswerCase.h"
#include "platform/NotificationCenter.h"

namespace orv {
namespace {

using fakes::LateAnswerCase;
using Asked = LateAnswerCase::Asked;

// Counts the LG descriptions that reached the provider's report.
struct CountingDelegate : DiscoveryProviderDelegate {
    void didFindWebOSService(const ServiceDescription&) override { ++found; }
    void didLoseWebOSService(const ServiceDescription&) override {}
    void didFailWithError(const std::string&) override {}
    int found = 0;
};

// The counter is held by shared_ptr, so the predicate can still read it after the factory has
// returned and the completion has bumped it later on the loop.
std::function<bool()> reached(const std::shared_ptr<int>& count) {
    return [count] { return *count > 0; };
}

// Each entry is a name, a factory and the response body served for its request: a SOAP envelope
// for an action, XML for a description, JSON for the device check.
const LateAnswerCase kLateAnswerCases[] = {
    {"UPnPActionClient",
     [](auto http, platform::RunLoop& loop) {
         auto client = std::make_shared<UPnPActionClient>(http, loop, "test");
         auto delivered = std::make_shared<int>(0);
         client->invoke("http://127.0.0.1:1234/ctl", "urn:schemas-upnp-org:service:AVTransport:1", "Play", {},
                        [delivered](UPnPActionResult) { ++*delivered; });
         return Asked{client, reached(delivered)};
     },
     "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
     "<u:PlayResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"/></s:Body></s:Envelope>"},
    {"UPnPDescriptionClient",
     [](auto http, platform::RunLoop& loop) {
         auto client = std::make_shared<UPnPDescriptionClient>(http, loop, "test");
         auto delivered = std::make_shared<int>(0);
         client->fetch("http://127.0.0.1:1234/desc.xml", [delivered](platform::HttpResponse) { ++*delivered; });
         return Asked{client, reached(delivered)};
     },
     "<root/>"},
    {"SSDPDiscoveryProvider",
     [](auto http, platform::RunLoop& loop) {
         auto delegate = std::make_shared<CountingDelegate>();
         SSDPDiscoveryProvider::Config config;
         config.loop = &loop;
         config.http = http;
         auto provider = SSDPDiscoveryProvider::create(config, delegate);
         // The search answer is fed straight in, without a socket; its LOCATION makes the provider
         // fetch a description that carries the same uuid:tv-1 as the USN, and the delegate's
         // found count rises once that description is reported.
         provider->handleDatagram(
             "HTTP/1.1 200 OK\r\nST: urn:lge-com:service:webos-second-screen:1\r\n"
             "USN: uuid:tv-1::urn:lge-com:service:webos-second-screen:1\r\n"
             "LOCATION: http://127.0.0.1:1234/desc.xml\r\n\r\n",
             "127.0.0.1");
         return Asked{provider, [delegate] { return delegate->found > 0; }};
     },
     "<?xml version=\"1.0\"?><root><device><UDN>uuid:tv-1</UDN><friendlyName>TV</friendlyName>"
     "</device></root>"},
    {"SAMSUNGWSDevice",
     [](auto http, platform::RunLoop& loop) {
         auto centre = std::make_shared<platform::NotificationCenter>();
         SAMSUNGWSDevice::Services services;
         services.mainLoop = &loop;
         services.http = http;
         services.center = centre.get();
         // The record gets a host, so the device has an address to send its check to.
         auto record = OVLRendererDevice::initWithFriendlyName("TV", "UE55", "1.0", std::nullopt, "uuid:dlna-1",
                                                               std::nullopt);
         record->setHost("127.0.0.1");
         auto device = SAMSUNGWSDevice::initWithDevice(*record, {}, services);
         auto delivered = std::make_shared<int>(0);
         device->checkWhetherAppInstalledInDevice([delivered] { ++*delivered; });
         // The centre goes after the device.
         using Both = std::pair<std::shared_ptr<platform::NotificationCenter>, std::shared_ptr<SAMSUNGWSDevice>>;
         // std::pair destroys its second member first, so the device is released before the
         // notification centre whose raw pointer it was given through services.center.
         return Asked{std::make_shared<Both>(centre, device), reached(delivered)};
     },
     "{}"},
};

TEST(AnswerAfterItsClientHasGone, IsDroppedAndTheNextClientGetsItsOwn) {
    // The cases run in table order within one test, each with the body stored in its entry.
    for (const auto& c : kLateAnswerCases) fakes::expectLateAnswerDropped(c);
}

}  // namespace
}  // namespace orv
