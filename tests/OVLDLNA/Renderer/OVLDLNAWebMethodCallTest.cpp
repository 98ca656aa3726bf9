/*
 * Checks how the DLNA web method calls are built and how they behave when performed. The first
 * test builds calls without any network and checks each call's service path, HTTP verb and
 * name/value pairs. The fixture gives each call scratch settings, a started network run loop, a
 * curl client that trusts the test certificate and a serial completion queue, then waits for the
 * completion handler. Against a loopback HTTPS server, one call is posted as a form and its reply
 * is parsed into a pair. A missing or plain-HTTP service address ends the call with an error and a
 * log line, and no request is sent.
 */
#include "OVLDLNA/Renderer/OVLDLNAWebMethodCall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "OVLCommon/OVLPair.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceDescription.h"
#include "fakes/LogCapture.h"
#include "fakes/LoopbackHttpServer.h"
#include "fakes/ScratchSettings.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/SerialQueue.h"
#include "fakes/WaitUntil.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using fakes::LoopbackHttpServer;
using Params = std::vector<std::pair<std::string, std::string>>;

// parameters() is a flat list of name, value, name, value; this turns it into pairs. The loop
// stops when no value follows, so a trailing unpaired name is dropped. For example {"version",
// "9999"} gives one pair.
Params parameterPairs(const OVLWebMethodCall& call) {
    const auto flat = call.parameters();
    Params out;
    for (size_t i = 0; i + 1 < flat.size(); i += 2) out.emplace_back(flat[i], flat[i + 1]);
    return out;
}

// As a server reads a form body: "+" is a space.
Params formItems(const std::string& body) {
    // Splits on '&' and turns '+' into a space before percent-decoding, so a literal '+' that was
    // sent encoded survives as '+'. An item with no '=' gets an empty value. For example "a=b+c&d"
    // gives {a, "b c"} and {d, ""}.
    Params items;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string item = body.substr(start, end - start);
        std::replace(item.begin(), item.end(), '+', ' ');
        const size_t eq = item.find('=');
        items.emplace_back(fakes::percentDecode(item.substr(0, eq)),
                           eq == std::string::npos ? "" : fakes::percentDecode(item.substr(eq + 1)));
        // Moving one past the '&' lets a trailing '&' end the loop, because start then reaches the
        // body's size.
        start = end + 1;
    }
    return items;
}

// The values include '&', '?', '=' and '+', so the form encoding of each reserved character is
// exercised. The two services show how a repeated key is sent.
OVLRendererDeviceDescription sampleDevice() {
    OVLRendererDeviceDescription d;
    d.setUuid("uuid:5f9ec1b3-ed59-79bb-4530-745cb1a3b0d1");
    d.setModelName("Bravia & Co");
    d.setModelNumber("KD-55");
    d.setDeviceType("urn:schemas-upnp-org:device:MediaRenderer:1");
    d.setManufacturer("Sony");
    d.setModelURL("http://example.invalid/tv?x=1");
    d.setModelDescription("A TV");
    d.setSupportedFormats({"http-get:*:video/mp4:*", "http-get:*:image/svg+xml:*"});
    d.setServices({"urn:schemas-upnp-org:service:AVTransport:1", "urn:schemas-upnp-org:service:RenderingControl:1"});
    return d;
}

// addDeviceSDK maps the description onto short keys in a fixed order. The formats are joined with
// commas into one "caps" value, while each service gets its own "srvcs" pair, which makes ten
// pairs in all.
TEST(OVLDLNAWebMethodCallBuild, CallsCarryTheirPathsMethodsAndParameters) {
    auto add = OVLDLNAWebMethodCall::addDeviceSDK(sampleDevice());
    EXPECT_EQ(add->methodName(), "DeviceDirectory/addDeviceSDK");
    EXPECT_EQ(add->httpMethod(), "POST");
    EXPECT_EQ(parameterPairs(*add), (Params{{"name", "Bravia & Co"},
                                            {"version", "KD-55"},
                                            {"type", "urn:schemas-upnp-org:device:MediaRenderer:1"},
                                            {"mfc", "Sony"},
                                            {"url", "http://example.invalid/tv?x=1"},
                                            {"desc", "A TV"},
                                            {"caps", "http-get:*:video/mp4:*,http-get:*:image/svg+xml:*"},
                                            {"srvcs", "urn:schemas-upnp-org:service:AVTransport:1"},
                                            {"srvcs", "urn:schemas-upnp-org:service:RenderingControl:1"},
                                            {"udn", "uuid:5f9ec1b3-ed59-79bb-4530-745cb1a3b0d1"}}));

    auto caps = OVLDLNAWebMethodCall::getRendererCapabilities();
    EXPECT_EQ(caps->methodName(), "UserDirectory/getPlistByVersion");
    EXPECT_EQ(caps->httpMethod(), "GET");
    EXPECT_EQ(parameterPairs(*caps), (Params{{"version", "9999"}}));
    // For GET the pairs become a query string after the base URL, a '/' and the method name.
    EXPECT_EQ(caps->requestWithURL("https://h/axis2/services").url,
              "https://h/axis2/services/UserDirectory/getPlistByVersion?version=9999");

    auto test = OVLDLNAWebMethodCall::getTestURL("abc");
    EXPECT_EQ(test->methodName(), "DeveloperDirectory/getTestUrl");
    EXPECT_EQ(parameterPairs(*test).size(), 1u);
    EXPECT_EQ(parameterPairs(*test)[0].second, "abc");

    // sendLog gives a call with an empty method name and no parameters, whatever text it is
    // passed.
    auto log = OVLDLNAWebMethodCall::sendLog("ignored");
    EXPECT_EQ(log->methodName(), "");
    EXPECT_TRUE(log->parameters().empty());
}

class OVLDLNAWebMethodCallTest : public ::testing::Test {
protected:
    void SetUp() override { networkLoop_.start(); }
    void TearDown() override { networkLoop_.stop(); }

    // Wires the call to the fixture's collaborators before perform(). The promise is fulfilled by
    // the completion handler on completionQueue_. The bounded wait makes a call that never
    // completes fail the test instead of hanging it.
    void perform(const std::shared_ptr<OVLDLNAWebMethodCall>& call) {
        call->setSettings(settings_.get());
        call->setNetworkLoop(&networkLoop_);
        call->setHttpClient(client_);
        std::promise<void> done;
        call->setCompletionHandlerBlock([&done](const auto&) { done.set_value(); }, completionQueue_);
        call->perform();
        ASSERT_EQ(done.get_future().wait_for(fakes::kPatience), std::future_status::ready);
    }

    fakes::ScratchSettings settings_;
    // Members are built in declaration order, so the certificate must come before server_ and
    // client_, which are both built from it.
    fakes::TestCertificate certificate_ = fakes::TestCertificate::create();
    LoopbackHttpServer server_{certificate_};
    std::shared_ptr<platform::HttpClient> client_ =
        std::make_shared<platform::CurlHttpClient>(platform::CurlHttpClient::Options{certificate_.certPem});
    platform::AsioRunLoop networkLoop_{"web method test network"};
    std::shared_ptr<platform::SerialQueue> completionQueue_ = std::make_shared<platform::SerialQueue>("completion");
};

TEST_F(OVLDLNAWebMethodCallTest, AddDeviceIsPostedAndItsPairsAreRead) {
    // The canned reply holds one ns:return typed as a pair with <one> and <two>. The call should
    // turn it into a vector holding one OVLPair.
    server_.setHandler([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply r;
        r.body = R"(<?xml version="1.0"?><ns:addDeviceSDKResponse xmlns:ns="http://ws.orvano" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<ns:return xsi:type="orvano.model.Pair"><one>42</one><two>known</two></ns:return></ns:addDeviceSDKResponse>)";
        return r;
    });
    // Points the service address at the loopback server's HTTPS base plus the axis2 path, so the
    // request target starts with /axis2/services.
    settings_->setString(OVLDLNAWebMethodCall::kWebServiceURLKey, server_.baseUrl() + "/axis2/services");
    auto call = OVLDLNAWebMethodCall::addDeviceSDK(sampleDevice());
    perform(call);

    EXPECT_EQ(call->status(), OVLWebMethodCall::kStatusSuccess);
    const std::any object = call->returnedObject();
    // Casting by reference throws if the returned object is not a vector<any>, which fails the
    // test.
    const auto& values = std::any_cast<const std::vector<std::any>&>(object);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(std::any_cast<OVLPair>(values[0]), OVLPair("42", "known"));

    ASSERT_EQ(server_.requests().size(), 1u);
    const auto request = server_.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/axis2/services/DeviceDirectory/addDeviceSDK");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    // The form body decodes back to every value, "&", "?" and "+" included.
    const auto items = formItems(request.body);
    // The same ten pairs as in the build test, in the same order. Index 4 is the url pair and
    // index 6 is caps.
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items[0], std::make_pair(std::string("name"), std::string("Bravia & Co")));
    EXPECT_EQ(items[4], std::make_pair(std::string("url"), std::string("http://example.invalid/tv?x=1")));
    EXPECT_EQ(items[6].second, "http-get:*:video/mp4:*,http-get:*:image/svg+xml:*");
}

TEST_F(OVLDLNAWebMethodCallTest, OffWithoutAnHttpsAddress) {
    const struct {
        const char* name;
        std::optional<std::string> setting;
        const char* logged;
    } cases[] = {
        {"not set", std::nullopt, "no web service address is set"},
        {"plain http", std::string("http://127.0.0.1:9/axis2/services"), "is not HTTPS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets or removes the key itself, so the previous case's address never carries
        // over into the next.
        if (c.setting)
            settings_->setString(OVLDLNAWebMethodCall::kWebServiceURLKey, *c.setting);
        else
            settings_->removeObjectForKey(OVLDLNAWebMethodCall::kWebServiceURLKey);
        // A fresh capture for each case, checked for that case's expected message.
        fakes::LogCapture log;
        auto call = OVLDLNAWebMethodCall::getRendererCapabilities();
        perform(call);
        EXPECT_EQ(call->status(), OVLWebMethodCall::kStatusError);
        EXPECT_FALSE(call->returnedObject().has_value());
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    // Neither case reached the server.
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace orv
