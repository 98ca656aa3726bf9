/*
 * Runs the real OVLPlaybackTask against the harness's scripted, auto-answering renderer. Media
 * comes from a local test origin, alongside a real relay service on loopback and a curl HTTP
 * client. SetUp starts the relay's network loop, builds the relay, installs a playback task maker
 * whose services point at the relay and the HLS client, and serves a redirecting MP4 and several
 * HLS playlists. Tests queue a playback task and pump the harness clock in small steps with
 * runUntil while the network answers in real time. They then check the URI the scripted device
 * received, the resource fields the task updated and, for HLS, the context the client holds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "OVLDLNA/Families/Roku/RokuFinder.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Proxy/OVLProxyServiceImpl.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLPlaybackOptions.h"
#include "fakes/CallLog.h"
#include "fakes/FakeRokuFinder.h"
#include "fakes/HLSTestMedia.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/PeerAvailability.h"
#include "fakes/RendererHarness.h"
#include "fakes/TestMediaOrigin.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"

namespace orv {
namespace {

using fakes::RendererHarness;

// The real playback task on a scripted renderer, with remote media on a test origin and the
// real relay: redirects are followed before the receiver hears of the media, and a receiver
// that needs the relay gets the relay's URL, which serves the origin's bytes.
class PlaybackTaskRemoteMedia : public ::testing::Test {
protected:
    void SetUp() override {
        net.start();
        OVLProxyServiceConfig config;
        config.center = &platform::NotificationCenter::defaultCenter();
        config.ioContext = &net.ioContext();
        // With both port bounds at 0, the tests read the port back through portNumber and
        // URLString rather than assuming one.
        config.timerLoop = &relayTimers;
        config.firstPort = 0;
        config.lastPort = 0;
        config.listenAddress = "127.0.0.1";
        config.wifiIPAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        config.http = http;
        config.capabilities = h.capabilities;
        config.gateway = h.gateway;
        relay = OVLProxyServiceImpl::create(config);
        // Every test needs a running relay, so a failed start stops SetUp here.
        ASSERT_TRUE(relay->start());
        OVLPlaybackTask::Services s;
        s.hlsClient = hlsClient;
        s.http = http;
        // The HLS cases check the sent URI against this same prefix.
        s.httpServerURL = [] { return std::string("http://10.0.0.2:8080/"); };
        s.proxyService = relay;
        h.services.makePlaybackTask = OVLPlaybackTask::maker(std::move(s));
        h.controller->setAutoAnswer(true);
        // /start answers 302 to /final.mp4, whose header carries DLNA.ORG_OP=01. The 300000-byte
        // body lets a relayed copy be compared byte for byte.
        origin.serve("/final.mp4", {.body = body, .headers = {{"contentFeatures.dlna.org", "DLNA.ORG_OP=01"}}});
        origin.serve("/start", {.redirectStatus = 302, .location = "/final.mp4"});
        // The two segments add up to 9.25, which the HLS test expects to read as a length of 9.
        // /live.m3u8 gets no EXT-X-ENDLIST, so it is expected to have length 0.
        const std::string vod = "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:4.5,\na.ts\n#EXTINF:4.75,\nb.ts\n";
        for (const char* path : {"/vod.m3u8", "/liveOVLNoProxy.m3u8"})
            origin.serve(path, {.body = vod + "#EXT-X-ENDLIST\n", .contentType = "application/vnd.apple.mpegurl"});
        // The capitalised content type checks that HLS is recognised whatever the case.
        origin.serve("/CAPS.m3u8", {.body = vod + "#EXT-X-ENDLIST\n", .contentType = "APPLICATION/X-MPEGURL"});
        origin.serve("/live.m3u8", {.body = vod, .contentType = "application/x-mpegURL"});
    }
    void TearDown() override {
        // Renderers go first, then the relay, then its network loop.
        h.renderers.clear();
        relay->stop();
        relay.reset();
        net.stop();
    }
    // The follower and the relay answer in real time; the main loop's time moves meanwhile.
    void runUntil(const std::function<bool()>& done) {
        // Runs at most 400 rounds of 0.05 virtual seconds, with a 5 ms real sleep each. A
        // condition that never holds gives up after 20 virtual seconds and at least 2 real ones.
        for (int i = 0; i < 400 && !done(); ++i) {
            h.run(0.05);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The task the renderer was handed last, kept beyond its end.
    std::shared_ptr<OVLPlaybackTask> play(const std::shared_ptr<OVLMediaRenderer>& r,
                                          const std::shared_ptr<OVLMediaItem>& item,
                                          std::shared_ptr<const OVLPlaybackOptions> options = nullptr) {
        // The scripted device is reset to no track, and to NO_MEDIA_PRESENT unless holdState is
        // set. A nonempty trackURI later therefore means this task sent it.
        auto scripted = h.controller->device();
        scripted.trackURI.clear();
        if (!scripted.holdState) scripted.transportState = "NO_MEDIA_PRESENT";
        h.controller->setDevice(scripted);
        r->addPlaybackTask(item, 1, std::move(options));
        auto queue = r->taskManager()->taskQueue();
        // The task is read from the back of the queue right after adding, so the returned pointer
        // outlives its removal; it is null when nothing was queued.
        return queue.empty() ? nullptr : std::dynamic_pointer_cast<OVLPlaybackTask>(queue.back());
    }

    // Declared first so that it goes last: the harness drains a main loop that still holds
    // relay connections, whose sockets belong to this context.
    platform::AsioRunLoop net{"remote-media-net"};
    RendererHarness h;
    std::shared_ptr<platform::HttpClient> http = std::make_shared<platform::CurlHttpClient>();
    std::shared_ptr<OVLHLSClient> hlsClient = std::make_shared<OVLHLSClient>(http);
    platform::ManualRunLoop relayTimers;
    std::shared_ptr<OVLProxyServiceImpl> relay;
    fakes::TestMediaOrigin origin;
    const std::string body = std::string(300000, 'm');
};

// A direct send gets the redirect's target. needsProxy, or a maximum URL length of 20 that is
// shorter than the resolved URL, makes the renderer use the relay instead.
TEST_F(PlaybackTaskRemoteMedia, ResolvesRedirectsAndRelaysWhereTheReceiverNeedsIt) {
    struct Case {
        const char* name;
        bool needsProxy;
        int32_t maxURLLength;
        bool relayed;
    } const cases[] = {
        {"direct", false, 1024, false},
        {"receiver needs the relay", true, 1024, true},
        {"URL longer than the receiver takes", false, 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = h.controller->device();
        scripted.trackURI.clear();
        h.controller->setDevice(scripted);
        auto device = h.makeDevice();
        device->setNeedsProxy(c.needsProxy);
        device->setMaxDLNAURLLength(c.maxURLLength);
        auto r = h.makeRenderer(device);
        auto item = RendererHarness::item(origin.url("/start"));
        r->addPlaybackTask(item, 1, nullptr);
        runUntil([&] { return !h.controller->device().trackURI.empty(); });
        const std::string sent = h.controller->device().trackURI;
        // Following the redirect also sets the resource's content type to video/mp4.
        EXPECT_EQ(item->mainResource()->contentType().value_or(""), "video/mp4");
        EXPECT_EQ(r->usingProxy(), c.relayed);
        if (!c.relayed) {
            EXPECT_EQ(sent, origin.url("/final.mp4"));
        } else {
            // A relayed URI must start with the relay's URL followed by /proxy/. Its path is then
            // requested raw on the relay port and must return 200 with the origin's body.
            ASSERT_EQ(sent.rfind(relay->URLString() + "/proxy/", 0), 0u) << sent;
            fakes::RawClient client(relay->portNumber());
            client.send("GET " + sent.substr(relay->URLString().size()) + " HTTP/1.1\r\n\r\n");
            auto reply = client.readResponse();
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(reply.body == body);
        }
        // Renderers are cleared after each case, so the next case's renderer is the only one
        // holding tasks.
        h.renderers.clear();
    }
}

TEST_F(PlaybackTaskRemoteMedia, UnreachableMediaEndsTheTaskWithoutSendingIt) {
    auto r = h.makeRenderer();
    // Nothing answers at port 1 on loopback, so resolving fails: the task leaves the queue and the
    // device never receives a URI.
    r->addPlaybackTask(RendererHarness::item("http://127.0.0.1:1/gone.mp4"), 1, nullptr);
    runUntil([&] { return r->taskManager()->taskQueue().empty(); });
    EXPECT_TRUE(r->taskManager()->taskQueue().empty());
    EXPECT_EQ(h.controller->device().trackURI, "");
}

TEST_F(PlaybackTaskRemoteMedia, RokuGetsTheURLAtTheEndOfItsRedirects) {
    auto log = std::make_shared<fakes::CallLog>();
    auto roku = std::make_shared<fakes::FakeRokuFinder>(log);
    // The fake finder is registered under OVLFamilyFinders::roku and logs each playMedia call as
    // URL and content type.
    h.services.finders.add(&OVLFamilyFinders::roku, std::shared_ptr<RokuFinder>(roku));
    struct Case {
        const char* name;
        std::string url;
        std::shared_ptr<const OVLPlaybackOptions> options;
        std::string expected;  // empty: the player is not asked
    } const cases[] = {
        {"followed to the final answer, with its type", origin.url("/start"), nullptr,
         "roku.playMedia " + origin.url("/final.mp4") + " video/mp4"},
        {"no following asked: as it is, with the forced type", origin.url("/start"),
         std::make_shared<OVLPlaybackOptions>(false, true, false, std::string("video/x-matroska"), std::nullopt),
         "roku.playMedia " + origin.url("/start") + " video/x-matroska"},
        {"unreachable: nothing is played", "http://127.0.0.1:1/gone.mp4", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->take();
        auto r = h.makeRenderer(h.makeDevice(OVLRendererKind::Roku, "Roku"));
        r->addPlaybackTask(RendererHarness::item(c.url), 1, c.options);
        runUntil([&] { return !log->calls().empty(); });
        if (c.expected.empty()) {
            EXPECT_TRUE(log->calls().empty());  // after the wait above ran out
        } else {
            EXPECT_EQ(log->take(), std::vector<std::string>{c.expected});
        }
        h.renderers.clear();
    }
}

// This is the DLNA field expected on a resource sent as a native HLS playlist copy.
constexpr const char* kDLNAFieldHLS =
    "DLNA.ORG_PN=HLS;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01500000000000000000000000000000";

// A renderer without native HLS gets a re-packed stream under hls/, and the resource becomes an
// HLS proxy taking the context's type and protocol info. A renderer with native HLS gets the
// playlist copy under hls_native/ with the mpegurl type. The liveOVLNoProxy path is sent unchanged
// and opens no context.
TEST_F(PlaybackTaskRemoteMedia, HLSGoesThroughOurStreamOrOurPlaylistCopy) {
    struct Case {
        const char* name;
        const char* path;
        bool nativeHLS;
        const char* route;  // nullptr: the origin's URL itself, no context
        bool proxied;
        int64_t duration;
    } const cases[] = {
        {"re-packed for a renderer without HLS", "/vod.m3u8", false, "hls/", true, 9},
        {"a type in capitals is HLS too", "/CAPS.m3u8", false, "hls/", true, 9},
        {"our playlist copy for a renderer with HLS", "/vod.m3u8", true, "hls_native/", false, 9},
        {"a live playlist has no length", "/live.m3u8", true, "hls_native/", false, 0},
        {"a no-proxy URL goes to the renderer as it is", "/liveOVLNoProxy.m3u8", true, nullptr, false, 0},
    };
    const std::string server = "http://10.0.0.2:8080/";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = h.makeDevice();
        device->setSupportsNativeHLS(c.nativeHLS);
        auto r = h.makeRenderer(device);
        auto item = RendererHarness::item(origin.url(c.path));
        auto task = play(r, item);
        ASSERT_TRUE(task);
        runUntil([&] { return !h.controller->device().trackURI.empty(); });
        const std::string sent = h.controller->device().trackURI;
        auto resource = item->mainResource();
        EXPECT_EQ(resource->isHLSProxy(), c.proxied);
        EXPECT_EQ(resource->duration(), c.duration);
        // HLS never switches the renderer to the relay, even when re-packed.
        EXPECT_FALSE(r->usingProxy());
        if (!c.route) {
            EXPECT_EQ(sent, origin.url(c.path));
            EXPECT_EQ(task->hlsContextId(), std::nullopt);
            h.renderers.clear();
            continue;
        }
        const std::string prefix = server + c.route;
        // The context ID is whatever follows the route prefix. It must be a bare segment with no
        // query or further path, and the task and the HLS client must both know it by that ID.
        ASSERT_EQ(sent.rfind(prefix, 0), 0u) << sent;
        const std::string id = sent.substr(prefix.size());
        EXPECT_EQ(id.find_first_of("?/"), std::string::npos) << "these routes take no token: " << sent;
        EXPECT_EQ(task->hlsContextId(), id);
        auto context = hlsClient->contextWithID(id);
        ASSERT_TRUE(context);
        EXPECT_EQ(context->playlistURL(), origin.url(c.path));
        if (c.proxied) {
            EXPECT_EQ(resource->contentType(), context->didlContentType());
            EXPECT_EQ(resource->DLNA_PN(), context->protocolInfo());
        } else {
            EXPECT_EQ(resource->contentType(), "application/vnd.apple.mpegurl");
            EXPECT_EQ(resource->DLNA_PN(), kDLNAFieldHLS);
        }
        // The receiver keeps reading after the task has seen it play.
        runUntil([&] { return h.controller->device().transportState == "PLAYING"; });
        EXPECT_EQ(h.controller->device().transportState, "PLAYING");
        // The context stays open while the device plays.
        EXPECT_FALSE(context->isClosed());
        h.renderers.clear();
    }
}

// holdState keeps the scripted device at STOPPED, so the task never sees playback and waits on the
// renderer's state. A STATUS_MEDIA_END transport status then closes the context, clears the task's
// ID and removes the context from the client.
TEST_F(PlaybackTaskRemoteMedia, TheHLSContextClosesWhenTheRendererReportsTheEnd) {
    auto scripted = h.controller->device();
    scripted.holdState = true;
    scripted.transportState = "STOPPED";
    h.controller->setDevice(scripted);
    auto r = h.makeRenderer();
    auto task = play(r, RendererHarness::item(origin.url("/vod.m3u8")));
    ASSERT_TRUE(task);
    // Played but never seen playing: the task waits on the renderer's state. The playlist is
    // looked at in real time first, so the URI is waited for before the exchange that follows.
    runUntil([&] { return !h.controller->device().trackURI.empty(); });
    // At least two requests seen and none pending means the exchange after the URI was sent has
    // settled before the context is read.
    runUntil([&] { return h.controller->requests().size() >= 2 && h.controller->pending().empty(); });
    h.run(1);
    const auto id = task->hlsContextId();
    ASSERT_TRUE(id);
    auto context = hlsClient->contextWithID(*id);
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->isClosed());
    scripted = h.controller->device();
    scripted.transportStatus = "STATUS_MEDIA_END";
    h.controller->setDevice(scripted);
    runUntil([&] { return context->isClosed(); });
    EXPECT_TRUE(context->isClosed());
    EXPECT_EQ(task->hlsContextId(), std::nullopt);
    EXPECT_FALSE(hlsClient->contextWithID(*id));
}

// Builds HLS media with makeHLS and serves it from a folder origin. A separate TestServer, with
// its own HLS client and timer loop, backs the task. The forced mpegurl type routes the item
// through hls/, and ffprobe reading the sent URL must find h264 and aac streams.
TEST_F(PlaybackTaskRemoteMedia, OurHLSRouteIsReadableByFFprobe) {
    if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg/ffprobe not installed");
    fakes::ScratchDir dir("task-hls");
    ASSERT_TRUE(fakes::makeHLS(dir.path(), 3));
    fakes::HLSFolderOrigin hls(dir.path());
    fakes::TestServer ours;
    ours.start();
    OVLPlaybackTask::Services s;
    s.hlsClient = ours.hlsClient;
    s.http = ours.http;
    s.httpServerURL = [&] { return ours.url("/"); };
    h.services.makePlaybackTask = OVLPlaybackTask::maker(std::move(s));

    auto r = h.makeRenderer();
    auto options = std::make_shared<OVLPlaybackOptions>(false, true, false,
                                                        std::string("application/vnd.apple.mpegurl"), std::nullopt);
    auto task = play(r, RendererHarness::item(hls.url("/index.m3u8")), options);
    ASSERT_TRUE(task);
    runUntil([&] { return !h.controller->device().trackURI.empty(); });
    const std::string sent = h.controller->device().trackURI;
    ASSERT_EQ(sent.rfind(ours.url("/hls/"), 0), 0u) << sent;

    // ffprobe runs on another thread and is capped at 60 seconds by timeout; its error output is
    // folded into the returned text.
    auto probe = std::async(std::launch::async, [sent] {
        return fakes::runShell("timeout 60 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + sent +
                               "' 2>&1");
    });
    // The server's paced reads wait on its timer loop: time moves on while ffprobe reads.
    while (probe.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        ours.timers.advance(std::chrono::milliseconds(100));
        ours.timers.runUntilIdle();
        // Each round moves the server's timers on by 100 ms and the harness by 0.05, so paced
        // reads progress without real waiting.
        h.run(0.05);
    }
    const std::string codecs = probe.get();
    // Finding both codec names shows the stream carries both video and audio.
    EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
    EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
}

}  // namespace
}  // namespace orv
