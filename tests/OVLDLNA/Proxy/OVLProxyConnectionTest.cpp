#include "OVLDLNA/Proxy/OVLProxyConnection.h"

#include <gtest/gtest.h>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLNotifications.h"
#include "fakes/FakeNetworkFacts.h"
#include "fakes/LogCapture.h"
#include "fakes/NetworkNamespace.h"
#include "fakes/PeerAvailability.h"
#include "fakes/RelayRig.h"
#include "fakes/WaitUntil.h"
#include "OVLDLNA/Server/OVLRemoteAddressPolicy.h"

namespace orv {
namespace {

using fakes::RelayRig;
using fakes::RawClient;
using fakes::TestMediaOrigin;

// Built on first use: every test of this executable pays for what runs at its start.
const std::string& originBody() {
    static const std::string body = fakes::patternedBody(3u << 20);
    return body;
}

// Whatever the origin does with ranges, chunks and redirects, the receiver gets the
// source's bytes and the headers a DLNA receiver expects.
TEST(OVLProxyConnectionRelay, ForwardsTheSourceByteForByteForEveryOriginKind) {
    struct Case {
        const char* name;
        TestMediaOrigin::Resource resource;
        bool lengthKnown;
    };
    const Case cases[] = {
        {"honours range", {.body = originBody()}, true},
        {"ignores range", {.body = originBody(), .honoursRange = false}, true},
        {"chunked", {.body = originBody(), .chunked = true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRig rig;
        rig.start();
        rig.origin.serve("/media/movie.mp4", c.resource);
        // Three redirects of different kinds in front of the media.
        rig.origin.serve("/r1", {.redirectStatus = 301, .location = "/r2"});
        rig.origin.serve("/r2", {.redirectStatus = 302, .location = rig.origin.url("/r3")});
        rig.origin.serve("/r3", {.redirectStatus = 307, .location = "/media/movie.mp4"});
        for (const char* start : {"/media/movie.mp4", "/r1"}) {
            SCOPED_TRACE(start);
            auto context = rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url(start), "movie.mp4"));
            auto reply = rig.get(rig.pathOf(context));
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(reply.body == originBody()) << "got " << reply.body.size() << " bytes";
            EXPECT_EQ(reply.header("Content-type"), "video/mp4");
            EXPECT_EQ(reply.header("transferMode.dlna.org"), "Streaming");
            EXPECT_TRUE(reply.header("contentFeatures.dlna.org"));
            EXPECT_FALSE(reply.header("ETag"));
            EXPECT_FALSE(reply.header("Transfer-Encoding"));
            EXPECT_EQ(reply.header("Accept-Ranges").has_value(), c.lengthKnown);
        }
    }
}

// A renderer tells its own request among the relay's connections by the URL announced,
// which must be the one the renderer was handed.
TEST(OVLProxyConnectionRelay, AnnouncesEachRequestWithTheURLTheReceiverWasGiven) {
    RelayRig rig;
    rig.start();
    rig.origin.serve("/media/movie.mp4", {.body = originBody()});
    std::vector<std::string> announced;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        OVL_PROXY_CONNECTION_STARTED_NOTIFICATION, nullptr,
        [&](const platform::Notification& n) { announced.push_back(n.userInfo[OVLProxyConnectionURLKey].stringValue()); });
    auto context = rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url("/media/movie.mp4"), "movie.mp4"));
    EXPECT_EQ(rig.get(rig.pathOf(context)).status, 200);
    rig.timers.runUntilIdle();
    EXPECT_EQ(announced, std::vector<std::string>{context->proxyURL()});
}

TEST(OVLProxyConnectionRelay, SeeksMidFileAndPassesTheReceiversHeadersOn) {
    RelayRig rig;
    rig.start();
    rig.origin.serve("/movie.mp4", {.body = originBody()});
    auto context = rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url("/movie.mp4"), "movie.mp4"));
    auto reply = rig.get(rig.pathOf(context), "Range: bytes=1000-\r\nX-REMOVED: a\r\nX-Removed: b\r\nUser-Agent: TV\r\nicy-x: kept\r\n");
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.header("Content-Range"), fmt::format("bytes 1000-{}/{}", originBody().size() - 1, originBody().size()));
    EXPECT_TRUE(reply.body == originBody().substr(1000));

    const auto sent = rig.origin.requestsFor("/movie.mp4");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Range"), "bytes=1000-");
    EXPECT_FALSE(sent[0].header("X-REMOVED"));
    EXPECT_FALSE(sent[0].header("X-Removed"));
    EXPECT_EQ(sent[0].header("icy-x"), "kept");
    EXPECT_EQ(sent[0].header("User-Agent"), OVLProxyConnection::kUserAgent);
    EXPECT_EQ(sent[0].header("Host"), fmt::format("127.0.0.1:{}", rig.origin.port()));
}

TEST(OVLProxyConnectionRelay, HeadAnswersTheRewrittenHeaderOnly) {
    RelayRig rig;
    rig.start();
    rig.origin.serve("/movie.mp4", {.body = originBody()});
    auto context = rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url("/movie.mp4"), "movie.mp4"));
    RawClient client(rig.port());
    client.send("HEAD " + rig.pathOf(context) + " HTTP/1.1\r\nHost: relay\r\n\r\n");
    auto reply = client.readResponse(true);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(originBody().size()));
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(client.receiveUntilClose(), "");
    EXPECT_EQ(rig.origin.requestsFor("/movie.mp4").at(0).method, "HEAD");
}

// A Shoutcast item is fetched as an endless stream, whatever the receiver asked; the
// receiver gets the ICY header only when it asked for ICY metadata, and the ID3 tag always.
TEST(OVLProxyConnectionRelay, ShoutcastStreams) {
    const std::string stream = fakes::patternedBody(200000);
    for (bool wantsIcy : {true, false}) {
        SCOPED_TRACE(wantsIcy ? "icy-metadata: 1" : "no icy-metadata");
        RelayRig rig;
        rig.start();
        rig.origin.serve("/radio", {.body = stream, .contentType = "audio/mpeg", .icy = true});
        auto item = RelayRig::item(rig.origin.url("/radio"), "shoutcast.mp3", "audio/mpeg");
        item->setAppType(OVLAppType::Shoutcast);
        auto context = rig.relay->createContextForMediaItem(item);
        RawClient client(rig.port());
        client.send("GET " + rig.pathOf(context) + " HTTP/1.1\r\nRange: bytes=5-\r\n" +
                    (wantsIcy ? "icy-metadata: 1\r\n" : "") + "\r\n");
        const std::string all = client.receiveUntilClose();
        const std::string id3(OVLProxyConnection::dummyID3v2Header().begin(), OVLProxyConnection::dummyID3v2Header().end());
        const auto headerEnd = all.find("\r\n\r\n");
        ASSERT_NE(headerEnd, std::string::npos);
        EXPECT_EQ(all.rfind(wantsIcy ? "ICY 200 OK\r\n" : "HTTP/1.1 200", 0), 0u) << all.substr(0, 40);
        const std::string body = all.substr(headerEnd + 4);
        EXPECT_TRUE(body == id3 + stream) << body.size() << " bytes: " << OVLCommon::escapedForLog(body.substr(0, 80));
        const auto sent = rig.origin.requestsFor("/radio").at(0);
        EXPECT_EQ(sent.method, "GET");
        EXPECT_FALSE(sent.header("Range"));
    }
}

TEST(OVLProxyConnectionRelay, PathsThatNameNoIssuedURLAnswer404) {
    RelayRig rig;
    rig.start();
    rig.origin.serve("/movie.mp4", {.body = "data"});
    auto context = rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url("/movie.mp4"), "movie.mp4"));
    const std::string cases[] = {
        "/", "/proxy", rig.pathOf(context) + "/more", "/proxy/0123456789abcdef0123456789abcdef.mp4",
        // A mangled URL the relay never issued: it is no open proxy.
        fmt::format("/http/127.0.0.1:{}/movie.mp4", rig.origin.port()),
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        auto reply = rig.get(path);
        EXPECT_EQ(reply.status, 404);
        EXPECT_TRUE(reply.body.empty());
    }
    EXPECT_TRUE(rig.origin.requests().empty());

    // The same form, issued by the relay, fetches exactly the URL that was mangled.
    const std::string remote = rig.origin.url("/movie.mp4?a=1&b=2");
    auto mangled = rig.relay->mangledUrlForRealUrl(remote);
    ASSERT_TRUE(mangled);
    const std::string base = rig.relay->URLString();
    ASSERT_EQ(mangled->rfind(base + "/http/", 0), 0u) << *mangled << " base " << base;
    auto reply = rig.get(mangled->substr(base.size()));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "data");
    EXPECT_EQ(rig.origin.requests().at(0).target, "/movie.mp4?a=1&b=2");
}

// The origin drops the connection part-way: the relay asks for the rest and the receiver
// gets every byte once.
TEST(OVLProxyConnectionRelay, ResumesAfterTheOriginResets) {
    RelayRig rig;
    rig.start();
    rig.origin.serve("/movie.mp4", {.body = originBody(), .resetAfter = 1u << 20});
    auto context = rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url("/movie.mp4"), "movie.mp4"));
    auto reply = rig.get(rig.pathOf(context));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == originBody()) << "got " << reply.body.size() << " bytes";
    const auto sent = rig.origin.requestsFor("/movie.mp4");
    ASSERT_EQ(sent.size(), 2u);
    const auto range = sent[1].header("Range");
    ASSERT_TRUE(range);
    unsigned long long from = 0;
    ASSERT_EQ(std::sscanf(range->c_str(), "bytes=%llu-", &from), 1);
    EXPECT_GT(from, 0u);
    EXPECT_LE(from, 1u << 20);
}

// A stalled download is restarted by the monitor from the position reached, never from
// the start, so no byte reaches the receiver twice.
TEST(OVLProxyConnectionRelay, StalledDownloadRestartsFromThePositionReached) {
    RelayRig rig;
    rig.start();
    const size_t stallAt = 2u << 20;
    rig.origin.serve("/movie.mp4", {.body = originBody(), .stallAfter = stallAt});
    auto context = rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url("/movie.mp4"), "movie.mp4"));
    RawClient client(rig.port());
    client.send("GET " + rig.pathOf(context) + " HTTP/1.1\r\n\r\n");
    std::string received;
    ASSERT_TRUE(fakes::waitUntil([&] {
        if (auto piece = client.receiveSome(1 << 20, std::chrono::milliseconds(20))) received += *piece;
        return received.size() >= stallAt;  // the header and all but a few bytes
    }, std::chrono::seconds(10)));
    rig.timers.advance(std::chrono::seconds(5));  // data flowed: not stalled
    rig.timers.advance(std::chrono::seconds(2));  // nothing new: warned
    rig.timers.advance(std::chrono::seconds(2));  // still nothing: restarted
    received += client.receiveUntilClose();
    const auto body = received.substr(received.find("\r\n\r\n") + 4);
    EXPECT_TRUE(body == originBody()) << "got " << body.size() << " bytes";
    const auto sent = rig.origin.requestsFor("/movie.mp4");
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Range"), fmt::format("bytes={}-", stallAt));
    rig.origin.release();
}

// A receiver that lags makes the relay stop the download and resume it with a range;
// an origin that then ignores the range ends the connection instead of corrupting it.
TEST(OVLProxyConnectionRelay, ThrottlesASlowReceiverAndResumesByRange) {
    // Far more than the socket buffers of both ends can hold, so the relay's queue must fill.
    static const std::string kLarge = fakes::patternedBody(24u << 20);
    for (bool honours : {true, false}) {
        SCOPED_TRACE(honours ? "origin honours ranges" : "origin ignores ranges");
        RelayRig rig;
        rig.config.pauseThreshold = 256u << 10;
        rig.config.resumeThreshold = 64u << 10;
        rig.start();
        rig.origin.serve("/movie.mp4", {.body = kLarge, .honoursRange = honours});
        auto context = rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url("/movie.mp4"), "movie.mp4"));
        RawClient client(rig.port(), 16 << 10);
        client.send("GET " + rig.pathOf(context) + " HTTP/1.1\r\n\r\n");
        // Not reading yet: the queue fills past the threshold and the download stops.
        ASSERT_TRUE(fakes::waitUntil([&] { return !rig.origin.requests().empty() && rig.origin.activeAnswers() == 0; },
                                     std::chrono::seconds(10)));
        const std::string all = client.receiveUntilClose();
        const auto body = all.substr(all.find("\r\n\r\n") + 4);
        const auto sent = rig.origin.requestsFor("/movie.mp4");
        ASSERT_GE(sent.size(), 2u) << "body " << body.size() << " of " << all.size();
        EXPECT_TRUE(sent[1].header("Range"));
        if (honours) {
            EXPECT_TRUE(body == kLarge) << "got " << body.size() << " bytes";
        } else {
            EXPECT_LT(body.size(), kLarge.size());
            EXPECT_TRUE(body == kLarge.substr(0, body.size()));
        }
    }
}

TEST(OVLProxyConnectionRelay, DropsAReceiverThatStopsReading) {
    RelayRig rig;
    rig.config.stalledReceiverTimeout = std::chrono::seconds(30);
    rig.start();
    // More than the socket buffers on both ends hold.
    rig.origin.serve("/movie.mp4", {.body = fakes::patternedBody(32u << 20)});
    auto context = rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url("/movie.mp4"), "movie.mp4"));
    RawClient client(rig.port(), 16 << 10);
    client.send("GET " + rig.pathOf(context) + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(fakes::waitUntil([&] { return !rig.origin.requests().empty() && rig.origin.activeAnswers() == 0; },
                                 std::chrono::seconds(10)));
    EXPECT_EQ(rig.relay->numberOfConnections(), 1u);
    rig.timers.advance(std::chrono::seconds(31));
    EXPECT_TRUE(fakes::waitUntil([&] { return rig.relay->numberOfConnections() == 0; }));
}

// A receiver's word goes no further than fetching the media: any other method is answered
// here, and its credentials, meant for us, never reach the origin.
TEST(OVLProxyConnectionRelay, RelaysOnlyGetAndHeadAndNoCredentials) {
    RelayRig rig;
    rig.start();
    rig.origin.serve("/movie.mp4", {.body = "media"});
    auto context = rig.relay->createContextForMediaItem(RelayRig::item(rig.origin.url("/movie.mp4"), "movie.mp4"));
    for (const char* method : {"DELETE", "PUT", "POST", "OPTIONS", "PATCH"}) {
        SCOPED_TRACE(method);
        RawClient client(rig.port());
        client.send(std::string(method) + " " + rig.pathOf(context) +
                    " HTTP/1.1\r\nHost: relay\r\nContent-Length: 4\r\n\r\nbody");
        auto reply = client.readResponse(false);
        EXPECT_EQ(reply.status, 405);
        EXPECT_EQ(reply.header("Allow"), "GET, HEAD");
    }
    EXPECT_TRUE(rig.origin.requests().empty());

    const std::string credentials =
        "Cookie: session=secret\r\nAuthorization: Basic dTpw\r\nProxy-Authorization: Basic dTpw\r\n"
        "authorization: Bearer t\r\nX-Kept: yes\r\n";
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        auto reply = rig.get(rig.pathOf(context), credentials, method);
        EXPECT_EQ(reply.status, 200);
    }
    const auto sent = rig.origin.requestsFor("/movie.mp4");
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& request : sent) {
        SCOPED_TRACE(request.method);
        EXPECT_FALSE(request.header("Cookie"));
        EXPECT_FALSE(request.header("Authorization"));
        EXPECT_FALSE(request.header("Proxy-Authorization"));
        EXPECT_EQ(request.header("X-Kept"), "yes");
    }
}

// This machine's own addresses are local targets like loopback: a remote origin cannot
// redirect the relay to a service of ours on the LAN, while media the user chose on such
// an address is still relayed. "This machine" is a namespace whose LAN leads to a second one
// holding the remote origin.
TEST(OVLProxyConnectionRelay, ARedirectToOneOfOurOwnAddressesIsRefused) {
    std::string why;
    auto machine = fakes::NetworkNamespace::create(&why);
    auto lan = machine ? fakes::NetworkNamespace::create(&why) : nullptr;
    if (!machine || !lan) ORV_PEER_UNAVAILABLE(why);
    ASSERT_TRUE(machine->ip("link add orv-own type veth peer name orv-lan netns " + lan->name()));
    ASSERT_TRUE(machine->ip("addr add 10.89.7.1/24 dev orv-own") && machine->ip("link set orv-own up"));
    ASSERT_TRUE(lan->ip("addr add 10.89.7.2/24 dev orv-lan") && lan->ip("link set orv-lan up"));

    fakes::NetworkNamespace::Scope inMachine(*machine);
    ASSERT_TRUE(inMachine.entered());
    RelayRig rig;  // its network thread and HTTP client live on this machine
    rig.start();
    TestMediaOrigin ownService("10.89.7.1");
    ownService.serve("/private.mp4", {.body = "private"});
    std::unique_ptr<TestMediaOrigin> remote;
    {
        fakes::NetworkNamespace::Scope inLan(*lan);
        ASSERT_TRUE(inLan.entered());
        remote = std::make_unique<TestMediaOrigin>("10.89.7.2");
    }
    remote->serve("/movie.mp4", {.body = "remote"});
    remote->serve("/to-own", {.redirectStatus = 302, .location = ownService.url("/private.mp4")});

    struct Case {
        std::string url;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {remote->url("/movie.mp4"), 200, "remote"},
        {remote->url("/to-own"), 500, ""},
        {ownService.url("/private.mp4"), 200, "private"},  // the user's own choice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const size_t before = ownService.requests().size();
        auto context = rig.relay->createContextForMediaItem(RelayRig::item(c.url, "movie.mp4"));
        auto reply = rig.get(rig.pathOf(context));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        if (c.status != 200) {
            EXPECT_EQ(ownService.requests().size(), before);
        }
    }

    fakes::FakeNetworkFacts facts;
    facts.setInterfaces(std::vector{fakes::FakeNetworkFacts::ipv4("eth0", 2, "192.0.2.7")});
    EXPECT_TRUE(OVLRemoteAddressPolicy::isLocalURL("http://192.0.2.7:8080/a.mp4", facts));
    EXPECT_FALSE(OVLRemoteAddressPolicy::isLocalURL("http://192.0.2.8:8080/a.mp4", facts));
}

TEST(OVLProxyConnectionParsing, RangeValues) {
    struct Case {
        const char* value;
        bool parsed;
        uint64_t from, to;
        bool multiple;
    };
    const Case cases[] = {
        {"bytes=1000-", true, 1000, 0, false},  {"bytes=0-99,200-299", true, 0, 99, true},
        {" Bytes = 5-10", true, 5, 10, false},  {"items=1-2", false, 0, 0, false},
        {"bytes", false, 0, 0, false},          {"bytes=", false, 0, 0, false},
        {"bytes=12", false, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        uint64_t from = 0, to = 0;
        bool multiple = false;
        EXPECT_EQ(OVLProxyConnection::parseRange(c.value, from, to, multiple), c.parsed);
        if (!c.parsed) continue;
        EXPECT_EQ(from, c.from);
        EXPECT_EQ(to, c.to);
        EXPECT_EQ(multiple, c.multiple);
    }
}

TEST(OVLProxyConnectionParsing, ShoutcastHeaderSplit) {
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    std::vector<uint8_t> header, rest;
    EXPECT_FALSE(OVLProxyConnection::tryExtractShoutcastResponseFromChunk(bytes("HTTP/1.1 200 OK\r\n\r\n"), header, rest));
    ASSERT_TRUE(OVLProxyConnection::tryExtractShoutcastResponseFromChunk(bytes("ICY 200 OK\r\nicy-name: x\r\n\r\nDATA"),
                                                                        header, rest));
    EXPECT_EQ(header, bytes("ICY 200 OK\r\nicy-name: x\r\n\r\n"));
    EXPECT_EQ(rest, bytes("DATA"));
    ASSERT_TRUE(OVLProxyConnection::tryExtractShoutcastResponseFromChunk(bytes("ICY 200 OK\r\nicy-"), header, rest));
    EXPECT_EQ(header, bytes("ICY 200 OK\r\nicy-"));
    EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace orv
