/*
 * Checks how the HTTP connection turns request URIs into answers: route prefixes, the
 * token-guarded live playlist and segment routes, which files on disk may be served, and the
 * headers chosen per file and per receiver. FakeRules stands in for the receiver rules and knows
 * one device, found only for host 127.0.0.1. Because test clients connect over loopback, the
 * device-dependent rules apply to them. FakeStore stands in for the live segment store. Each test
 * fills a TestServer's config before start() and then issues one-shot requests through fetch.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fakes/HTTPTestSupport.h"
#include "OVLDLNA/Server/OVLDataResponse.h"
#include "OVLDLNA/Server/OVLHTTPConnection.h"
#include "OVLDLNA/Server/OVLLiveSegmentStore.h"
#include "fakes/FakeStreamingDelegate.h"

using namespace orv;
using namespace orv::fakes;
using namespace std::chrono_literals;

namespace {

// A receiver registry and capability table with one receiver on the loopback address.
class FakeRules : public OVLReceiverHeaderRules {
public:
    // Comes back inside dlnaExtensionsForFileAtPath results such as "path:mp4:TestTV", which shows
    // the receiver's alias is what the server passes as that call's second argument.
    std::string alias = "TestTV";
    std::map<std::string, std::string> extensionMap;     // "png" -> "jpg"
    std::map<std::string, std::string> contentTypeMap;   // "image/png" -> "image/jpeg"
    std::set<std::string> workarounds;
    std::optional<std::pair<std::string, std::string>> contentTypeOverride;

    // Any other host yields no device, and each rule below then falls back to its unmapped input.
    std::optional<OVLHTTPReceiver> rendererDeviceWithHost(const std::string& host) override {
        if (host != "127.0.0.1") return std::nullopt;
        return OVLHTTPReceiver{alias, "TestTV at 127.0.0.1", nullptr};
    }
    // Appends the mapped extension instead of replacing it: with png mapped to jpg, "/pic.png"
    // becomes "/pic.png.jpg".
    std::string mappedPath(const std::string& path, const OVLHTTPReceiver* device) override {
        if (!device) return path;
        auto dot = path.rfind('.');
        if (dot == std::string::npos) return path;
        auto it = extensionMap.find(path.substr(dot + 1));
        return it == extensionMap.end() ? path : path + "." + it->second;
    }
    // Maps only when a device is known and the type has an entry; otherwise the type passes
    // through unchanged.
    std::string mappedContentType(const std::string& type, const OVLHTTPReceiver* device) override {
        auto it = contentTypeMap.find(type);
        return device && it != contentTypeMap.end() ? it->second : type;
    }
    // count gives 0 or 1, so a workaround is on only for a known device that has it in the set.
    bool isWorkaroundEnabled(const std::string& name, const OVLHTTPReceiver* device) override {
        return device && workarounds.count(name);
    }
    // Returns the same value for every path and device; nullopt leaves the server to work out the
    // type itself.
    std::optional<std::pair<std::string, std::string>> getContentType(const std::string&,
                                                                      const OVLHTTPReceiver*) override {
        return contentTypeOverride;
    }
    // Puts the suffix after the last dot and the second argument into the result, so a header
    // value reveals which path the server asked about; with no dot, rfind gives npos and npos + 1
    // wraps to 0, so the whole path is used.
    std::optional<std::string> dlnaExtensionsForFileAtPath(const std::string& path, const std::string& a) override {
        return "path:" + path.substr(path.rfind('.') + 1) + ":" + a;
    }
    // The "type:" prefix marks a features value that came from the content type rather than from
    // the path.
    std::optional<std::string> dlnaExtensionsForContentType(const std::string& type) override {
        return "type:" + type;
    }
};

// Holds (key, duration) pairs in order, oldest first; a segment's bytes are its key's own
// characters, so a body of "k3" shows which segment was served.
class FakeStore : public OVLLiveSegmentStore {
public:
    std::vector<std::pair<std::string, double>> segments;
    // Counts initialClear calls so a test can see whether the server trimmed the store.
    int cleared = 0;
    std::vector<std::string> getKeysForDataSegments() override {
        std::vector<std::string> keys;
        for (auto& s : segments) keys.push_back(s.first);
        return keys;
    }
    // Unknown keys report 0 seconds.
    double durationForElementWithKey(const std::string& key) override {
        for (auto& s : segments)
            if (s.first == key) return s.second;
        return 0;
    }
    std::optional<platform::Bytes> streamElementWithKey(const std::string& key) override {
        for (auto& s : segments)
            if (s.first == key) return platform::Bytes(key.begin(), key.end());
        return std::nullopt;
    }
    // Removes the first, oldest segment on each call.
    void initialClear() override {
        ++cleared;
        segments.erase(segments.begin());
    }
    // Fixed at 42 so the playlist's media-sequence line is predictable.
    int64_t playlistSequencNumber() override { return 42; }
};

// Sends a request with no headers on a fresh connection and reads one answer, without a body for
// HEAD.
RawResponse fetch(uint16_t port, const std::string& method, const std::string& uri) {
    RawClient client(port);
    client.send(fmt::format("{} {} HTTP/1.1\r\n\r\n", method, uri));
    return client.readResponse(method == "HEAD");
}

}  // namespace

TEST(OVLHTTPConnectionRoutes, RoutesByPrefixInOrder) {
    TestServer s;
    s.start();
    struct Case {
        std::string uri;
        int status;
        std::string body;
    };
    // "/pingpong?x=1" still answers pong, so /ping matches as a prefix; the playlist route answers
    // both with and without ".m3u8"; the empty store gives a playlist with target duration 0 and
    // no segments.
    const Case cases[] = {
        {"/hls/0123456789abcdef", 404, ""},
        {"/hls_native/0123456789abcdef", 404, ""},
        {"/hlswrapper/http%3A%2F%2Fexample.invalid%2Fa.m3u8", 404, ""},
        {"/thinstream/segment7?token=" + s.server->liveStreamToken(), 404, ""},  // the live store holds nothing
        {"/mirror/0123456789abcdef", 404, ""},
        {"/ping", 200, "pong"},
        {"/pingpong?x=1", 200, "pong"},
        {"/dash_streaming", 404, ""},
        {"/orvano_streaming?token=" + s.server->liveStreamToken(), 200,
         "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:0\n#EXT-X-ENDLIST"},
        {"/orvano_streaming.m3u8?token=" + s.server->liveStreamToken(), 200,
         "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:0\n#EXT-X-ENDLIST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        RawResponse r = fetch(s.port(), "GET", c.uri);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    // The playlist's content type is checked separately, on a fresh request.
    RawResponse playlist = fetch(s.port(), "GET", "/orvano_streaming?token=" + s.server->liveStreamToken());
    EXPECT_EQ(playlist.header("Content-type"), "application/vnd.apple.mpegurl");
}

TEST(OVLHTTPConnectionRoutes, LivePlaylistListsTheStoredSegments) {
    TestServer s;
    auto store = std::make_shared<FakeStore>();
    // Three segments in order; k1 at 0.5s is the one the server removes through initialClear, as
    // the final 404 for k1 confirms.
    store->segments = {{"k1", 0.5}, {"k2", 1.0}, {"k3", 0.98}};
    s.config.liveSegmentStore = store;
    s.start();
    const std::string base = s.server->serverURL();
    const std::string token = "token=" + s.server->liveStreamToken();
    RawResponse r = fetch(s.port(), "GET", "/orvano_streaming?" + token);
    EXPECT_EQ(store->cleared, 1);  // the newest segment was shorter than a second
    // After the clear, k2 and k3 remain: TARGETDURATION 1 matches the longest remaining segment
    // (1.0s), EXTINF is printed with two decimals (1.00 and 0.98), and each URL is serverURL +
    // "/thinstream/" + key + "?" + the token query.
    EXPECT_EQ(r.body, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:42"
                      "\n#EXTINF:1.00,\n" + base + "/thinstream/k2?" + token +
                      "\n#EXTINF:0.98,\n" + base + "/thinstream/k3?" + token);

    // The body is the store's bytes for k3, which FakeStore makes the key text itself.
    RawResponse segment = fetch(s.port(), "GET", "/thinstream/k3?" + token);
    EXPECT_EQ(segment.status, 200);
    EXPECT_EQ(segment.body, "k3");
    EXPECT_EQ(segment.header("Content-type"), "video/MP2T");
    // k1 left the store with the clear, so its URL no longer resolves.
    EXPECT_EQ(fetch(s.port(), "GET", "/thinstream/k1?" + token).status, 404);
}

// The live screen routes answer only with the token in their query.
TEST(OVLHTTPConnectionRoutes, LiveRoutesAskForTheToken) {
    TestServer s;
    auto store = std::make_shared<FakeStore>();
    store->segments = {{"k2", 1.0}};
    s.config.liveSegmentStore = store;
    s.start();
    const std::string token = s.server->liveStreamToken();
    struct Case {
        std::string uri;
        int status;
    };
    // The token must match in full, since a token missing its first character fails; other
    // parameters may follow it after "&"; and nothing after "#" is searched, so a token placed
    // there does not count on either route.
    const Case cases[] = {
        {"/orvano_streaming", 404},
        {"/orvano_streaming?token=" + token, 200},
        {"/orvano_streaming?token=" + token.substr(1), 404},
        {"/thinstream/k2", 404},
        {"/thinstream/k2?token=" + token, 200},
        {"/thinstream/k2?token=" + token + "&x=1", 200},
        {"/thinstream/k2#?token=" + token, 404},
        {"/spiegel#token=" + token, 404},
        {"/spiegel?x=1#&token=" + token, 404},  // after "#" is no part of the query
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        // HEAD is enough because only the status is compared.
        EXPECT_EQ(fetch(s.port(), "HEAD", c.uri).status, c.status);
    }
}

TEST(OVLHTTPConnectionRoutes, ServesOnlyHandedOutFilesInsideTheRoot) {
    TestServer s;
    // logo.png lives in a separate bundle directory, reached through the /bundle and /_bundle
    // prefixes.
    auto bundle = makeTempDir("bundle");
    writeFile(bundle / "logo.png", "logo");
    s.config.bundlePath = bundle;
    s.start();
    auto outside = makeTempDir("outside");
    writeFile(outside / "secret.mp4", "secret");
    // Even a handed-out file is refused through a path that leaves the root.
    ASSERT_TRUE(s.config.servedFiles->registerFile(outside / "secret.mp4"));
    // served.mp4 and sub/index.html go through serve, while other.mp4 is only written into the
    // root; the two symlinks point from inside the root to the outside directory.
    s.serve("served.mp4", "served");
    writeFile(s.root / "other.mp4", "other");
    s.serve("sub/index.html", "index");
    std::filesystem::create_symlink(outside / "secret.mp4", s.root / "link.mp4");
    std::filesystem::create_symlink(outside, s.root / "linkdir");
    // ".." followed by the outside directory's name, used to climb out of the root.
    const std::string up = "../" + outside.filename().string();

    struct Case {
        std::string uri;
        int status;
        std::string body;
    };
    // Percent escapes and dot segments are resolved before the lookup, so "%2e" and "/./sub/../"
    // still reach served.mp4 and "/sub/" serves its index.html. Each spelling that would leave the
    // root answers 404: "..", encoded dots or slashes, symlinks, a leading double slash, or an
    // absolute-form URI. An encoded NUL and a truncated escape also answer 404.
    const Case cases[] = {
        {"/served.mp4", 200, "served"},
        {"/served%2emp4", 200, "served"},
        {"/served.mp4?t=1", 200, "served"},
        {"/./sub/../served.mp4", 200, "served"},
        {"/sub/", 200, "index"},
        {"/other.mp4", 404, ""},
        {"/missing.mp4", 404, ""},
        {"/" + up + "/secret.mp4", 404, ""},
        {"/%2e%2e/" + outside.filename().string() + "/secret.mp4", 404, ""},
        {"/sub/../../" + outside.filename().string() + "/secret.mp4", 404, ""},
        {"/..%2f" + outside.filename().string() + "%2fsecret.mp4", 404, ""},
        {"/served.mp4%00.jpg", 404, ""},
        {"/served.mp4%0", 404, ""},
        {"/link.mp4", 404, ""},
        {"/linkdir/secret.mp4", 404, ""},
        {"//etc/passwd", 404, ""},
        {"/%2Fetc%2Fpasswd", 404, ""},
        {"http://127.0.0.1/served.mp4", 404, ""},
        {"/bundle/logo.png", 200, "logo"},
        {"/_bundle/logo.png", 200, "logo"},
        {"/bundle/../../etc/passwd", 404, ""},
        {"/bundle/%2e%2e", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        RawResponse r = fetch(s.port(), "GET", c.uri);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }

    // A handed-out name stays served when a new file takes its place (a remuxed copy made
    // again); the file that left it is not served under another name.
    std::filesystem::rename(s.root / "served.mp4", s.root / "moved.mp4");
    writeFile(s.root / "fresh.tmp", "fresh");
    std::filesystem::rename(s.root / "fresh.tmp", s.root / "served.mp4");
    // The replacement's bytes are served under the handed-out name.
    EXPECT_EQ(fetch(s.port(), "GET", "/served.mp4").body, "fresh");
    EXPECT_EQ(fetch(s.port(), "GET", "/moved.mp4").status, 404);
}

TEST(OVLHTTPConnectionRoutes, FileTypeComesFromTheSharedSuffixTable) {
    struct Case {
        const char* file;
        const char* contentType;
        bool acceptRanges;
    };
    // The suffix is matched regardless of case ("a.WMV"), and suffixes missing from the table fall
    // back to application/octet-stream; among these rows only the jpg answer lacks Accept-Ranges.
    const Case cases[] = {
        {"a.avi", "video/avi", true},
        {"a.mkv", "video/x-matroska", true},
        {"a.WMV", "video/x-ms-wmv", true},
        {"a.mp4", "video/mp4", true},
        {"a.mov", "video/quicktime", true},
        {"a.jpg", "image/jpeg", false},
        {"a.jpeg", "application/octet-stream", true},  // not in the table
        {"a.gif", "application/octet-stream", true},
        {"a.m4a", "audio/mp4a-latm", true},
    };
    TestServer s;
    s.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // All rows share one server, each serving its own file.
        s.serve(c.file, "DATA");
        RawResponse r = fetch(s.port(), "GET", std::string("/") + c.file);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-type"), c.contentType);
        EXPECT_EQ(r.header("Accept-Ranges").has_value(), c.acceptRanges);
    }
}

TEST(OVLHTTPConnectionRoutes, FileHeadersFollowTheReceiver) {
    struct Case {
        const char* name;
        std::string file;
        std::function<void(FakeRules&)> configure;
        std::string contentType;
        std::optional<std::string> features;
        bool acceptRanges;
    };
    // With the extension map, the features come from the path rule for "jpg"; mapping only the
    // content type switches the features to the type rule. The Toshiba workaround replaces the
    // features only in the mp4 row, and the override supplies both the type and the features.
    // Accept-Ranges is missing exactly in the rows answered as image/jpeg.
    const Case cases[] = {
        {"plain mp4", "clip.mp4", [](FakeRules&) {}, "video/mp4", "path:mp4:TestTV", true},
        {"png answered as jpeg", "pic.png",
         [](FakeRules& r) {
             r.extensionMap["png"] = "jpg";
             r.contentTypeMap["image/jpeg"] = "image/jpeg";
         },
         "image/jpeg", "path:jpg:TestTV", false},
        {"content type mapped", "pic.png", [](FakeRules& r) { r.contentTypeMap["image/png"] = "image/jpeg"; },
         "image/jpeg", "type:image/jpeg", false},
        {"Toshiba mp4", "clip.mp4", [](FakeRules& r) { r.workarounds.insert("ToshibaSpecificContentFeatures"); },
         "video/mp4", "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000", true},
        {"Toshiba other type", "pic.png", [](FakeRules& r) { r.workarounds.insert("ToshibaSpecificContentFeatures"); },
         "image/png", "path:png:TestTV", true},
        {"receiver-specific type", "clip.avi",
         [](FakeRules& r) { r.contentTypeOverride = std::make_pair("video/avi", "DLNA.ORG_PN=AVI"); }, "video/avi",
         "DLNA.ORG_PN=AVI", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per row, so each row's rules are in the config before start().
        TestServer s;
        auto rules = std::make_shared<FakeRules>();
        c.configure(*rules);
        s.config.receiverRules = rules;
        s.start();
        s.serve(c.file, "PNGDATA");
        RawResponse r = fetch(s.port(), "GET", "/" + c.file);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "PNGDATA");  // the requested file's bytes whatever the type says
        EXPECT_EQ(r.header("Content-type"), c.contentType);
        EXPECT_EQ(r.header("contentFeatures.dlna.org"), c.features);
        EXPECT_EQ(r.header("transferMode.dlna.org"), "Streaming");
        EXPECT_EQ(r.header("Accept-Ranges").has_value(), c.acceptRanges);
        // File answers here carry no Content-Length, whatever the receiver rules say.
        EXPECT_FALSE(r.header("Content-Length"));
    }
}

TEST(OVLHTTPConnectionRoutes, ScreenContextPathsGetNoLengthOrRangeHeaders) {
    TestServer s;
    auto delegate = std::make_shared<FakeStreamingDelegate>();
    std::mutex mutex;
    std::vector<bool> resets;
    // Claims every path beginning with "/mirror"; rfind with position 0 only tests for a match at
    // the start.
    delegate->willRespond = [](const std::string& path) { return path.rfind("/mirror", 0) == 0; };
    // Records each reset flag under the mutex, since respond is called from the server side while
    // the test reads the list at the end; every call returns a fresh chunked body "ts".
    delegate->respond = [&](const std::string&, const std::shared_ptr<OVLHTTPConnection>&, bool reset) {
        std::lock_guard lock(mutex);
        resets.push_back(reset);
        struct Chunked : OVLDataResponse {
            Chunked() : OVLDataResponse({'t', 's'}) {}
            bool isChunked() override { return true; }
        };
        return std::make_shared<Chunked>();
    };
    s.config.delegate = FakeStreamingDelegate::lookup(delegate);
    s.start();
    struct Case {
        const char* uri;
        bool exempt;
    };
    // Lowercase hex ids after "/mirror/", including none, and a query holding only a token
    // parameter (whatever its value) get neither Content-Length nor Accept-Ranges. Uppercase hex,
    // a further slash, or another query parameter gets the usual "Content-Length: 0" and
    // "Accept-Ranges: bytes".
    const Case cases[] = {
        {"/mirror/0a1b2c", true},
        {"/mirror/", true},
        {"/mirror/0A1B2C", false},
        {"/mirror/0a1b/2c", false},
        {"/mirror/0a1b2c?x=1", false},
        {"/mirror/0a1b2c?token=abc", true},  // the live-stream token
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        RawResponse r = fetch(s.port(), "GET", c.uri);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "ts");
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(r.header("Content-Length").has_value(), !c.exempt);
        if (!c.exempt) {
            EXPECT_EQ(r.header("Content-Length"), "0");
            EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        } else {
            EXPECT_FALSE(r.header("Accept-Ranges"));
        }
    }
    // One HEAD after the GET rows, so the delegate must have been called once per request, with
    // the last call made for HEAD.
    fetch(s.port(), "HEAD", "/mirror/0a1b2c");
    std::lock_guard lock(mutex);
    ASSERT_EQ(resets.size(), std::size(cases) + 1);
    EXPECT_TRUE(resets.front());   // GET starts the stream afresh
    EXPECT_FALSE(resets.back());   // HEAD does not
}
