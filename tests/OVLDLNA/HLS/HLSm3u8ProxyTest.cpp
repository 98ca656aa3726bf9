/*
 * Tests the HLS proxy that turns remote media URLs into signed "/hlswrapper/" URLs on the local
 * server and back. The codec tests run on a FakeHttpClient. In them, encodeToLocalURL names the
 * local file after the remote one and signs the source, decodeTORemoteURL accepts only what this
 * proxy instance issued, and rewritePlaylist routes every URI of a playlist back through the
 * proxy. The route tests start a real server in front of a loopback origin filled by ffmpeg and
 * check playback, origin failures, signature checks and a stalled origin end to end. The last
 * test, inside private network namespaces, checks that a redirect onto this host is refused unless
 * the media itself was local.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "OVLCommon/OVLBase64.h"
#include "OVLDLNA/HLS/HLSProxyDataProvider.h"
#include "OVLDLNA/HLS/HLSm3u8Proxy.h"
#include "OVLDLNA/Server/OVLRemoteAddressPolicy.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/HLSTestMedia.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/NetworkNamespace.h"
#include "fakes/PeerAvailability.h"
#include "platform/CurlHttpClient.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// The codec only prefixes this base to the wrapper path, as the expected prefixes show.
constexpr const char* kServer = "http://10.1.2.3:8080";

class HLSm3u8ProxyCodec : public ::testing::Test {
protected:
    std::shared_ptr<HLSm3u8Proxy> proxy = std::make_shared<HLSm3u8Proxy>(std::make_shared<fakes::FakeHttpClient>());
};

TEST_F(HLSm3u8ProxyCodec, NamesTheRequestAfterTheRemoteFile) {
    // The local name is the remote path's last segment, lowercased, with the query dropped; a
    // remote URL without a file name becomes "data.ts". Each must decode back to the exact remote
    // string.
    const std::pair<const char*, const char*> cases[] = {
        {"http://origin.example/live/Master.M3U8?token=abc", "http://10.1.2.3:8080/hlswrapper/master.m3u8?src="},
        {"https://origin.example", "http://10.1.2.3:8080/hlswrapper/data.ts?src="},
        {"https://origin.example/", "http://10.1.2.3:8080/hlswrapper/data.ts?src="},
        {"https://origin.example/a/SEG-1.ts", "http://10.1.2.3:8080/hlswrapper/seg-1.ts?src="},
    };
    for (auto [remote, prefix] : cases) {
        SCOPED_TRACE(remote);
        const std::string local = proxy->encodeToLocalURL(kServer, remote, true);
        EXPECT_EQ(local.rfind(prefix, 0), 0u) << local;
        EXPECT_EQ(proxy->decodeTORemoteURL(local), std::optional<std::string>(remote));
    }
    // No server running: no proxy URL.
    EXPECT_EQ(proxy->encodeToLocalURL("", "http://origin.example/a.m3u8", true), "");
}

TEST_F(HLSm3u8ProxyCodec, OnlyURLsThisRunIssuedDecode) {
    // Query characters such as '&' and "%20" must survive the round trip unchanged.
    const std::string remote = "http://origin.example/path/index.m3u8?a=1&b=%20";
    const std::string local = proxy->encodeToLocalURL(kServer, remote, true);
    ASSERT_EQ(proxy->decodeTORemoteURL(local), std::optional<std::string>(remote));
    const std::string path = local.substr(local.find("/hlswrapper/"));
    // Decoding also accepts the path alone, without scheme and host.
    EXPECT_EQ(proxy->decodeTORemoteURL(path), std::optional<std::string>(remote));

    const std::string other = OVLBase64::encode(platform::Bytes{'h', 't', 't', 'p', ':', '/', '/', 'x', '/'});
    std::string forgedSource = local;
    // Only the value between "src=" and the first '&' is replaced and local's signature is kept,
    // so the signature no longer matches the source.
    forgedSource.replace(forgedSource.find("src=") + 4, forgedSource.find('&') - forgedSource.find("src=") - 4, other);
    std::string badSignature = local;
    // Switches the last character between '0' and '1', so the string differs from what was signed.
    badSignature.back() = badSignature.back() == '0' ? '1' : '0';
    // Every entry must decode to nullopt; the last shows that a second HLSm3u8Proxy does not
    // accept the first one's URLs.
    const std::string cases[] = {
        "/hlswrapper/index.m3u8?src=" + other,     // no signature at all
        forgedSource,                              // a signature of another URL
        badSignature,
        local + "&local=1",                        // widening the scope breaks the signature
        "/hlswrapper/index.m3u8",
        // Signed by another run's proxy.
        HLSm3u8Proxy(std::make_shared<fakes::FakeHttpClient>()).encodeToLocalURL(kServer, remote, true),
    };
    for (const auto& forged : cases) {
        SCOPED_TRACE(forged);
        EXPECT_EQ(proxy->decodeTORemoteURL(forged), std::nullopt);
    }
}

TEST_F(HLSm3u8ProxyCodec, PlaylistsAreKnownByTheRemotePathOnly) {
    // Whether a URL is a playlist is judged from the decoded remote path, ignoring case. "m3u8" in
    // the query alone does not count, while "m3u8" anywhere in the path does, even inside a .ts
    // name.
    const std::pair<const char*, bool> cases[] = {
        {"http://o/live/index.M3U8?x=1", true},
        {"http://o/m3u8/seg.ts", true},
        {"http://o/seg.ts?format=m3u8", false},
        {"http://o/seg-m3u8m3u8m3u8m3u8.ts", true},
    };
    for (auto [remote, playlist] : cases) {
        SCOPED_TRACE(remote);
        EXPECT_EQ(HLSProxyDataProvider::isPlayListOrManifest(*proxy, proxy->encodeToLocalURL(kServer, remote, false)), playlist);
    }
    // An unsigned URL cannot be decoded, so even a local name ending in .m3u8 is not taken for a
    // playlist.
    EXPECT_FALSE(HLSProxyDataProvider::isPlayListOrManifest(*proxy, "/hlswrapper/x.m3u8?src=bTN1OA=="));
}

TEST_F(HLSm3u8ProxyCodec, RewritingSendsEveryURIBackThroughTheProxy) {
    // The input has a blank line of spaces, "URI = " with spaces, a lowercase "uri=", an indented
    // segment line and a CRLF line end.
    const std::string playlist =
        "#EXTM3U\n  \n#EXT-X-KEY:METHOD=AES-128,URI = \"keys/k1.bin\",IV=0x0102\n"
        "#EXT-X-MAP:URI=\"init.mp4\"\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,uri=\"iframes.m3u8\"\n"
        "#EXTINF:2.0,\n  seg0.ts\n#EXTINF:2.0,\nhttps://cdn.example/seg1.ts\r\n#EXT-X-ENDLIST\n";
    auto out = proxy->rewritePlaylist(kServer, playlist, "http://origin.example/live/index.m3u8", false);
    ASSERT_TRUE(out);
    std::vector<std::string> uris;
    // Attribute URIs are collected first, in document order, then the bare URI lines, which
    // matches the order of expected.
    std::regex attribute("URI=\"([^\"]*)\"", std::regex::icase);
    for (std::sregex_iterator it(out->begin(), out->end(), attribute), end; it != end; ++it) uris.push_back((*it)[1]);
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') uris.push_back(line);
    const std::vector<std::string> expected = {
        "http://origin.example/live/keys/k1.bin", "http://origin.example/live/init.mp4",
        "http://origin.example/live/iframes.m3u8", "http://origin.example/live/seg0.ts", "https://cdn.example/seg1.ts"};
    ASSERT_EQ(uris.size(), expected.size()) << *out;
    for (size_t i = 0; i < uris.size(); ++i) {
        // Each URI must point at kServer's wrapper route and decode to its resolved remote URL.
        EXPECT_EQ(uris[i].rfind("http://10.1.2.3:8080/hlswrapper/", 0), 0u) << uris[i];
        EXPECT_EQ(proxy->decodeTORemoteURL(uris[i]), std::optional<std::string>(expected[i]));
    }
    // The spaced "URI = " comes out as URI=" followed by the proxied URL, named after the key
    // file.
    EXPECT_NE(out->find("#EXT-X-KEY:METHOD=AES-128,URI=\"http://10.1.2.3:8080/hlswrapper/k1.bin?"), std::string::npos);
    // Attributes after the URI, such as IV, are kept in place.
    EXPECT_NE(out->find("\",IV=0x0102\n"), std::string::npos);
    EXPECT_EQ(out->find("\n\n"), std::string::npos);  // empty lines dropped

    // Bytes that are not valid UTF-8 make the whole rewrite return nullopt.
    EXPECT_EQ(proxy->rewritePlaylist(kServer, "#EXTM3U\n\xFF\xFE.ts\n", "http://o/a.m3u8", false), std::nullopt);
}

TEST(OVLRemoteAddressPolicy, LocalAddressesAndURLs) {
    // Loopback, unspecified, link-local (also with a zone id) and IPv4-mapped loopback addresses
    // count as local. Private LAN ranges, 2001:db8::1 and a mapped public address do not.
    const std::pair<const char*, bool> addresses[] = {
        {"127.0.0.1", true}, {"127.255.0.9", true}, {"0.0.0.0", true},     {"169.254.10.1", true},
        {"::1", true},       {"::", true},          {"fe80::1%eth0", true}, {"::ffff:127.0.0.1", true},
        {"10.0.0.1", false}, {"192.168.1.20", false}, {"2001:db8::1", false}, {"::ffff:8.8.8.8", false},
    };
    for (auto [address, local] : addresses) EXPECT_EQ(OVLRemoteAddressPolicy::isLocalAddress(address), local) << address;
    // Host matching ignores case and accepts a bracketed IPv6 literal.
    EXPECT_TRUE(OVLRemoteAddressPolicy::isLocalURL("http://LOCALHOST:8/a"));
    EXPECT_TRUE(OVLRemoteAddressPolicy::isLocalURL("http://[::1]:8/a"));
    EXPECT_FALSE(OVLRemoteAddressPolicy::isLocalURL("http://origin.example/a"));
    // Media whose own URL is on loopback does not make local targets refused for it.
    EXPECT_FALSE(OVLRemoteAddressPolicy::refusesLocalTargetsFor("http://127.0.0.1/a"));
}

// The "/hlswrapper/" route of our server in front of ffmpeg's HLS on a loopback origin.
class HLSWrapperRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without ffmpeg and ffprobe the macro is called with the reason before any server starts.
        if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg/ffprobe not installed");
        server.start();
        ASSERT_TRUE(fakes::makeHLS(media.path(), 4));
        // Wraps the generated index.m3u8 in a master playlist with one variant.
        fakes::writeBytesFile(media.path() / "master.m3u8",
                              "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=192x108\nindex.m3u8\n");
        origin = std::make_unique<fakes::HLSFolderOrigin>(media.path());
    }
    std::string proxied(const std::string& path) const {
        // Signs the origin's URL for this server's own base URL, as the server would for a player.
        return server.hlsProxy->encodeToLocalURL(server.server->serverURL(), origin->url(path), true);
    }

    fakes::TestServer server;
    fakes::ScratchDir media{"hls-wrapper"};
    std::unique_ptr<fakes::HLSFolderOrigin> origin;
};

TEST_F(HLSWrapperRouteTest, FFmpegPlaysTheStreamWhollyThroughTheProxy) {
    const std::string master = proxied("/master.m3u8");
    ASSERT_EQ(master.rfind(server.url("/hlswrapper/master.m3u8?"), 0), 0u);
    // Every URI of every rewritten playlist points at the server that served it, also
    // while another one listens.
    fakes::TestServer other;
    other.start();
    for (const std::string& url : {master, proxied("/index.m3u8")}) {
        auto r = fakes::curl(url);
        ASSERT_EQ(r.status, 200);
        // The length header must describe the rewritten body that was actually sent.
        EXPECT_EQ(r.header("content-length"), std::optional<std::string>(std::to_string(r.body.size())));
        std::istringstream lines(r.body);
        int uris = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') continue;
            // Each URI must point at the server that served the playlist, not at the other one.
            EXPECT_EQ(line.rfind(server.url("/hlswrapper/"), 0), 0u) << line;
            ++uris;
        }
        EXPECT_GT(uris, 0);
    }
    const auto copy = media.path() / "copy.ts";
    int status = 0;
    // ffmpeg reads the master through the proxy and copies the streams unchanged; any error text
    // on its output fails the check.
    const std::string errors = fakes::runShell("ffmpeg -nostdin -v error -i '" + master + "' -c copy -y '" +
                                               copy.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(fakes::decodeErrors(copy), "");
    EXPECT_EQ(fakes::probeCount(copy, "v"), 100);
    // Every byte the player fetched went through us, none straight to the origin.
    for (const auto& path : origin->requestedPaths()) EXPECT_EQ(path.find("hlswrapper"), std::string::npos);
    // seg3.ts is fetched from the origin exactly once.
    EXPECT_EQ(origin->requestsFor("/seg3.ts"), 1);
}

TEST_F(HLSWrapperRouteTest, HostileOriginsAndForgedURLs) {
    // The origin answers these paths with an error page, a body cut off partway, a playlist with a
    // non-UTF-8 byte, and a playlist whose key URI is 3 << 20 = 3,145,728 characters long.
    origin->setOverride("/gone.ts", {404, "<html>not here</html>", {}, false, std::nullopt, false});
    origin->setOverride("/reset.ts", {200, std::string(100000, 'x'), {}, false, 5000, true});
    origin->setOverride("/latin1.m3u8", {200, "#EXTM3U\n#EXTINF:1,caf\xE9\nseg0.ts\n", {}, false, std::nullopt, false});
    origin->setOverride("/huge.m3u8", {200, "#EXTM3U\n#EXT-X-KEY:URI=\"" + std::string(3 << 20, 'k') + "\"\nseg0.ts\n", {},
                                       false, std::nullopt, false});
    struct Case {
        const char* name;
        std::string url;
        int status;
    };
    const std::string segment = proxied("/seg0.ts");
    // Everything up to "&sig=" is kept and 64 zeros follow, so the source is genuine but the
    // signature is not.
    const std::string forged = segment.substr(0, segment.find("&sig=")) + "&sig=" + std::string(64, '0');
    // Origin failures map to 502 and signature or source problems to 404; a long line alone is no
    // failure.
    const Case cases[] = {
        {"segment", segment, 200},
        {"error page", proxied("/gone.ts"), 502},
        {"reset mid-body", proxied("/reset.ts"), 502},
        {"playlist not UTF-8", proxied("/latin1.m3u8"), 502},
        {"playlist with a 3 MiB line", proxied("/huge.m3u8"), 200},
        {"forged signature", forged, 404},
        {"no signature", segment.substr(0, segment.find("&sig=")), 404},
        {"no source", server.url("/hlswrapper/seg0.ts"), 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = fakes::curl(c.url);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200 && std::string(c.name) == "segment") {
            EXPECT_TRUE(r.body == fakes::readBytesFile(media.path() / "seg0.ts"));
        }
        // No failure passes an origin body, such as the 404 page, on to the client.
        if (c.status != 200) {
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST_F(HLSWrapperRouteTest, StalledOriginDoesNotHoldUpOtherRequests) {
    // The curl below gives up on this slow path after 3 s.
    origin->setOverride("/stall.ts", {200, std::string(100000, 'x'), {}, false, 1000, false});
    std::thread stalled([&] { fakes::curl(proxied("/stall.ts"), "--max-time 3"); });
    // Nothing is timed until the stalled request has reached the origin.
    ASSERT_TRUE(fakes::waitUntil([&] { return origin->requestsFor("/stall.ts") == 1; }));
    std::vector<double> pings;
    for (int i = 0; i < 3; ++i)
        pings.push_back(std::stod(fakes::runShell("curl -s -o /dev/null -w '%{time_total}' '" + server.url("/ping") + "'")));
    // Other proxied requests go on meanwhile.
    EXPECT_EQ(fakes::curl(proxied("/seg1.ts")).status, 200);
    stalled.join();
    // After sorting, pings[1] is the median of the three /ping times, so a single outlier does not
    // decide the check.
    std::sort(pings.begin(), pings.end());
    EXPECT_LT(pings[1], 0.1);
}

// In network namespaces of the test's own: an origin on another host of the LAN that
// redirects to loopback must not get us there, unless the media itself was local.
TEST(HLSProxyAddressPolicy, RedirectToLoopbackIsRefusedUnlessTheMediaWasLocal) {
    std::string why;
    auto ns = fakes::NetworkNamespace::create(&why);
    auto lan = ns ? fakes::NetworkNamespace::create(&why) : nullptr;
    if (!ns || !lan) ORV_PEER_UNAVAILABLE(why);
    ASSERT_TRUE(ns->ip("link add orv-own type veth peer name orv-lan netns " + lan->name()));
    ASSERT_TRUE(ns->ip("addr add 10.77.0.2/24 dev orv-own") && ns->ip("link set orv-own up"));
    ASSERT_TRUE(lan->ip("addr add 10.77.0.1/24 dev orv-lan") && lan->ip("link set orv-lan up"));
    // What follows runs inside the test's own namespace, so loopback there is that namespace's
    // own.
    fakes::NetworkNamespace::Scope inside(*ns);
    ASSERT_TRUE(inside.entered());
    fakes::LoopbackHttpServer local;  // this host, as the namespace sees it
    local.setHandler([](const fakes::LoopbackHttpServer::Request&) {
        return fakes::LoopbackHttpServer::Reply{200, "#EXTM3U\nsecret.ts\n", {}};
    });
    std::unique_ptr<fakes::LoopbackHttpServer> remoteHost;
    {
        // The remote server is made while inside the LAN namespace, so its socket belongs there;
        // it is still used after the scope ends.
        fakes::NetworkNamespace::Scope onTheLan(*lan);
        ASSERT_TRUE(onTheLan.entered());
        remoteHost = std::make_unique<fakes::LoopbackHttpServer>(std::nullopt, "10.77.0.1");
    }
    auto& remote = *remoteHost;
    remote.setHandler([&](const fakes::LoopbackHttpServer::Request& r) {
        if (r.path() == "/plain.ts") return fakes::LoopbackHttpServer::Reply{200, "payload", {}};
        // Every path except /plain.ts redirects to the same path on the local server, onto
        // loopback.
        return fakes::LoopbackHttpServer::Reply{302, "", {{"Location", local.baseUrl() + r.path()}}};
    });
    // Its thread lives in here.
    auto proxy = std::make_shared<HLSm3u8Proxy>(std::make_shared<platform::CurlHttpClient>());
    // Used only as the base that local URLs are signed for and handed back with.
    const std::string ours = "http://127.0.0.1:9";
    auto fetch = [&ours, &proxy](const std::string& remoteURL) {
        std::promise<std::optional<platform::Bytes>> done;
        // proxyURL answers through the callback; the promise turns this into a blocking call.
        HLSProxyDataProvider::proxyURL(*proxy, ours, proxy->encodeToLocalURL(ours, remoteURL, true),
                                       [&](std::optional<platform::Bytes> b) { done.set_value(std::move(b)); });
        return done.get_future().get();
    };
    EXPECT_EQ(fetch(remote.baseUrl() + "/plain.ts"), std::optional<platform::Bytes>(platform::Bytes{'p', 'a', 'y', 'l', 'o', 'a', 'd'}));
    // Redirects onto loopback give nullopt for a segment and for a playlist, and the local
    // server's request log stays empty.
    EXPECT_EQ(fetch(remote.baseUrl() + "/r/secret.ts"), std::nullopt);
    EXPECT_EQ(fetch(remote.baseUrl() + "/r/index.m3u8"), std::nullopt);
    EXPECT_TRUE(local.requests().empty());
    // Media that lives on this host may be fetched from here, its playlist's URIs too.
    auto own = fetch(local.baseUrl() + "/index.m3u8");
    ASSERT_TRUE(own);
    const std::string text(own->begin(), own->end());
    // The rewritten playlist marks its URIs with "&local=1", which is part of what is signed, so
    // those URIs may be fetched locally too.
    EXPECT_NE(text.find("&local=1"), std::string::npos);
    EXPECT_EQ(local.requests().size(), 1u);
}

}  // namespace
}  // namespace orv
