/*
 * Exercises CurlHttpClient against loopback HTTP and HTTPS servers whose handlers script each
 * reply and record each request they see. Tests drive the asynchronous send through sendAndWait,
 * which blocks on a promise that the completion fills. The cases cover what reaches the server,
 * HTTP errors versus transport failures, size and time limits, certificate trust, redirect rules,
 * the onlyAddress limit against fixed name answers and pooled connections, concurrency, and what
 * happens to requests in flight when the client is destroyed.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <thread>

#include "fakes/LoopbackHttpServer.h"
#include "platform/CurlHttpClient.h"
#include "fakes/WaitUntil.h"

namespace orv::platform {
namespace {

using fakes::LoopbackHttpServer;
using namespace std::chrono_literals;

// Pairs a response with the id of the thread its completion ran on, so a test can tell that it was
// not the caller's thread.
struct Outcome {
    HttpResponse response;
    std::thread::id thread;
};

// The caller waits at most fakes::kPatience; on timeout this records a failure and returns an
// empty Outcome, so later expectations fail instead of hanging.
Outcome sendAndWait(HttpClient& client, HttpRequest request) {
    std::promise<Outcome> done;
    auto future = done.get_future();
    client.send(std::move(request), [&done](HttpResponse response) {
        done.set_value({std::move(response), std::this_thread::get_id()});
    });
    if (future.wait_for(fakes::kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return {};
    }
    return future.get();
}

// Only the URL is set; the method, limits and flags keep HttpRequest's defaults, which the GET
// cases rely on.
HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

LoopbackHttpServer::Reply reply(int status, std::string body = {},
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
    LoopbackHttpServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// The server holds the request open and never answers, which provokes timeouts and leaves requests
// in flight.
LoopbackHttpServer::Reply silence() {
    LoopbackHttpServer::Reply r;
    r.neverAnswer = true;
    return r;
}

// A port on which nothing listens: bound, then released.
uint16_t closedPort() {
    // Port 0 makes the system pick a free loopback port; the acceptor closes when this function
    // returns, so a connection to that port is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

TEST(CurlHttpClient, GetDeliversHeadersAndBodyOnItsOwnThread) {
    LoopbackHttpServer server;
    server.setHandler([](const LoopbackHttpServer::Request&) {
        return reply(200, "hello", {{"X-Answer", "42"}, {"Content-Type", "text/plain"}});
    });
    CurlHttpClient client;
    HttpRequest request;
    request.url = server.baseUrl() + "/path/file.txt?a=1";
    // The empty X-Empty value checks that a header with no value is still sent rather than
    // dropped.
    request.headers = {{"User-Agent", "OrvTest"}, {"X-Empty", ""}};

    Outcome outcome = sendAndWait(client, request);

    EXPECT_TRUE(outcome.response.isSuccess()) << outcome.response.error;
    EXPECT_EQ(outcome.response.status, 200);
    EXPECT_EQ(outcome.response.bodyText(), "hello");
    // The lookup is spelled in lower case while the server sent X-Answer, so response header names
    // match regardless of case.
    EXPECT_EQ(outcome.response.header("x-answer"), "42");
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    ASSERT_EQ(server.requests().size(), 1u);
    const auto seen = server.requests()[0];
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/path/file.txt?a=1");
    EXPECT_EQ(seen.header("User-Agent"), "OrvTest");
    EXPECT_EQ(seen.header("X-Empty"), "");
    EXPECT_FALSE(seen.header("Expect"));
}

TEST(CurlHttpClient, SendsBodiesOfEveryMethodUnchanged) {
    LoopbackHttpServer server;
    CurlHttpClient client;
    // The explicit length keeps the zero byte inside the literal, where a C-string constructor
    // would stop.
    const std::string binary("\x1f\x8b\x00\x01\xff payload", 14);
    struct Case {
        const char* method;
        std::string body;
    };
    // The empty POST and DELETE bodies check that nothing is invented when there is no body; the
    // PUT checks that a text body is sent as given.
    const Case cases[] = {{"POST", binary}, {"PUT", "put-body"}, {"POST", ""}, {"DELETE", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        HttpRequest request;
        request.method = c.method;
        request.url = server.baseUrl() + "/upload";
        request.body.assign(c.body.begin(), c.body.end());
        EXPECT_TRUE(sendAndWait(client, request).response.isSuccess());
        const auto seen = server.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.body);
        // Large bodies must not wait for a 100-continue, and no form type is made up.
        EXPECT_FALSE(seen.header("Expect"));
        EXPECT_FALSE(seen.header("Content-Type"));
    }
}

TEST(CurlHttpClient, AnHttpErrorStatusIsAnAnswerButNotSuccess) {
    LoopbackHttpServer server;
    server.setHandler([](const auto&) { return reply(500, "broken"); });
    CurlHttpClient client;
    HttpResponse response = sendAndWait(client, get(server.baseUrl() + "/")).response;
    // A 500 still counts as a transport success because an answer arrived; only isSuccess rejects
    // it.
    EXPECT_TRUE(response.transportOk());
    EXPECT_FALSE(response.isSuccess());
    EXPECT_EQ(response.status, 500);
}

TEST(CurlHttpClient, TransportFailuresReportAnErrorAndNoBody) {
    LoopbackHttpServer server;
    server.setHandler([](const LoopbackHttpServer::Request& r) {
        if (r.path() == "/silent") return silence();
        return reply(200, std::string(1000, 'x'));
    });
    CurlHttpClient client;

    // Each request fails for a different reason: nothing listens on the port, the 1000-byte body
    // exceeds the 100-byte limit, the server stays silent past 300 ms, or the scheme is not HTTP.
    HttpRequest refused = get("http://127.0.0.1:" + std::to_string(closedPort()) + "/");
    HttpRequest tooLarge = get(server.baseUrl() + "/big");
    tooLarge.maxResponseBytes = 100;
    HttpRequest silent = get(server.baseUrl() + "/silent");
    silent.timeout = 300ms;
    HttpRequest notHttp = get("file:///etc/passwd");

    using Failure = HttpResponse::Failure;
    const struct {
        const char* name;
        HttpRequest request;
        Failure failure;
    } cases[] = {{"refused", refused, Failure::Other},
                 {"too large", tooLarge, Failure::Other},
                 {"silent", silent, Failure::TimedOut},
                 {"not http", notHttp, Failure::Other}};
    // Only the silent server is reported as TimedOut; the other three failures share
    // Failure::Other.
    for (const auto& [name, request, failure] : cases) {
        SCOPED_TRACE(name);
        auto started = std::chrono::steady_clock::now();
        HttpResponse response = sendAndWait(client, request).response;
        EXPECT_FALSE(response.transportOk());
        EXPECT_EQ(response.failure, failure);
        EXPECT_FALSE(response.isSuccess());
        EXPECT_TRUE(response.body.empty());
        // The ten-second bound makes each failure come from its own cause rather than from a
        // longer default timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

TEST(CurlHttpClient, ResponseExactlyAtTheLimitIsAccepted) {
    LoopbackHttpServer server;
    server.setHandler([](const auto&) { return reply(200, std::string(100, 'x')); });
    CurlHttpClient client;
    HttpRequest request = get(server.baseUrl() + "/");
    // A 100-byte body under a 100-byte limit succeeds, so the limit admits bodies equal to it; the
    // earlier case shows that 1000 bytes fail.
    request.maxResponseBytes = 100;
    HttpResponse response = sendAndWait(client, request).response;
    EXPECT_TRUE(response.isSuccess()) << response.error;
    EXPECT_EQ(response.body.size(), 100u);
}

TEST(CurlHttpClient, HttpsTrustsOnlyTheGivenCertificates) {
    auto cert = fakes::TestCertificate::create();
    LoopbackHttpServer server(cert);

    // Options holds the PEM certificates the client trusts; this client trusts only the server's
    // own certificate.
    CurlHttpClient trusting(CurlHttpClient::Options{cert.certPem});
    HttpResponse ok = sendAndWait(trusting, get(server.baseUrl() + "/secure")).response;
    EXPECT_TRUE(ok.isSuccess()) << ok.error;

    auto other = fakes::TestCertificate::create();
    CurlHttpClient stranger(CurlHttpClient::Options{other.certPem});
    HttpResponse refused = sendAndWait(stranger, get(server.baseUrl() + "/secure")).response;
    EXPECT_FALSE(refused.transportOk());
    // The stranger's handshake fails, so the server records only the first client's request.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CurlHttpClient, RedirectsAreFollowedButNeverFromHttpsToHttp) {
    auto cert = fakes::TestCertificate::create();
    LoopbackHttpServer plain;
    LoopbackHttpServer secure(cert);
    const std::string plainTarget = plain.baseUrl() + "/landing";
    plain.setHandler([&](const LoopbackHttpServer::Request& r) {
        // The relative Location is resolved against the plain server, so the final URL is
        // plainTarget.
        if (r.path() == "/moved") return reply(302, "", {{"Location", "/landing"}});
        return reply(200, "landed");
    });
    secure.setHandler([&](const auto&) { return reply(302, "", {{"Location", plainTarget}}); });
    CurlHttpClient client(CurlHttpClient::Options{cert.certPem});

    HttpResponse followed = sendAndWait(client, get(plain.baseUrl() + "/moved")).response;
    EXPECT_TRUE(followed.isSuccess()) << followed.error;
    EXPECT_EQ(followed.bodyText(), "landed");
    EXPECT_EQ(followed.effectiveUrl, plainTarget);

    HttpRequest once = get(plain.baseUrl() + "/moved");
    once.followRedirects = false;
    HttpResponse notFollowed = sendAndWait(client, once).response;
    EXPECT_EQ(notFollowed.status, 302);
    EXPECT_EQ(notFollowed.header("Location"), "/landing");

    const size_t plainBefore = plain.requests().size();
    // The secure server redirects to plain HTTP; the client refuses, and the plain server's
    // request count does not change.
    HttpResponse downgrade = sendAndWait(client, get(secure.baseUrl() + "/feed")).response;
    EXPECT_FALSE(downgrade.isSuccess());
    EXPECT_EQ(plain.requests().size(), plainBefore);
}

// A request limited to one address reaches that address only: not through a name, not
// through a host that merely starts with it, not through a redirect, and not when name
// resolution (here the client's fixed answers) sends the connection elsewhere.
TEST(CurlHttpClient, ARequestLimitedToAnAddressReachesNoOther) {
    LoopbackHttpServer ours({}, "127.0.0.2");
    ours.setHandler([](const auto&) { return reply(200, "ours"); });
    LoopbackHttpServer device;  // 127.0.0.1
    device.setHandler([&](const LoopbackHttpServer::Request& r) {
        if (r.path() == "/away") return reply(302, "", {{"Location", ours.baseUrl() + "/"}});
        return reply(200, "device");
    });
    const std::string to = std::to_string(ours.port());
    const std::string diverted = std::to_string(closedPort());
    CurlHttpClient::Options options;
    // Each entry takes the form host:port:connect-host:connect-port, as in curl's connect-to
    // option. All three send a host to our server: a name, a name that begins with the device's
    // address, and the device's address on an unused port.
    options.connectTo = {"device.test:" + to + ":127.0.0.2:" + to, "127.0.0.1.evil:" + to + ":127.0.0.2:" + to,
                         "127.0.0.1:" + diverted + ":127.0.0.2:" + to};
    CurlHttpClient client(options);

    struct Case {
        std::string what;
        std::string url;
        bool reaches;  // the device answers
    };
    const Case cases[] = {
        {"the address itself", device.baseUrl() + "/d.xml", true},
        {"a name", "http://device.test:" + to + "/d.xml", false},
        {"a name that starts with the address", "http://127.0.0.1.evil:" + to + "/d.xml", false},
        {"another address", ours.baseUrl() + "/d.xml", false},
        {"user info naming the address", "http://127.0.0.1@127.0.0.2:" + to + "/d.xml", false},
        {"the address, resolved elsewhere", "http://127.0.0.1:" + diverted + "/d.xml", false},
        {"a redirect elsewhere", device.baseUrl() + "/away", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest request = get(c.url);
        request.onlyAddress = "127.0.0.1";
        const HttpResponse response = sendAndWait(client, request).response;
        if (c.reaches) {
            EXPECT_TRUE(response.isSuccess()) << response.error;
            EXPECT_EQ(response.bodyText(), "device");
        } else {
            EXPECT_FALSE(response.transportOk());
            EXPECT_EQ(response.bodyText(), "");
        }
    }
    EXPECT_TRUE(ours.requests().empty());

    // Without the limit, the fixed answers do lead there: the cases above were refused, not lost.
    EXPECT_EQ(sendAndWait(client, get("http://device.test:" + to + "/")).response.bodyText(), "ours");
}

// The same with an idle connection to another local service already in the client's pool,
// left there by a request without the limit: a limited request never sends on it, neither
// for its own URL nor after a redirect, while a redirect that stays on the address is followed.
TEST(CurlHttpClient, ARequestLimitedToAnAddressNeverUsesAPooledConnectionElsewhere) {
    LoopbackHttpServer other({}, "127.0.0.2");
    other.setHandler([](const auto&) { return reply(200, "other"); });
    LoopbackHttpServer device;  // 127.0.0.1
    const std::string devicePort = std::to_string(device.port());
    const std::string named = "http://device.test:" + devicePort;
    // The paths script the redirects: /away goes to the other service, /stay and /stay-absolute
    // stay on the device, and /named goes to device.test, which the fixed answers lead back to the
    // device.
    device.setHandler([&](const LoopbackHttpServer::Request& r) {
        if (r.path() == "/away") return reply(302, "", {{"Location", other.baseUrl() + "/taken"}});
        if (r.path() == "/stay") return reply(307, "", {{"Location", "/landing"}});
        if (r.path() == "/stay-absolute") return reply(301, "", {{"Location", device.baseUrl() + "/landing"}});
        if (r.path() == "/named") return reply(302, "", {{"Location", named + "/landing"}});
        return reply(200, "device");
    });
    // The client's fixed answers send this address and port to the other service, and the
    // name to the device itself.
    const std::string diverted = "http://127.0.0.1:" + std::to_string(closedPort());
    CurlHttpClient::Options options;
    options.connectTo = {diverted.substr(7) + ":127.0.0.2:" + std::to_string(other.port()),
                         "device.test:" + devicePort + ":127.0.0.1:" + devicePort};
    CurlHttpClient client(options);

    struct Case {
        std::string what;
        std::string warm;  // the unlimited request that leaves the idle connection
        std::string url;
        const char* body;  // the device's answer, or null: refused
    };
    // Each case first warms the pool with its own unlimited request. The second case warms through
    // the diverted address itself, so an idle connection exists for the very host and port the
    // limited request names.
    const Case cases[] = {
        {"a redirect to another address", other.baseUrl() + "/warm", device.baseUrl() + "/away", nullptr},
        {"the address, resolved to a pooled connection elsewhere", diverted + "/warm", diverted + "/d.xml", nullptr},
        {"a redirect to a name, even one leading to the address", other.baseUrl() + "/warm", device.baseUrl() + "/named",
         nullptr},
        {"a relative redirect on the address", other.baseUrl() + "/warm", device.baseUrl() + "/stay", "device"},
        {"an absolute redirect on the address", other.baseUrl() + "/warm", device.baseUrl() + "/stay-absolute", "device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpResponse warm = sendAndWait(client, get(c.warm)).response;
        ASSERT_EQ(warm.bodyText(), "other") << warm.error;
        // The count is taken after the warm request, so only a request sent by the limited one
        // could raise it.
        const size_t otherBefore = other.requests().size();

        HttpRequest request = get(c.url);
        request.onlyAddress = "127.0.0.1";
        const HttpResponse response = sendAndWait(client, request).response;
        if (c.body) {
            EXPECT_TRUE(response.isSuccess()) << response.error;
            EXPECT_EQ(response.bodyText(), c.body);
        } else {
            EXPECT_FALSE(response.transportOk());
            EXPECT_EQ(response.bodyText(), "");
        }
        EXPECT_EQ(other.requests().size(), otherBefore) << "the limited request reached the other service";
    }

    // The refusals leave the client whole: the pool still serves requests without the limit.
    EXPECT_EQ(sendAndWait(client, get(device.baseUrl() + "/away")).response.bodyText(), "other");
}

TEST(CurlHttpClient, ManyConcurrentRequestsAllComplete) {
    LoopbackHttpServer server;
    server.setHandler([](const LoopbackHttpServer::Request& r) { return reply(200, r.target); });
    CurlHttpClient client;
    constexpr int kCount = 20;
    // All promises exist before any send, so each completion's reference into done stays valid;
    // the server echoes the target, so each answer must match its own index.
    std::vector<std::promise<std::string>> done(kCount);
    for (int i = 0; i < kCount; ++i) {
        client.send(get(server.baseUrl() + "/n" + std::to_string(i)),
                    [&done, i](HttpResponse r) { done[i].set_value(r.bodyText()); });
    }
    for (int i = 0; i < kCount; ++i) {
        auto f = done[i].get_future();
        ASSERT_EQ(f.wait_for(fakes::kPatience), std::future_status::ready);
        EXPECT_EQ(f.get(), "/n" + std::to_string(i));
    }
}

TEST(CurlHttpClient, DestroyingTheClientCompletesRequestsInFlight) {
    LoopbackHttpServer server;
    server.setHandler([](const auto&) { return silence(); });
    std::promise<HttpResponse> done;
    auto future = done.get_future();
    {
        CurlHttpClient client;
        client.send(get(server.baseUrl() + "/hang"),
                    [&done](HttpResponse r) { done.set_value(std::move(r)); });
        // This waits until the server holds the request, so the client is destroyed with the
        // request in flight rather than still unsent.
        ASSERT_TRUE(server.waitForRequests(1));
    }
    // The future is ready with no wait, so the client's destructor ran the completion, with a
    // transport failure, before it returned.
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(future.get().transportOk());
}

}  // namespace
}  // namespace orv::platform
