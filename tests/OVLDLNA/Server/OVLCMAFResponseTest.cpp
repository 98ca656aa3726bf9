/*
 * Tests OVLCMAFResponse and the CMAF live route. Each fragment the streaming delegate returns for
 * a pull is sent as one frame: a 40-byte header followed by the payload. The header holds the
 * "KWEN" magic, the payload length, the start CTS, the duration, the sequence number and the
 * flags, all little-endian, and every byte of the frame is XORed with kScrambleKey. The unit tests
 * drive a response directly, completing the fake delegate's held pulls by hand and draining bytes
 * with readDataOfLength. The server tests send raw HTTP to a TestServer backed by a
 * FakeStreamingDelegate and parse the body with takeFrame. Without chunked=true the body is one
 * frame and then a close; with it, pulls continue until a Finished answer or the receiver leaves.
 */
#include <gtest/gtest.h>

#include "fakes/HTTPTestSupport.h"
#include "OVLDLNA/Server/CMAFChunkFrame.h"
#include "OVLDLNA/Server/OVLCMAFResponse.h"
#include "OVLDLNA/Server/OVLHTTPConnectionBase.h"
#include "fakes/FakeStreamingDelegate.h"

using namespace orv;
using namespace orv::fakes;
using namespace std::chrono_literals;

namespace {

using Fragment = FakeStreamingDelegate::Fragment;

// Reads `bytes` bytes starting at `at` as a little-endian number: the loop walks from the highest
// index down and shifts each byte in, so the byte at `at` ends up lowest. For example, E8 03 00 00
// gives 0x03E8 = 1000. The caller must make sure that at + bytes fits inside s.
uint64_t readLE(const std::string& s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

// Header fields in the order they appear after the magic and the length, plus the payload with the
// XOR removed.
struct ParsedFrame {
    uint64_t startCTS, duration, sequenceNumber, flags;
    std::string fragment;
};

// The receiver's side: undo the scrambling and read one frame from the front of `wire`.
std::optional<ParsedFrame> takeFrame(std::string& wire) {
    // A partial header is not an error: the caller appends more received bytes and calls again,
    // and wire is left untouched.
    if (wire.size() < CMAFChunkFrame::kHeaderLength) return std::nullopt;
    std::string header = wire.substr(0, CMAFChunkFrame::kHeaderLength);
    // Only the copy is unscrambled, so when the payload is still incomplete the wire stays
    // scrambled and a retry starts from scratch.
    for (auto& c : header) c = static_cast<char>(static_cast<uint8_t>(c) ^ OVLCMAFResponse::kScrambleKey);
    EXPECT_EQ(header.substr(0, 4), "KWEN");
    // The length field counts the payload only; the 40 header bytes are added separately below.
    const size_t length = readLE(header, 4, 4);
    if (wire.size() < CMAFChunkFrame::kHeaderLength + length) return std::nullopt;
    // Each field after the length occupies 8 bytes, at offsets 8, 16, 24 and 32.
    ParsedFrame f{readLE(header, 8, 8), readLE(header, 16, 8), readLE(header, 24, 8), readLE(header, 32, 8),
                  wire.substr(CMAFChunkFrame::kHeaderLength, length)};
    for (auto& c : f.fragment) c = static_cast<char>(static_cast<uint8_t>(c) ^ OVLCMAFResponse::kScrambleKey);
    // The frame is removed only once it is fully parsed, so a loop of calls walks the frames in
    // order.
    wire.erase(0, CMAFChunkFrame::kHeaderLength + length);
    return f;
}

// Deterministic payload where byte i is seed + 31*i mod 256; seed 3 gives 3, 34, 65, and so on. A
// shifted or misplaced byte therefore fails the comparison, and different seeds tell fragments
// apart.
platform::Bytes bytesOf(size_t n, uint8_t seed) {
    platform::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
    return b;
}

// Real CMAF: an initialisation segment and fragments cut from FFmpeg's fragmented MP4.
struct RealFragments {
    std::vector<Fragment> fragments;  // initialisation segment first
    int framesPerFragment = 0;
    int totalFrames = 0;
};

// Built once by the static initialiser and shared by every test that calls it. If ffmpeg fails,
// the fragments list stays empty, and the caller's size check reports that.
const RealFragments& realFragments() {
    static RealFragments made = [] {
        RealFragments r;
        auto dir = makeTempDir("cmaf");
        auto file = dir / "source.mp4";
        // Setting -g and -keyint_min to framesPerFragment, together with frag_keyframe, starts a
        // new fragment every 6 frames, so 48 frames give 8 media fragments plus the initialisation
        // segment.
        r.framesPerFragment = 6;
        r.totalFrames = 48;
        std::string command = fmt::format(
            "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v {} -c:v libx264 "
            "-preset ultrafast -pix_fmt yuv420p -g {} -keyint_min {} -sc_threshold 0 "
            "-movflags frag_keyframe+empty_moov+default_base_moof -f mp4 '{}'",
            r.totalFrames, r.framesPerFragment, r.framesPerFragment, file.string());
        if (std::system(command.c_str()) != 0) return r;
        std::string mp4 = readFile(file);
        std::string init, current;
        uint64_t sequence = 0;
        size_t at = 0;
        // Walks the top-level MP4 boxes; each box starts with a 4-byte big-endian size and a
        // 4-byte type.
        while (at + 8 <= mp4.size()) {
            // The size is big-endian, so its four bytes are reversed before readLE reads them. For
            // example, 00 00 00 18 becomes 24.
            size_t size = readLE(std::string{mp4[at + 3], mp4[at + 2], mp4[at + 1], mp4[at]}, 0, 4);
            std::string type = mp4.substr(at + 4, 4);
            std::string box = mp4.substr(at, size);
            at += size;
            // ftyp and moov are concatenated into the initialisation segment. moof opens a media
            // fragment and mdat closes it. Any other box type is skipped.
            if (type == "ftyp" || type == "moov") {
                init += box;
            } else if (type == "moof") {
                current = box;
            } else if (type == "mdat") {
                current += box;
                const uint64_t duration = 200'000'000;  // 6 frames at 30 fps, in ns
                // The start CTS is 1 s plus 200 ms per fragment. For example, the third fragment
                // (sequence 2) gets 1,400,000,000 and sequenceNumber 3; numbering starts at 1
                // because the initialisation segment carries 0.
                r.fragments.push_back({platform::Bytes(current.begin(), current.end()), 1'000'000'000 + sequence * duration,
                                       duration, sequence + 1, uint64_t(CMAFFragmentFlagKeyFrame)});
                ++sequence;
            }
        }
        // The initialisation segment goes first, with zero timing and the initial-segment flag,
        // because the stream test expects flag value 4 on frame 0 and 1 on the rest.
        r.fragments.insert(r.fragments.begin(),
                           Fragment{platform::Bytes(init.begin(), init.end()), 0, 0, 0,
                                    uint64_t(CMAFFragmentFlagInitialSegment)});
        return r;
    }();
    return made;
}

// Wires a fresh FakeStreamingDelegate into the config before start, so pushes to `delegate` feed
// the server's pulls and its counters observe them.
struct CMAFServer : TestServer {
    std::shared_ptr<FakeStreamingDelegate> delegate = std::make_shared<FakeStreamingDelegate>();
    CMAFServer() {
        config.delegate = FakeStreamingDelegate::lookup(delegate);
        start();
    }
};

}  // namespace

// The expected headers are listed before scrambling. In case one, the length 1000 is E8 03, the
// CTS 0x0102030405060708 appears byte-reversed, the duration 0x1122 is 22 11, the sequence is 7
// and the flags are 1. The empty initialisation segment gives a header-only frame whose only
// non-zero field is flags 4.
TEST(OVLCMAFResponse, FramesCarryTheFragmentTimingAndAreScrambledWhole) {
    struct Case {
        const char* name;
        Fragment fragment;
        std::vector<uint8_t> header;
    };
    const Case cases[] = {
        {"1000-byte key frame",
         {bytesOf(1000, 3), 0x0102030405060708, 0x1122, 7, 1},
         {'K', 'W', 'E', 'N', 0xE8, 0x03, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
          0x22, 0x11, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}},
        {"empty initialisation segment",
         {{}, 0, 0, 0, 4},
         {'K', 'W', 'E', 'N', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto delegate = std::make_shared<FakeStreamingDelegate>();
        auto response = std::make_shared<OVLCMAFResponse>(std::weak_ptr<OVLHTTPConnectionBase>(), true,
                                                          FakeStreamingDelegate::lookup(delegate));
        // Before any fragment exists, the first read only starts a pull and returns nothing; the
        // requested length is passed on as the pull's maximum.
        EXPECT_TRUE(response->readDataOfLength(1 << 20).empty());
        ASSERT_EQ(delegate->pullCount(), 1);
        EXPECT_EQ(delegate->lastMaxLength(), 1u << 20);
        ASSERT_TRUE(delegate->completeHeldPullNow(c.fragment));

        platform::Bytes wire = response->readDataOfLength(1 << 20);
        ASSERT_EQ(wire.size(), 40 + c.fragment.bytes.size());
        // totalSendData counts the scrambled bytes written, header included.
        EXPECT_EQ(response->totalSendData(), static_cast<int64_t>(wire.size()));
        for (size_t i = 0; i < 40; ++i) EXPECT_EQ(wire[i], c.header[i] ^ OVLCMAFResponse::kScrambleKey) << i;
        for (size_t i = 0; i < c.fragment.bytes.size(); ++i)
            ASSERT_EQ(wire[40 + i], c.fragment.bytes[i] ^ OVLCMAFResponse::kScrambleKey) << i;
        // The response was constructed with true, so it stays open after a frame and waits for the
        // next pull.
        EXPECT_FALSE(response->isDone());  // endless
    }
}

// The 600000-40 byte payload makes a 600000-byte frame. Each read is capped at piece, so it
// arrives as 524288 bytes and then 75712 bytes, and 524288 + 75712 = 600000. With false passed to
// the constructor, isDone becomes true after that single frame.
TEST(OVLCMAFResponse, BigFramesAreReadInPiecesBeforeTheNextPull) {
    auto delegate = std::make_shared<FakeStreamingDelegate>();
    auto response = std::make_shared<OVLCMAFResponse>(std::weak_ptr<OVLHTTPConnectionBase>(), false,
                                                      FakeStreamingDelegate::lookup(delegate));
    const uint64_t piece = OVLHTTPConnectionBase::kMaxQueuedBodyBytes;
    EXPECT_TRUE(response->readDataOfLength(piece).empty());
    // A second read while a pull is still outstanding must not start another pull.
    EXPECT_TRUE(response->readDataOfLength(piece).empty());
    EXPECT_EQ(delegate->pullCount(), 1);  // one outstanding pull at most

    ASSERT_TRUE(delegate->completeHeldPullNow({bytesOf(600000 - 40, 9), 1, 2, 3, 1}));
    EXPECT_EQ(response->readDataOfLength(piece).size(), 524288u);
    EXPECT_FALSE(response->isDone());
    EXPECT_EQ(response->readDataOfLength(piece).size(), 75712u);
    EXPECT_TRUE(response->isDone());  // not endless: one frame
    // No new pull starts until the frame is fully drained; only the read that follows does so.
    EXPECT_EQ(delegate->pullCount(), 1);
    EXPECT_TRUE(response->readDataOfLength(piece).empty());
    EXPECT_EQ(delegate->pullCount(), 2);
}

// A plain OVLStreamingDelegate has none of the fake's pull support, so reads return nothing
// without failing or finishing the response.
TEST(OVLCMAFResponse, DelegateWithoutThePullYieldsNothing) {
    auto plain = std::make_shared<OVLStreamingDelegate>();
    auto response = std::make_shared<OVLCMAFResponse>(std::weak_ptr<OVLHTTPConnectionBase>(), true,
                                                      FakeStreamingDelegate::lookup(plain));
    EXPECT_TRUE(response->readDataOfLength(1000).empty());
    EXPECT_TRUE(response->readDataOfLength(1000).empty());
    EXPECT_FALSE(response->isDone());
}

// Every real fragment is queued before the request arrives, so the server's pulls are answered
// straight away in push order.
TEST(OVLCMAFStream, EndlessStreamCarriesRealFragmentsInOrder) {
    const auto& real = realFragments();
    ASSERT_GT(real.fragments.size(), 2u) << "ffmpeg could not make the test fragments";
    CMAFServer s;
    for (const auto& f : real.fragments) s.delegate->push(f);

    RawClient client(s.port());
    client.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", s.spiegelPath("alias=CAST&chunked=true")));
    RawResponse head = client.readResponse(/*head=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(head.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(head.header("transferMode.dlna.org"), "Streaming");
    // With neither Content-Length nor Transfer-Encoding, only the close bounds the body.
    EXPECT_EQ(head.header("Connection"), "close") << "the stream ends with the connection";
    EXPECT_FALSE(head.header("Content-Length"));
    EXPECT_FALSE(head.header("Transfer-Encoding"));
    EXPECT_FALSE(head.header("Content-type"));

    std::string wire;
    std::vector<ParsedFrame> frames;
    // TCP may split or merge frames, so received bytes accumulate in wire, and takeFrame is called
    // until it returns nothing.
    while (frames.size() < real.fragments.size()) {
        auto piece = client.receiveSome();
        ASSERT_TRUE(piece && !piece->empty()) << "stream ended after " << frames.size() << " frames";
        wire += *piece;
        while (auto f = takeFrame(wire)) frames.push_back(std::move(*f));
    }
    std::string mp4;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& sent = real.fragments[i];
        EXPECT_EQ(frames[i].fragment, std::string(sent.bytes.begin(), sent.bytes.end()));
        EXPECT_EQ(frames[i].startCTS, sent.startCTS);
        EXPECT_EQ(frames[i].duration, sent.duration);
        EXPECT_EQ(frames[i].sequenceNumber, sent.sequenceNumber);
        EXPECT_EQ(frames[i].flags, i == 0 ? 4u : 1u);
        // The payloads joined in order must form a fragmented MP4 that ffprobe can decode.
        mp4 += frames[i].fragment;
    }
    // The stream goes on: the next pull is already waiting for the engine.
    EXPECT_TRUE(s.delegate->waitForPulls(static_cast<int>(real.fragments.size()) + 1));

    auto file = makeTempDir("received") / "stream.mp4";
    writeFile(file, mp4);
    std::string probe = fmt::format(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,nb_read_frames "
        "-of csv=p=0 '{}' 2>&1",
        file.string());
    // ffprobe counts the decoded frames. The expected result is h264 with 48 frames, so a lost,
    // duplicated or reordered fragment fails the test.
    FILE* p = popen(probe.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {0};
    std::string out;
    while (fgets(line, sizeof line, p)) out += line;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, fmt::format("h264,{}\n", real.totalFrames));
}

// Without chunked=true the response pulls once, sends one frame and closes despite Keep-Alive, so
// the second queued fragment is never pulled.
TEST(OVLCMAFStream, WithoutChunkedExactlyOneFrameThenClose) {
    CMAFServer s;
    s.delegate->push({bytesOf(3000, 1), 10, 20, 1, 4});
    s.delegate->push({bytesOf(500, 2), 30, 40, 2, 1});
    RawClient client(s.port());
    client.send(fmt::format("GET {} HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", s.spiegelPath()));
    RawResponse r = client.readResponse();  // no length: read to the close
    EXPECT_EQ(r.status, 200);
    std::string wire = r.body;
    auto frame = takeFrame(wire);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequenceNumber, 1u);
    EXPECT_EQ(frame->fragment.size(), 3000u);
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(s.delegate->pullCount(), 1);
}

// The engine answers a pull Finished when no session runs: the receiver's endless stream
// ends there instead of waiting for ever.
TEST(OVLCMAFStream, EmptyAnswerEndsTheEndlessStream) {
    // The second pull is answered Finished, so the body ends after the first frame: two pulls and
    // one frame.
    CMAFServer s;
    s.delegate->push({bytesOf(3000, 1), 10, 20, 1, 4});
    s.delegate->push({{}, 0, 0, 0, 0, CMAFPullStatus::Finished});
    RawClient client(s.port());
    client.send(fmt::format("GET {} HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", s.spiegelPath("chunked=true")));
    RawResponse r = client.readResponse();  // no length: read to the close
    EXPECT_EQ(r.status, 200);
    std::string wire = r.body;
    auto frame = takeFrame(wire);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->fragment.size(), 3000u);
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(s.delegate->pullCount(), 2);
}

// Each receiver connection tells the delegate once that a stream starts, before its
// first pull, so the engine can start that receiver's fragments afresh.
TEST(OVLCMAFResponse, EachResponseAnnouncesItsStreamOnceBeforeItsFirstPull) {
    auto delegate = std::make_shared<FakeStreamingDelegate>();
    for (int connection = 1; connection <= 2; ++connection) {
        auto response = std::make_shared<OVLCMAFResponse>(std::weak_ptr<OVLHTTPConnectionBase>(), true,
                                                          FakeStreamingDelegate::lookup(delegate));
        for (int pull = 0; pull < 3; ++pull) {
            response->readDataOfLength(1 << 20);
            // Each held pull is completed with a 10-byte fragment, and the read after it drains
            // the frame so the next iteration's read starts a new pull.
            ASSERT_TRUE(delegate->completeHeldPullNow({bytesOf(10, uint8_t(pull)), 0, 0, uint64_t(pull), 0}));
            response->readDataOfLength(1 << 20);
        }
        EXPECT_EQ(delegate->streamStarts(), connection);
    }
}

// The /ping that follows on the same connection proves that HEAD left no pending body and kept the
// connection usable, and pullCount stays 0.
TEST(OVLCMAFStream, HeadNeverPulls) {
    CMAFServer s;
    RawClient client(s.port());
    client.send(fmt::format("HEAD {} HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", s.spiegelPath("chunked=true")));
    RawResponse r = client.readResponse(/*head=*/true);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header("Content-Length"));
    client.send("GET /ping HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readResponse().body, "pong");
    EXPECT_EQ(s.delegate->pullCount(), 0);
}

// A range against the stream's nominal length once answered 206 with a Content-Length of
// 2^64-1, or cut a frame short; the stream has no byte positions, so it is answered whole.
TEST(OVLCMAFStream, RangeOnTheStreamIsAnsweredWithTheWholeStream) {
    // Each 100-byte payload makes a 140-byte frame, so receiveExactly waits for exactly frames *
    // 140 bytes.
    struct Case {
        const char* query;
        const char* range;
        size_t frames;  // then the server closes
    };
    const Case cases[] = {
        {"", "bytes=0-", 1},
        {"", "bytes=0-99", 1},
        {"", "bytes=-10", 1},
        {"chunked=true", "bytes=0-", 3},
        {"chunked=true", "bytes=20-30,50-60", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " " + c.range);
        CMAFServer s;
        for (uint64_t i = 1; i <= 3; ++i) s.delegate->push({bytesOf(100, static_cast<uint8_t>(i)), i, 1, i, 1});
        RawClient client(s.port());
        client.send(fmt::format("GET {} HTTP/1.1\r\nRange: {}\r\n\r\n", s.spiegelPath(c.query), c.range));
        RawResponse head = client.readResponse(/*head=*/true);
        EXPECT_EQ(head.status, 200);
        EXPECT_FALSE(head.header("Content-Range"));
        EXPECT_FALSE(head.header("Content-Length"));
        auto wire = client.receiveExactly(c.frames * 140);
        ASSERT_TRUE(wire);
        for (uint64_t i = 1; i <= c.frames; ++i) {
            auto f = takeFrame(*wire);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->sequenceNumber, i);
        }
        // Only the cases without chunked=true close after one frame; the chunked cases keep
        // pulling, so their close is not checked.
        if (c.frames == 1) {
            EXPECT_TRUE(client.closedByServer());
        }
    }
}

// The receiver closes or resets while the pull is still held. The late 200000-byte frame then has
// nowhere to go, and the connection count must drop to zero.
TEST(OVLCMAFStream, ReceiverThatLeavesWhilePullIsPendingLeavesNothingBehind) {
    struct Case {
        const char* name;
        bool abort;
    };
    for (const auto& c : {Case{"orderly close", false}, Case{"reset", true}}) {
        SCOPED_TRACE(c.name);
        CMAFServer s;
        RawClient client(s.port());
        client.send(fmt::format("GET {} HTTP/1.1\r\n\r\n", s.spiegelPath("chunked=true")));
        ASSERT_TRUE(s.delegate->waitForPulls(1));
        ASSERT_TRUE(client.readResponse(/*head=*/true).status == 200);
        if (c.abort) client.abort();
        else client.close();
        // The engine delivers late; the frame finds no receiver and the connection ends.
        s.delegate->push({bytesOf(200000, 5), 1, 1, 1, 1});
        EXPECT_TRUE(waitUntil([&] { return s.server->numberOfHTTPConnections() == 0; }));
    }
}

// After shutdownWrite half-closes the client, the server still sends the frame that a later push
// completes, and the client reads until the close.
TEST(OVLCMAFStream, HalfClosedReceiverStillGetsItsFrame) {
    CMAFServer s;
    RawClient client(s.port());
    client.send(fmt::format("GET {} HTTP/1.1\r\n\r\n", s.spiegelPath()));
    client.shutdownWrite();
    ASSERT_TRUE(s.delegate->waitForPulls(1));
    s.delegate->push({bytesOf(100, 1), 1, 1, 9, 1});
    std::string wire = client.readResponse().body;
    auto frame = takeFrame(wire);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequenceNumber, 9u);
}

// The server is destroyed at the end of the scope while a pull is held. Completing that pull
// afterwards must return true without crashing.
TEST(OVLCMAFStream, PullCompletedAfterTheServerIsGoneIsHarmless) {
    auto delegate = std::make_shared<FakeStreamingDelegate>();
    {
        TestServer s;
        s.config.delegate = FakeStreamingDelegate::lookup(delegate);
        s.start();
        RawClient client(s.port());
        client.send(fmt::format("GET {} HTTP/1.1\r\n\r\n", s.spiegelPath("chunked=true")));
        ASSERT_TRUE(delegate->waitForPulls(1));
    }
    EXPECT_TRUE(delegate->completeHeldPullNow({bytesOf(1000, 1), 1, 1, 1, 1}));
}

// The token is 32 characters. The route matches by prefix, so "/spiegelX" is accepted, but the
// token must be exact: a truncated or extended value, or one under another parameter name, gets
// 404. Only HEAD is sent, so no pull starts.
TEST(OVLCMAFStream, LiveRouteWantsItsToken) {
    CMAFServer s;
    const std::string token = s.server->liveStreamToken();
    ASSERT_EQ(token.size(), 32u);
    struct Case {
        std::string uri;
        int status;
    };
    const Case cases[] = {
        {"/spiegel?chunked=true", 404},
        {"/spiegel", 404},
        {"/spiegel?token=" + token.substr(0, 31) + "&chunked=true", 404},
        {"/spiegel?token=" + token + "0", 404},
        {"/spiegel?tokens=" + token, 404},
        {"/spiegelX?token=" + token, 200},  // any URI that begins with the route
        {"/spiegel?alias=CAST&token=" + token + "&chunked=true", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        RawClient client(s.port());
        client.send(fmt::format("HEAD {} HTTP/1.1\r\n\r\n", c.uri));
        EXPECT_EQ(client.readResponse(/*head=*/true).status, c.status);
    }
    EXPECT_EQ(s.delegate->pullCount(), 0);
}
