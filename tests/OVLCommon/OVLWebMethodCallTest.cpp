/*
 * Tests OVLWebMethodCall from request building to delivery. Pure tests check how a method name,
 * its parameters and an optional post body become an HTTP request, and how WebMethodResponseParser
 * and OVLPairResponseParser read the return children of a <name>Response element. They also check
 * how OVLElementParser reads dates and booleans. The fixture then runs calls on an AsioRunLoop,
 * either against a loopback HTTPS server through CurlHttpClient or against FakeHttpClient, whose
 * pending requests the test completes or fails by index. It checks statuses, retries,
 * cancellation, the thread each handler runs on, the shared network activity counter and the alert
 * texts passed to the SDK delegate.
 */
#include "OVLCommon/OVLWebMethodCall.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <future>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLCore.h"
#include "OVLCommon/OVLNotifications.h"
#include "platform/ManualRunLoop.h"
#include "OVLCommon/OVLPairResponseParser.h"
#include "OVLCommon/OVLSDKAlertDelegate.h"
#include "OVLCommon/WebMethodResponseParser.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/LogCapture.h"
#include "fakes/LoopbackHttpServer.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/SerialQueue.h"
#include "fakes/WaitUntil.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using fakes::LoopbackHttpServer;
using Values = std::vector<std::any>;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Returns the value of the first header whose name matches exactly, case included, or nullopt when
// none does.
std::optional<std::string> header(const platform::HttpRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers)
        if (key == name) return value;
    return std::nullopt;
}

// Unwraps a parsed object that must hold a vector of std::any, each element holding a std::string.
// Any other content makes std::any_cast throw.
std::vector<std::string> texts(const std::any& object) {
    std::vector<std::string> out;
    for (const auto& v : std::any_cast<const Values&>(object)) out.push_back(std::any_cast<std::string>(v));
    return out;
}

// ---- request building ----

TEST(OVLWebMethodCallRequest, BuildsUrlBodyAndHeadersPerMethod) {
    // One row per HTTP method gives the expected URL, sent body and Content-type, where nullptr
    // means no Content-type header at all.
    struct Case {
        const char* name;
        const char* method;
        std::optional<std::string> body;
        const char* url;
        const char* sentBody;
        const char* contentType;
    };
    // GET puts the escaped parameters in the query, and POST without a body sends them
    // form-encoded as the body. POST with a body keeps the parameters in the query and sends the
    // body as UTF-8 text.
    const Case cases[] = {
        {"GET", "GET", std::nullopt, "https://h/svc/Dir/doIt?a=1&b=x%20y", "", nullptr},
        {"POST form", "POST", std::nullopt, "https://h/svc/Dir/doIt", "a=1&b=x%20y",
         "application/x-www-form-urlencoded"},
        {"POST body", "POST", std::string("<x/>"), "https://h/svc/Dir/doIt?a=1&b=x%20y", "<x/>",
         "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = OVLWebMethodCall::initWithMethodName("Dir/doIt");
        call->setHTTPMethod(c.method);
        call->setPostBody(c.body);
        call->addParameterWithName("a", "1");
        call->addParameterWithName("b", "x y");
        // The base URL has no trailing slash, and the method name is joined to it with one slash.
        auto request = call->requestWithURL("https://h/svc");
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(std::string(request.body.begin(), request.body.end()), c.sentBody);
        // Every request carries a 15-second timeout and a positive limit on the response size.
        EXPECT_EQ(request.timeout, 15s);
        EXPECT_GT(request.maxResponseBytes, 0u);
        if (c.contentType) {
            EXPECT_EQ(header(request, "Content-type"), std::optional<std::string>(c.contentType));
            // Content-length is the decimal size of the body, for example 11 for a=1&b=x%20y.
            EXPECT_EQ(header(request, "Content-length"), std::to_string(request.body.size()));
        } else {
            EXPECT_EQ(header(request, "Content-type"), std::nullopt);
        }
    }
    // No parameters: no query; a trailing slash of the base is not doubled.
    EXPECT_EQ(OVLWebMethodCall::initWithMethodName("m")->requestWithURL("https://h/svc/").url, "https://h/svc/m");
    auto call = OVLWebMethodCall::initWithMethodName("m");
    call->setPostBody("body");
    EXPECT_EQ(call->getPostBody(), "   body");
    // A call that never had a post body set reports nullopt.
    EXPECT_EQ(OVLWebMethodCall::initWithMethodName("m")->getPostBody(), std::nullopt);
}

// Parameter values are escaped so that decoding returns the original. Space, ? & + % # and
// non-ASCII bytes are escaped, while = : * ; / and the unreserved marks stay.
TEST(OVLWebMethodCallRequest, EscapesValuesSoTheyArriveUnchanged) {
    struct Case {
        std::optional<std::string> value;
        const char* sent;
    };
    const Case cases[] = {
        {"plain-._~", "plain-._~"},
        {"a?b&c=d", "a%3Fb%26c=d"},
        {"image/svg+xml", "image/svg%2Bxml"},
        {"100% sure #1", "100%25%20sure%20%231"},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
        {"http-get:*:video/mp4:DLNA.ORG_PN=AVC;x=1", "http-get:*:video/mp4:DLNA.ORG_PN=AVC;x=1"},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        auto call = OVLWebMethodCall::initWithMethodName("m");
        // An absent value is sent as an empty one: v= with nothing after it.
        call->addParameterWithName("v", c.value);
        EXPECT_EQ(call->parameterString(), std::string("v=") + c.sent);
        // Percent-decoding the sent text must give back the value, or an empty string for an
        // absent one.
        EXPECT_EQ(fakes::percentDecode(c.sent), c.value.value_or(""));
    }
}

// ---- answers ----

TEST(WebMethodResponseParserTest, ReadsReturnValuesOfTheResponseElement) {
    // values is nullopt where no parsed object may exist, and its list is compared only when
    // parsing also succeeds.
    struct Case {
        const char* name;
        const char* xml;
        bool parses;
        std::optional<std::vector<std::string>> values;
    };
    // Namespace prefixes on element names are ignored, entities are decoded and empty return
    // elements are skipped. Another root element or malformed XML fails, and an entity declared in
    // a DTD is left as literal text.
    const Case cases[] = {
        {"values in order", "<ns:getPlistByVersionResponse xmlns:ns=\"urn:x\"><ns:return>a</ns:return>"
                            "<ns:return>b &amp; c</ns:return></ns:getPlistByVersionResponse>",
         true, std::vector<std::string>{"a", "b & c"}},
        {"empty returns are left out", "<getPlistByVersionResponse><return/><return>x</return>"
                                       "</getPlistByVersionResponse>",
         true, std::vector<std::string>{"x"}},
        {"no returns", "<getPlistByVersionResponse/>", true, std::vector<std::string>{}},
        {"another root", "<soapenv:Envelope xmlns:soapenv=\"urn:s\"><soapenv:Body/></soapenv:Envelope>", false,
         std::nullopt},
        {"unexpected child", "<getPlistByVersionResponse><return>a</return><oops/></getPlistByVersionResponse>",
         false, std::vector<std::string>{"a"}},
        {"malformed", "<getPlistByVersionResponse><return>a</return>", false, std::nullopt},
        {"no entities from a DTD",
         "<!DOCTYPE r [<!ENTITY e \"expanded\">]><getPlistByVersionResponse><return>&e;</return>"
         "</getPlistByVersionResponse>",
         true, std::vector<std::string>{"&e;"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parser = WebMethodResponseParser::parser();
        parser->setMethodName("UserDirectory/getPlistByVersion");
        // The expected element name is the last path segment of the method name with Response
        // appended, so getPlistByVersion gives getPlistByVersionResponse.
        EXPECT_EQ(parser->responseElementName(), "getPlistByVersionResponse");
        EXPECT_EQ(parser->parseResponseData(bytes(c.xml)), c.parses);
        // The unexpected-child row fails to parse, so its listed values are never compared here.
        if (c.values && c.parses) {
            EXPECT_EQ(texts(parser->parsedResponseObject()), *c.values);
        }
        if (!c.values) {
            EXPECT_FALSE(parser->parsedResponseObject().has_value());
        }
    }
}

TEST(WebMethodResponseParserTest, PairsOfTheirTypeOnly) {
    // Each return typed by xsi:type as orvano.model.Pair becomes an OVLPair, taking its ID from
    // the one child and its name from the two child.
    auto parser = OVLPairResponseParser::parser();
    parser->setMethodName("DeviceDirectory/addDeviceSDK");
    ASSERT_TRUE(parser->parseResponseData(bytes(
        "<addDeviceSDKResponse xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<return xsi:type=\"orvano.model.Pair\"><one>17</one><two>Living room</two></return>"
        "<return xsi:type=\"orvano.model.Pair\"><two>only two</two></return></addDeviceSDKResponse>")));
    const std::any object = parser->parsedResponseObject();
    const auto& values = std::any_cast<const Values&>(object);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(std::any_cast<OVLPair>(values[0]), OVLPair("17", "Living room"));
    EXPECT_EQ(std::any_cast<OVLPair>(values[0]).description(), "Pair (17, Living room)");
    EXPECT_EQ(std::any_cast<OVLPair>(values[1]).name(), "only two");
    // A missing one child leaves the ID empty.
    EXPECT_EQ(std::any_cast<OVLPair>(values[1]).ID(), "");

    auto other = OVLPairResponseParser::parser();
    // A bare method name without a directory part works as well.
    other->setMethodName("addDeviceSDK");
    // A return whose type comes from a plain type attribute instead of xsi:type makes parsing
    // fail.
    EXPECT_FALSE(other->parseResponseData(
        bytes("<addDeviceSDKResponse><return type=\"string\">x</return></addDeviceSDKResponse>")));
}

TEST(OVLElementParserTest, DatesAndBooleans) {
    using namespace std::chrono;
    // ISO 8601 text with a T separator, milliseconds and Z parses to that UTC instant.
    EXPECT_EQ(OVLElementParser::dateFromString("2021-03-04T05:06:07.089Z"),
              sys_days(year(2021) / 3 / 4) + hours(5) + minutes(6) + seconds(7) + milliseconds(89));
    // A space instead of T gives nullopt, and so does an empty string.
    EXPECT_EQ(OVLElementParser::dateFromString("2021-03-04 05:06:07"), std::nullopt);
    EXPECT_EQ(OVLElementParser::dateFromString(""), std::nullopt);
    EXPECT_TRUE(OVLElementParser::boolFromString("true"));
    // Only the exact lowercase true counts as true.
    EXPECT_FALSE(OVLElementParser::boolFromString("TRUE"));
    // The short style of the user's locale, read as UTC.
    UErrorCode status = U_ZERO_ERROR;
    // Sets the ICU default locale for the whole process, making the short style month/day/year.
    // Later tests in the same run see this locale too.
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    // 3/4/21 is read as 4 March 2021 at midnight UTC.
    EXPECT_EQ(OVLElementParser::dateFromShortString("3/4/21"), sys_days(year(2021) / 3 / 4));
    EXPECT_FALSE(OVLElementParser::dateFromShortString("not a date").has_value());
}

// ---- calls over the network ----

class OVLWebMethodCallTest : public ::testing::Test {
protected:
    // The network loop must be running before any call is performed, and it is stopped after each
    // test.
    void SetUp() override { networkLoop_.start(); }
    void TearDown() override { networkLoop_.stop(); }

    // Performs and waits for the completion handler.
    std::shared_ptr<OVLWebMethodCall> run(const std::shared_ptr<OVLWebMethodCall>& call, const std::string& base) {
        // Every call needs its loop, HTTP client and activity counter before it is performed.
        call->setNetworkLoop(&networkLoop_);
        call->setHttpClient(client_);
        call->setNetworkActivity(activity_);
        // The promise carries whether the completion handler ran on completionQueue_.
        std::promise<bool> done;
        call->setCompletionHandlerBlock(
            [this, &done](const std::shared_ptr<OVLWebMethodCall>&) { done.set_value(completionQueue_->isCurrent()); },
            completionQueue_);
        call->performOnURL(base);
        auto future = done.get_future();
        // Waits at most fakes::kPatience for the handler to run.
        EXPECT_EQ(future.wait_for(fakes::kPatience), std::future_status::ready);
        if (future.valid()) {
            EXPECT_TRUE(future.get()) << "delivered on the completion queue";
        }
        return call;
    }

    // Declared first because server_ and client_ are built from it, and members are initialised in
    // declaration order.
    fakes::TestCertificate certificate_ = fakes::TestCertificate::create();
    LoopbackHttpServer server_{certificate_};
    // The client is given the PEM of the test certificate so that it accepts the HTTPS certificate
    // of the loopback server.
    std::shared_ptr<platform::HttpClient> client_ =
        std::make_shared<platform::CurlHttpClient>(platform::CurlHttpClient::Options{certificate_.certPem});
    // Never run: what the counter broadcasts is not what these tests look at.
    platform::ManualRunLoop mainLoop_;
    platform::NotificationCenter center_;
    // OVLCore holds the network activity counter these tests read, and its notifications go to
    // mainLoop_.
    std::shared_ptr<OVLCore> activity_ =
        std::make_shared<OVLCore>(std::make_shared<OVLNotifications>(mainLoop_, center_));
    platform::AsioRunLoop networkLoop_{"web method test network"};
    std::shared_ptr<platform::SerialQueue> completionQueue_ = std::make_shared<platform::SerialQueue>("completion");
};

TEST_F(OVLWebMethodCallTest, AnswerStatusesOverHttps) {
    // Each row sets how the loopback server answers. An empty body, a 500 error page and truncated
    // XML all end in kStatusBadResponse.
    struct Case {
        const char* name;
        int status;
        std::string body;
        int32_t expected;
    };
    const Case cases[] = {
        {"values", 200, "<doItResponse><return>v</return></doItResponse>", OVLWebMethodCall::kStatusSuccess},
        {"empty answer", 200, "", OVLWebMethodCall::kStatusBadResponse},
        {"server error page", 500, "<html><body>oops</body></html>", OVLWebMethodCall::kStatusBadResponse},
        {"cut short", 200, "<doItResponse><return>v</return>", OVLWebMethodCall::kStatusBadResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler captures the row by reference, which stays valid because run waits for the
        // call before the loop moves on.
        server_.setHandler([&c](const LoopbackHttpServer::Request&) {
            LoopbackHttpServer::Reply r;
            r.status = c.status;
            r.body = c.body;
            return r;
        });
        auto call = OVLWebMethodCall::callForMethodName("Dir/doIt", OVLWebMethodCall::parserClass<WebMethodResponseParser>());
        call->addParameterWithName("k", "v");
        run(call, server_.baseUrl() + "/axis2/services");
        EXPECT_EQ(call->status(), c.expected);
        // A returned object exists exactly when the call succeeded.
        EXPECT_EQ(call->returnedObject().has_value(), c.expected == OVLWebMethodCall::kStatusSuccess);
        // The counter is back to zero after every call, whatever its outcome.
        EXPECT_EQ(activity_->networkActivityCounter(), 0);
    }
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    // A call without a post body goes out as GET, with its parameters appended to the base path.
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/axis2/services/Dir/doIt?k=v");
}

// A call whose class has a service address, as the maker's calls do.
class ServiceCall : public OVLWebMethodCall {
public:
    // The parser class is set in the constructor, so perform can run with no URL argument.
    explicit ServiceCall(std::optional<std::string> base) : OVLWebMethodCall("Dir/doIt"), base_(std::move(base)) {
        setResponseParserClass(parserClass<WebMethodResponseParser>());
    }
    // Supplies the base URL that perform and performWithBackgroundParsing use, and nullopt leaves
    // the call without an address.
    std::optional<std::string> webServiceURL() const override { return base_; }

private:
    std::optional<std::string> base_;
};

// With background parsing, the parsed result still reaches the target callback on the queue given
// to setTarget, together with the user info.
TEST_F(OVLWebMethodCallTest, BackgroundParsingDeliversToTheTargetOnItsThread) {
    server_.setHandler([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply r;
        r.body = "<doItResponse><return>1</return><return>2</return></doItResponse>";
        return r;
    });
    auto call = std::make_shared<ServiceCall>(server_.baseUrl() + "/services");
    call->setNetworkLoop(&networkLoop_);
    call->setHttpClient(client_);
    call->setNetworkActivity(activity_);
    platform::SerialQueue targetQueue("target");
    auto target = std::make_shared<int>(0);
    std::promise<bool> delivered;
    // The target is held as a shared_ptr, and the callback reports whether it runs on targetQueue.
    call->setTarget(
        target, [&](const std::shared_ptr<OVLWebMethodCall>&) { delivered.set_value(targetQueue.isCurrent()); },
        platform::Value("info"), &targetQueue);
    call->performWithBackgroundParsing();
    auto future = delivered.get_future();
    ASSERT_EQ(future.wait_for(fakes::kPatience), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_TRUE(call->parseInBackground());
    EXPECT_EQ(call->status(), OVLWebMethodCall::kStatusSuccess);
    EXPECT_EQ(texts(call->returnedObject()), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(call->userInfo(), platform::Value("info"));
    ASSERT_EQ(server_.requests().size(), 1u);
    // No parameters were added, so the target carries no query.
    EXPECT_EQ(server_.requests()[0].target, "/services/Dir/doIt");
}

// A call whose webServiceURL is nullopt sends nothing and ends with kStatusError. It still runs
// its completion handler and logs the reason once.
TEST_F(OVLWebMethodCallTest, WithoutAnAddressTheCallEndsUnsent) {
    fakes::LogCapture log;
    auto call = std::make_shared<ServiceCall>(std::nullopt);
    call->setNetworkLoop(&networkLoop_);
    call->setHttpClient(client_);
    call->setNetworkActivity(activity_);
    std::promise<void> done;
    call->setCompletionHandlerBlock([&done](const auto&) { done.set_value(); }, completionQueue_);
    call->perform();
    ASSERT_EQ(done.get_future().wait_for(fakes::kPatience), std::future_status::ready);
    EXPECT_EQ(call->status(), OVLWebMethodCall::kStatusError);
    EXPECT_EQ(log.count("WebMethodCall(Dir/doIt): no web service address is set"), 1u);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(OVLWebMethodCallTest, RetriesUntilTheCountAndThenFinishes) {
    std::atomic<int> served{0};
    server_.setHandler([&served](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply r;
        // The first reply is unparsable and every later one is valid, so a retry count of one is
        // enough.
        r.body = served++ == 0 ? "<garbage" : "<doItResponse><return>ok</return></doItResponse>";
        return r;
    });
    fakes::LogCapture log;
    auto call = OVLWebMethodCall::callForMethodName("doIt", OVLWebMethodCall::parserClass<WebMethodResponseParser>());
    call->setRetryCount(1);
    run(call, server_.baseUrl());
    EXPECT_EQ(call->status(), OVLWebMethodCall::kStatusSuccess);
    EXPECT_EQ(texts(call->returnedObject()), std::vector<std::string>{"ok"});
    // tryNumber counts from zero, so one retry gives 1, matching the two requests served and the
    // single retry logged.
    EXPECT_EQ(call->tryNumber(), 1);
    EXPECT_TRUE(call->isRetry());
    EXPECT_EQ(served.load(), 2);
    EXPECT_EQ(log.count("WebMethodCall: retrying"), 1u);
    EXPECT_EQ(activity_->networkActivityCounter(), 0);
}

TEST_F(OVLWebMethodCallTest, TransportFailuresMapToStatuses) {
    using Failure = platform::HttpResponse::Failure;
    // Each transport failure maps to a fixed status: TimedOut to 1, ConnectionLost to 2 and Other
    // to 4.
    const struct {
        Failure failure;
        int32_t status;
    } cases[] = {{Failure::TimedOut, 1}, {Failure::ConnectionLost, 2}, {Failure::Other, 4}};
    // One fake client serves all rows, so request indexes keep growing and index tracks the
    // request to fail next.
    auto fake = std::make_shared<fakes::FakeHttpClient>();
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fakes::LogCapture log;
        auto call = OVLWebMethodCall::callForMethodName("doIt", OVLWebMethodCall::parserClass<WebMethodResponseParser>());
        call->setNetworkLoop(&networkLoop_);
        call->setHttpClient(fake);
        call->setNetworkActivity(activity_);
        std::promise<void> done;
        call->setCompletionHandlerBlock([&done](const auto&) { done.set_value(); }, completionQueue_);
        call->performOnURL("https://127.0.0.1:9/");
        // Waits until the request of this call reaches the fake before failing it.
        fakes::waitUntil([&] { return fake->requestCount() > index; });
        ASSERT_GT(fake->requestCount(), index);
        // Another activity runs meanwhile: the call's end must not end it too.
        activity_->didStartNetworkActivity();
        fake->fail(index++, "boom", c.failure);
        ASSERT_EQ(done.get_future().wait_for(fakes::kPatience), std::future_status::ready);
        EXPECT_EQ(call->status(), c.status);
        EXPECT_FALSE(call->returnedObject().has_value());
        EXPECT_TRUE(log.contains("WebMethodCall(doIt) failed with error: boom"));
        // The end of the call undoes only its own increment, leaving the other activity's count of
        // 1, which is then stopped to bring the counter back to 0.
        EXPECT_EQ(activity_->networkActivityCounter(), 1);
        activity_->didStopNetworkActivity();
    }
}

// Cancelling drops the network activity of the call at once. A response arriving afterwards
// reaches neither the target nor the returned object.
TEST_F(OVLWebMethodCallTest, CancelledCallDeliversNothing) {
    auto fake = std::make_shared<fakes::FakeHttpClient>();
    auto call = OVLWebMethodCall::callForMethodName("doIt", OVLWebMethodCall::parserClass<WebMethodResponseParser>());
    call->setNetworkLoop(&networkLoop_);
    call->setHttpClient(fake);
    call->setNetworkActivity(activity_);
    auto target = std::make_shared<int>(0);
    std::atomic<int> deliveries{0};
    // Target delivery goes to completionQueue_ through a raw pointer, and the fixture keeps that
    // queue alive for the whole test.
    call->setTarget(target, [&](const auto&) { ++deliveries; }, completionQueue_.get());
    call->performOnURL("https://127.0.0.1:9/");
    fakes::waitUntil([&] { return fake->requestCount() > 0; });
    ASSERT_EQ(fake->requestCount(), 1u);
    EXPECT_EQ(activity_->networkActivityCounter(), 1);
    call->cancel();
    EXPECT_EQ(activity_->networkActivityCounter(), 0);
    fake->respond(0, 200, "<doItResponse><return>late</return></doItResponse>");
    // Posting an empty task and waiting flushes the network loop and then the completion queue, so
    // any delivery the late response queued has run before counting.
    networkLoop_.postAndWait([] {});
    completionQueue_->postAndWait([] {});
    EXPECT_EQ(deliveries.load(), 0);
    EXPECT_FALSE(call->returnedObject().has_value());
}

// Records every alert shown to it and, through handlesItself, tells the call whether the
// application shows alerts of a type on its own.
class RecordingAlertDelegate : public OVLSDKAlertDelegate {
public:
    // Returning true here makes the call skip alertFromSDK.
    std::optional<bool> showSDKAlertForType(int) override { return handlesItself; }
    bool alertFromSDK(const std::string& title, const std::string& message, int type) override {
        alerts.push_back({title, message, type});
        return true;
    }
    struct Alert {
        std::string title, message;
        int type;
    };
    std::optional<bool> handlesItself;
    std::vector<Alert> alerts;
};

// Registers the delegate for the whole process and fails calls with chosen transport errors. Then
// checks the title, message and type that doAlertUser passes on.
TEST_F(OVLWebMethodCallTest, AlertTextsByStatus) {
    auto delegate = std::make_shared<RecordingAlertDelegate>();
    OVLCommon::setSDKDelegate(delegate);
    auto fake = std::make_shared<fakes::FakeHttpClient>();
    // A timeout uses the same retry text for title and message, while other failures say the
    // server cannot be reached.
    const struct {
        platform::HttpResponse::Failure failure;
        const char* title;
        const char* message;
    } cases[] = {
        {platform::HttpResponse::Failure::TimedOut, "Click Retry to try again.", "Click Retry to try again."},
        {platform::HttpResponse::Failure::Other, "The Orvanelle server cannot be reached at this moment.",
         "Please try again later."},
    };
    size_t index = 0;
    for (const auto& c : cases) {
        auto call = OVLWebMethodCall::callForMethodName("doIt", OVLWebMethodCall::parserClass<WebMethodResponseParser>());
        call->setNetworkLoop(&networkLoop_);
        call->setHttpClient(fake);
        call->setNetworkActivity(activity_);
        std::promise<void> done;
        call->setCompletionHandlerBlock([&done](const auto&) { done.set_value(); }, completionQueue_);
        call->performOnURL("https://127.0.0.1:9/");
        fakes::waitUntil([&] { return fake->requestCount() > index; });
        fake->fail(index++, "x", c.failure);
        ASSERT_EQ(done.get_future().wait_for(fakes::kPatience), std::future_status::ready);
        // Alerts are cleared first so that only this doAlertUser is counted.
        delegate->alerts.clear();
        call->doAlertUser();
        ASSERT_EQ(delegate->alerts.size(), 1u);
        EXPECT_EQ(delegate->alerts[0].title, c.title);
        EXPECT_EQ(delegate->alerts[0].message, c.message);
        EXPECT_EQ(delegate->alerts[0].type, 0);
        delegate->handlesItself = true;
        call->doAlertUser();
        EXPECT_EQ(delegate->alerts.size(), 1u) << "the application shows its own";
        delegate->handlesItself.reset();
    }
    // A body that is not XML gives a bad-response status, which has its own title.
    server_.setHandler([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply r;
        r.body = "not xml";
        return r;
    });
    auto bad = OVLWebMethodCall::callForMethodName("doIt", OVLWebMethodCall::parserClass<WebMethodResponseParser>());
    run(bad, server_.baseUrl());
    delegate->alerts.clear();
    bad->doAlertUser();
    ASSERT_EQ(delegate->alerts.size(), 1u);
    EXPECT_EQ(delegate->alerts[0].title, "The Orvanelle server gave a bad response.");
    EXPECT_EQ(delegate->alerts[0].message, "Please try again later.");
    // Clears the global delegate so that later tests do not report to this one.
    OVLCommon::setSDKDelegate({});
}

}  // namespace
}  // namespace orv
