/*
 * Checks the path from HLS to DLNA clients. OVLHLSTransportStreamHandler takes raw bytes, finds
 * 188-byte MPEG-TS packets in them and hands them out as 192-byte units: four zero bytes, then the
 * packet. OVLHLSStreamReader answers read requests from that handler on a run loop, pausing and
 * padding with null packets when little is waiting. HLSRouteTest runs the test server against
 * ffmpeg-made media from a loopback origin and reads its /hls/ and /hls_native/ routes with curl,
 * checking the served bytes, headers and decoded frames.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/HLS/OVLHLSStreamReader.h"
#include "OVLDLNA/HLS/OVLHLSTransportStreamHandler.h"
#include "OVLDLNA/HLS/OVLTSStreamDecoder.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/HLSTestMedia.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/PeerAvailability.h"
#include "platform/ManualRunLoop.h"
#include "fakes/WaitUntil.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// n packets of PID 0x100 whose payload bytes carry their index.
platform::Bytes packets(size_t n, uint8_t fill = 0) {
    // Byte 0 is the sync byte 0x47, bytes 1-2 put the PID at 0x100, and byte 3 marks payload only
    // with continuity counter i mod 16.
    platform::Bytes out;
    for (size_t i = 0; i < n; ++i) {
        platform::Bytes p(188, uint8_t(fill + i));
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = uint8_t(0x10 | (i & 0xF));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

bool isUnitOf(const platform::Bytes& out, size_t unit, const platform::Bytes& in, size_t packet) {
    // Unit n starts at n * 192. Its first four bytes must be zero and the remaining 188 must match
    // the packet.
    const uint8_t* u = out.data() + unit * 192;
    return u[0] == 0 && u[1] == 0 && u[2] == 0 && u[3] == 0 && std::equal(u + 4, u + 192, in.begin() + long(packet * 188));
}

TEST(OVLHLSTransportStreamHandler, CutsPacketsAcrossWritesIntoPrefixedUnits) {
    OVLHLSTransportStreamHandler handler;
    const platform::Bytes in = packets(6);
    // 1000 bytes = 5 * 188 + 60, so five units of 192 are ready and 60 bytes wait for the rest of
    // the sixth packet.
    handler.writeData(platform::Bytes(in.begin(), in.begin() + 1000));  // 5 packets and 60 bytes
    EXPECT_EQ(handler.dataAvailable(), 5u * 192);
    EXPECT_EQ(handler.inputBufferLength(), 60u);
    handler.writeData(platform::Bytes(in.begin() + 1000, in.end()));
    const platform::Bytes out = handler.readDataWithLength(6 * 192);
    ASSERT_EQ(out.size(), 6u * 192);
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(isUnitOf(out, i, in, i)) << i;
    // Once all six units are read, even a one-byte read returns nothing.
    EXPECT_TRUE(handler.readDataWithLength(1).empty());
}

TEST(OVLHLSTransportStreamHandler, FindsThePacketsAgainAfterJunkOrACutPacket) {
    OVLHLSTransportStreamHandler handler;
    const platform::Bytes a = packets(3, 10), b = packets(3, 50);
    platform::Bytes stream = {0x12, 0x47, 0x00, 0x47, 0x99};  // junk, with stray sync bytes
    stream.insert(stream.end(), a.begin(), a.end());
    stream.insert(stream.end(), b.begin(), b.begin() + 100);  // a segment that ended early
    // Leading junk, stray 0x47 bytes included, is skipped. The cut first packet of b is dropped
    // once the full b follows, so a0..a2 and b0..b2 come out whole.
    handler.writeData(stream);
    handler.writeData(b);
    const platform::Bytes out = handler.readDataWithLength(handler.dataAvailable());
    ASSERT_EQ(out.size(), 6u * 192);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(isUnitOf(out, i, a, i)) << i;
        EXPECT_TRUE(isUnitOf(out, 3 + i, b, i)) << i;
    }
}

TEST(OVLHLSTransportStreamHandler, KeepsAbout2_5MiBServedForTheNextRequest) {
    OVLHLSTransportStreamHandler handler;
    // 3 MiB of units, which is 16384 packets.
    const size_t count = 3 * 1024 * 1024 / 192;
    handler.writeData(packets(count));
    const uint64_t block = 192 * 1000;
    uint64_t served = 0;
    // Reads 192000-byte blocks until the served total passes kServedBytesKept by more than one
    // block.
    while (served <= OVLHLSTransportStreamHandler::kServedBytesKept + block) {
        ASSERT_EQ(handler.readDataWithLength(block).size(), block);
        served += block;
    }
    const uint64_t left = handler.dataAvailable();
    EXPECT_EQ(left, count * 192 - served);
    // resetConnection puts the kept served bytes back. With block-sized reads, the amount can be
    // off by one block either way.
    handler.resetConnection();
    const uint64_t behind = handler.dataAvailable() - left;
    EXPECT_GE(behind, OVLHLSTransportStreamHandler::kServedBytesKept - block);
    EXPECT_LE(behind, OVLHLSTransportStreamHandler::kServedBytesKept + block);
}

// The reader's pace on a manual clock: with little waiting, a read answers after one second.
TEST(OVLHLSStreamReaderPacing, ReadsPauseOneSecondThenAnswerWhatWaitsOrNullPackets) {
    struct Case {
        const char* name;
        size_t waitingPackets;
        uint64_t length;
        bool pauses;
        uint64_t answered;
        bool nullPackets;
    };
    // Traced: with nothing waiting and 100000 asked, the answer after 1 s is 512 null units, 98304
    // bytes. A request of 2000 is under 16 units (3072 bytes) and gets an empty answer. 1595 units
    // (306240 bytes) fall short of 524288, so the pause comes and all of them are answered. 3000
    // units (576000 bytes) cover 100000 and answer at once with exactly that many bytes.
    const Case cases[] = {
        {"empty, 100000 asked", 0, 100000, true, 512 * 192, true},
        {"empty, less than 16 units asked", 0, 2000, true, 0, true},
        {"300000 waiting, 524288 asked", 1595, 524288, true, 1595 * 192, false},
        {"enough waiting: no pause", 3000, 100000, false, 100000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ManualRunLoop loop;
        // An empty context and a fake HTTP client mean only bytes written to streamhandler can be
        // served.
        auto reader = std::make_shared<OVLHLSStreamReader>(std::weak_ptr<OVLHLSClientContext>(), std::make_shared<fakes::FakeHttpClient>());
        if (c.waitingPackets) reader->streamhandler().writeData(packets(c.waitingPackets));
        std::optional<platform::Bytes> answer;
        // The loop carries the pause, and the answer is captured when the callback runs.
        reader->readDataOfLength(c.length, [&](platform::Bytes b) { answer = std::move(b); }, &loop);
        if (c.pauses) {
            loop.advance(999ms);
            EXPECT_FALSE(answer);
            loop.advance(1ms);
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->size(), c.answered);
        if (!c.nullPackets) continue;
        for (size_t n = 0; n < answer->size() / 192; ++n) {
            const uint8_t* u = answer->data() + n * 192;
            // Each null unit is four zero bytes, then 0x47, PID 0x1FFF, payload only with counter
            // n mod 16, and 0xFF filler.
            ASSERT_EQ(std::vector<uint8_t>(u, u + 8), (std::vector<uint8_t>{0, 0, 0, 0, 0x47, 0x1F, 0xFF, uint8_t(0x10 | (n % 16))}));
            ASSERT_TRUE(std::all_of(u + 8, u + 192, [](uint8_t b) { return b == 0xFF; }));
        }
    }
}

TEST(OVLHLSStreamReaderPacing, AStoppedReaderAnswersNothing) {
    platform::ManualRunLoop loop;
    auto reader = std::make_shared<OVLHLSStreamReader>(std::weak_ptr<OVLHLSClientContext>(), std::make_shared<fakes::FakeHttpClient>());
    bool answered = false;
    reader->readDataOfLength(100000, [&](platform::Bytes) { answered = true; }, &loop);
    // Stopping drops the pending paused read, and a later read answers nothing either.
    reader->stopReading();
    loop.advance(2s);
    reader->readDataOfLength(100000, [&](platform::Bytes) { answered = true; }, nullptr);
    EXPECT_FALSE(answered);
}

// Real HLS from ffmpeg on a loopback origin, pulled from "/hls/" of our server by curl.
class HLSRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg/ffprobe not installed");
        // The read pauses run in real time here: the peers read at their own pace.
        server.config.timerLoop = &server.net;
        server.start();
    }

    // Opens a context for the origin's playlist and waits up to kPatience for its completion,
    // expecting no error.
    std::shared_ptr<OVLHLSClientContext> open(fakes::HLSFolderOrigin& origin, const std::string& path = "/index.m3u8") {
        auto context = server.hlsClient->createContextWithPlaylistURL(origin.url(path), "TestTV");
        std::promise<std::optional<OVLHLSError>> opened;
        context->openWithCompletionBlock([&](std::optional<OVLHLSError> error) { opened.set_value(error); });
        auto future = opened.get_future();
        EXPECT_EQ(future.wait_for(fakes::kPatience), std::future_status::ready);
        EXPECT_FALSE(future.get());
        return context;
    }
    std::filesystem::path pull(const std::string& contextID, const std::string& name, int maxSeconds = 40,
                               fakes::CurlResult* result = nullptr) {
        // Pulls /hls/<contextID> once with curl's time cap and keeps the body in the scratch
        // folder for ffprobe.
        auto r = fakes::curl(server.url("/hls/" + contextID), "--max-time " + std::to_string(maxSeconds));
        const auto file = media.path() / name;
        fakes::writeBytesFile(file, r.body);
        if (result) *result = r;
        return file;
    }
    // Video presentation times in stream order.
    static std::vector<long> videoPTS(const std::filesystem::path& file) {
        // ffprobe prints one pts per video packet. N/A lines are skipped.
        std::istringstream out(fakes::runShell("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 '" +
                                               file.string() + "' 2>/dev/null"));
        std::vector<long> pts;
        for (std::string line; std::getline(out, line);)
            if (!line.empty() && line != "N/A") pts.push_back(std::stol(line));
        return pts;
    }

    fakes::TestServer server;
    fakes::ScratchDir media{"hls-route"};
};

TEST_F(HLSRouteTest, VODIsServedAsOneRepackedStreamThatEnds) {
    ASSERT_TRUE(fakes::makeHLS(media.path(), 4));
    fakes::HLSFolderOrigin origin(media.path());
    // One segment's download breaks off half-way once: the retry must not serve its first half twice.
    origin.setOverride("/seg1.ts", {200, fakes::readBytesFile(media.path() / "seg1.ts"), {}, false, 9000, true}, 1);
    auto context = open(origin);
    fakes::CurlResult result;
    const auto file = pull(context->contextID(), "vod.m2ts", 40, &result);
    EXPECT_EQ(result.exitCode, 0);  // the body ended by itself
    EXPECT_EQ(result.header("content-type"), std::optional<std::string>("video/vnd.dlna.mpeg-tts"));
    EXPECT_EQ(result.header("contentfeatures.dlna.org"),
              std::optional<std::string>("DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000"));
    // The whole body is made of 192-byte units.
    ASSERT_EQ(result.body.size() % 192, 0u);
    EXPECT_EQ(fakes::decodeErrors(file), "");
    EXPECT_EQ(fakes::probeCodecs(file), "h264,aac");
    // Four segments give 100 video frames.
    EXPECT_EQ(fakes::probeCount(file, "v"), 100);
    // One broken download and one retry.
    EXPECT_EQ(origin.requestsFor("/seg1.ts"), 2);
    const auto pts = videoPTS(file);
    // Strictly increasing PTS shows that no frame from seg1's first half repeats.
    EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end()) && std::adjacent_find(pts.begin(), pts.end()) == pts.end());
}

TEST_F(HLSRouteTest, LiveReaderSkipsAnErrorPageAndJumpsToTheWindowItFellBehind) {
    ASSERT_TRUE(fakes::makeHLS(media.path(), 10));
    fakes::HLSFolderOrigin origin(media.path());
    // The origin shows a live window of three segments, and seg3 answers 404 with an HTML page. A
    // thread moves the window every 700 ms until the pull ends.
    origin.setLive(3);
    origin.setOverride("/seg3.ts", {404, "<html>gone</html>", {}, false, std::nullopt, false});
    auto context = open(origin);
    std::atomic<bool> done{false};
    std::thread window([&] {
        while (!done) {
            std::this_thread::sleep_for(700ms);
            origin.advance();
        }
    });
    fakes::CurlResult result;
    const auto file = pull(context->contextID(), "live.m2ts", 40, &result);
    done = true;
    window.join();
    EXPECT_EQ(result.exitCode, 0);  // the ended playlist ended the body
    // The error page's bytes never reach the body.
    EXPECT_EQ(result.body.find("<html>"), std::string::npos);
    EXPECT_GE(origin.requestsFor("/seg3.ts"), 1);
    // The last segment is fetched exactly once.
    EXPECT_EQ(origin.requestsFor("/seg9.ts"), 1);
    EXPECT_EQ(fakes::decodeErrors(file), "");
    const auto pts = videoPTS(file);
    ASSERT_FALSE(pts.empty());
    EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end()) && std::adjacent_find(pts.begin(), pts.end()) == pts.end());
    // Segments 0-2, then from the window's start on: never segment 3, and the last one.
    const int frames = fakes::probeCount(file, "v");
    // At 25 frames per segment, as in the VOD test, this allows between 4 and 9 segments' worth.
    EXPECT_GE(frames, 4 * 25);
    EXPECT_LE(frames, 9 * 25);
}

TEST_F(HLSRouteTest, StalledOriginNeitherStallsTheServerNorLosesWhatArrived) {
    ASSERT_TRUE(fakes::makeHLS(media.path(), 2));
    fakes::HLSFolderOrigin origin(media.path());
    // seg0's override stalls after 188 * 100 bytes, the 100 packets checked at the end.
    origin.setOverride("/seg0.ts", {200, fakes::readBytesFile(media.path() / "seg0.ts"), {}, false, 188 * 100, false});
    auto context = open(origin);
    fakes::CurlResult stalled;
    // The pull runs on its own thread with a 4 s cap while the main thread probes the server.
    std::thread reader([&] { pull(context->contextID(), "stalled.m2ts", 4, &stalled); });
    ASSERT_TRUE(fakes::waitUntil([&] { return origin.requestsFor("/seg0.ts") == 1; }));
    std::vector<double> pings;
    for (int i = 0; i < 3; ++i)
        pings.push_back(std::stod(fakes::runShell("curl -s -o /dev/null -w '%{time_total}' '" + server.url("/ping") + "'")));
    reader.join();
    std::sort(pings.begin(), pings.end());
    EXPECT_LT(pings[1], 0.1);
    // What the origin sent before it stalled was served, re-packed and fixed.
    std::string first = fakes::readBytesFile(media.path() / "seg0.ts");
    OVLTSStreamDecoder fixer;
    // Each 188-byte packet of the file goes through decodePacket via a writable pointer into
    // first, before first supplies the expected bytes.
    for (size_t i = 0; i + 188 <= first.size(); i += 188) fixer.decodePacket(reinterpret_cast<uint8_t*>(first.data() + i));
    ASSERT_GE(stalled.body.size(), 100u * 192);
    for (size_t i = 0; i < 100; ++i)
        ASSERT_EQ(stalled.body.substr(i * 192, 192), std::string(4, '\0') + first.substr(i * 188, 188)) << i;
}

TEST_F(HLSRouteTest, PlaylistThatListsItselfFailsToOpen) {
    fakes::LoopbackHttpServer origin;
    // Every request returns a master whose only variant is loop.m3u8 again.
    origin.setHandler([&](const fakes::LoopbackHttpServer::Request&) {
        return fakes::LoopbackHttpServer::Reply{200, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nloop.m3u8\n", {}};
    });
    auto context = server.hlsClient->createContextWithPlaylistURL(origin.baseUrl() + "/loop.m3u8", "TestTV");
    std::promise<std::optional<OVLHLSError>> opened;
    context->openWithCompletionBlock([&](std::optional<OVLHLSError> error) { opened.set_value(error); });
    auto future = opened.get_future();
    ASSERT_EQ(future.wait_for(fakes::kPatience), std::future_status::ready);
    auto error = future.get();
    ASSERT_TRUE(error);
    // Opening fails with code 1, and the origin sees at most kMaxPlaylistLevels + 1 requests.
    EXPECT_EQ(error->code, 1);
    EXPECT_LE(origin.requests().size(), size_t(OVLHLSClientContext::kMaxPlaylistLevels) + 1);
}

TEST_F(HLSRouteTest, NativeRouteAnswersTheFilteredPlaylistWithItsByteLength) {
    fakes::LoopbackHttpServer origin;
    // The master holds a comment, an audio rendition with a UTF-8 name and two variants.
    const std::string master =
        "#EXTM3U\n# a comment\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Fran\xC3\xA7" "ais\",URI=\"fr.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1920x1080\nhi.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=416x234\nlow.m3u8\n";
    origin.setHandler([&](const fakes::LoopbackHttpServer::Request&) {
        return fakes::LoopbackHttpServer::Reply{200, master, {}};
    });
    auto context = server.hlsClient->createContextWithPlaylistURL(origin.baseUrl() + "/master.m3u8", "TestTV");
    std::promise<std::optional<OVLHLSError>> opened;
    context->openNativeHLS([&](std::optional<OVLHLSError> error) { opened.set_value(error); });
    ASSERT_FALSE(opened.get_future().get());
    auto result = fakes::curl(server.url("/hls_native/" + context->contextID()));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.header("content-type"), std::optional<std::string>("application/x-mpegurl"));
    EXPECT_EQ(result.header("content-length"), std::optional<std::string>(std::to_string(result.body.size())));
    // Served result: the comment is dropped, the rendition is kept byte for byte, only the 3000000
    // variant is kept with its URI made absolute, and there is no trailing newline.
    const std::string expected = "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Fran\xC3\xA7" "ais\",URI=\"fr.m3u8\"\n"
                                 "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1920x1080\n" +
                                 origin.baseUrl() + "/hi.m3u8";
    EXPECT_EQ(result.body, expected);
    // Unknown context IDs get 404 on both routes.
    EXPECT_EQ(fakes::curl(server.url("/hls_native/0000")).status, 404);
    EXPECT_EQ(fakes::curl(server.url("/hls/0000")).status, 404);
}

}  // namespace
}  // namespace orv
