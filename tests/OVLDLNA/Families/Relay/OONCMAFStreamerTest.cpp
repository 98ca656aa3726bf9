#include "OVLDLNA/Families/Relay/OONCMAFStreamer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "OVLCommon/OVLBase64.h"
#include "OVLDLNA/Families/Relay/OONTSStreamer.h"
#include "OVLDLNA/Server/OVLStreamingDelegate.h"
#include "platform/ManualRunLoop.h"
#include "fakes/WaitUntil.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Records what the pump hands on, as the relay client would take it.
struct RecordingRelay : ZUZDeviceDelegate {
    std::mutex mutex;
    std::vector<ZUZRelayMessage> messages;
    std::function<void()> duringSend;
    std::function<bool(const ZUZRelayMessage&)> takes;  // null: everything
    std::atomic<size_t> backlog{0};  // what the link holds
    bool sendMesageDict(const ZUZRelayMessage& message) override {
        if (duringSend) duringSend();
        if (takes && !takes(message)) return false;
        std::lock_guard lock(mutex);
        messages.push_back(message);
        return true;
    }
    size_t backlogBytes() const override { return backlog.load(); }
    std::vector<ZUZRelayMessage> taken() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

// The engine's pulls, answered when the test says so (CMAF) or at once (MPEG-TS).
struct ScriptedEngine : OVLStreamingDelegate {
    std::deque<CMAFCompletion> parked;
    std::deque<platform::Bytes> tsData;
    int starts = 0;
    int tsPulls = 0;
    int keyFrameRequests = 0;
    uint64_t lastLength = 0;
    bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFCompletion completion) override {
        lastLength = maxLength;
        parked.push_back(std::move(completion));
        return true;
    }
    void willStartCMAFStream() override { ++starts; }
    void liveStreamNeedsKeyFrame() override { ++keyFrameRequests; }
    int drops = 0;
    void liveStreamDownstreamDropped() override { ++drops; }
    uint64_t downstream = 0;
    void liveStreamDownstreamBytes(uint64_t bytes) override { downstream = bytes; }
    bool readDataOfLength(uint64_t length, DataCompletion completion) override {
        ++tsPulls;
        lastLength = length;
        platform::Bytes data;
        if (!tsData.empty()) {
            data = std::move(tsData.front());
            tsData.pop_front();
        }
        completion(std::move(data), false);
        return true;
    }
    bool deliver(CMAFFragment fragment, CMAFPullStatus status = CMAFPullStatus::Fragment) {
        if (parked.empty()) return false;
        auto completion = std::move(parked.front());
        parked.pop_front();
        completion(status, std::move(fragment));
        return true;
    }
};

platform::Bytes bytesOf(size_t n, uint8_t fill = 0xAB) { return platform::Bytes(n, fill); }

platform::Bytes nullPackets(size_t count) {
    platform::Bytes data(count * 188, 0xFF);
    for (size_t i = 0; i < count; ++i) {
        data[i * 188] = 0x47;
        data[i * 188 + 1] = 0x1F;
        data[i * 188 + 2] = 0xFF;
        data[i * 188 + 3] = 0x10;
    }
    return data;
}

class PumpTest : public ::testing::Test {
protected:
    platform::ManualRunLoop loop;
    std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();

    OONCMAFStreamer::Services services() {
        OONCMAFStreamer::Services s;
        s.timerLoop = &loop;
        s.pullLoop = &loop;
        s.delegate = [weak = std::weak_ptr<ScriptedEngine>(engine)] { return weak.lock(); };
        return s;
    }
    std::shared_ptr<OONCMAFStreamer> cmafPump(const std::string& peer = "player-1") {
        return OONCMAFStreamer::initWithDelegate(relay, peer, services());
    }
    std::shared_ptr<OONTSStreamer> tsPump(const std::string& peer = "player-1") {
        return OONTSStreamer::initWithDelegate(relay, peer, services());
    }
    // Runs the send timer for `ticks` fires.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) loop.advance(20ms);
        loop.runUntilIdle();
    }
    static size_t decodedSize(const ZUZRelayMessage& m) {
        return OVLBase64::decode(m["content"].get<std::string>()).value_or(platform::Bytes{}).size();
    }
};

// How one cut is split: sizes of the pieces and which one is the last.
struct CutCase {
    size_t bytes;
    std::vector<size_t> pieces;
};
const CutCase kCutCases[] = {
    {1040, {1040}},
    {10000, {10000}},
    {20000, {10000, 10000}},
    {25040, {10000, 10000, 5040}},
};

TEST_F(PumpTest, CutsEachUnitIntoNumberedPiecesTheLastMarkedLast) {
    auto pump = cmafPump();
    int expectedSequence = 1;
    for (const auto& c : kCutCases) {
        SCOPED_TRACE(c.bytes);
        relay->messages.clear();
        pump->postDataToWS(bytesOf(c.bytes));
        ticks(int(c.pieces.size()) + 2);
        auto sent = relay->taken();
        ASSERT_EQ(sent.size(), c.pieces.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i]["action"], "send");
            EXPECT_EQ(sent[i]["peer"], "player-1");
            EXPECT_EQ(decodedSize(sent[i]), c.pieces[i]);
            EXPECT_EQ(sent[i]["contenttype"], i + 1 == sent.size() ? "lastvideofragment" : "videofragment");
            // Numbering runs on across units.
            EXPECT_EQ(sent[i]["sequencenumber"], expectedSequence++);
        }
    }
}

TEST_F(PumpTest, SendsAtMostOneMessagePerTick) {
    auto pump = cmafPump();
    pump->postDataToWS(bytesOf(35000));
    loop.advance(19ms);
    EXPECT_TRUE(relay->taken().empty());
    loop.advance(1ms);
    EXPECT_EQ(relay->taken().size(), 1u);
    loop.advance(40ms);
    EXPECT_EQ(relay->taken().size(), 3u);
}

TEST_F(PumpTest, FramesAFragmentWithItsNumbersLittleEndian) {
    CMAFFragment fragment{bytesOf(1000, 0x11), 0x0102030405060708, 33333, 42, CMAFFragmentFlagKeyFrame};
    const auto frame = OONCMAFStreamer::relayFrame(fragment);
    ASSERT_EQ(frame.size(), 1040u);
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "KWEN");
    auto le = [&](size_t at, int size) {
        uint64_t v = 0;
        for (int i = 0; i < size; ++i) v |= uint64_t(frame[at + size_t(i)]) << (8 * i);
        return v;
    };
    EXPECT_EQ(le(4, 4), 1000u);  // the data alone, without the header
    EXPECT_EQ(le(8, 8), 0x0102030405060708u);
    EXPECT_EQ(le(16, 8), 33333u);
    EXPECT_EQ(le(24, 8), 42u);
    EXPECT_EQ(le(32, 8), 1u);
    EXPECT_EQ(frame[40], 0x11);
}

TEST_F(PumpTest, PullsOnlyWhenToldAndStartsAFreshEngineConsumerFirst) {
    auto pump = cmafPump();
    loop.runUntilIdle();
    EXPECT_TRUE(engine->parked.empty());
    pump->readDataFromMirrorEngine();
    pump->readDataFromMirrorEngine();  // a repeated play does not start a second loop
    loop.runUntilIdle();
    ASSERT_EQ(engine->parked.size(), 1u);
    EXPECT_EQ(engine->starts, 1);
    EXPECT_EQ(engine->lastLength, OONCMAFStreamer::kMaxPullLength);

    ASSERT_TRUE(engine->deliver({bytesOf(1000), 0, 33333, 1, CMAFFragmentFlagKeyFrame | CMAFFragmentFlagInitialSegment}));
    loop.runUntilIdle();
    EXPECT_EQ(engine->parked.size(), 1u);  // the next pull follows
    ticks(1);
    ASSERT_EQ(relay->taken().size(), 1u);
    EXPECT_EQ(decodedSize(relay->taken()[0]), 1040u);
}

TEST_F(PumpTest, AStoppedPumpTakesNothingMoreButItsQueueStillLeavesThenItsTimerEnds) {
    auto pump = cmafPump();
    pump->readDataFromMirrorEngine();
    loop.runUntilIdle();
    pump->postDataToWS(bytesOf(25000));
    pump->setIsStopped(true);
    // What the parked pull brings after the stop is not sent.
    engine->deliver({bytesOf(500), 0, 0, 2, CMAFFragmentFlagKeyFrame});
    loop.runUntilIdle();
    EXPECT_TRUE(engine->parked.empty());
    EXPECT_TRUE(pump->timerRunning());
    ticks(3);
    EXPECT_EQ(relay->taken().size(), 3u);
    ticks(1);
    EXPECT_FALSE(pump->timerRunning());
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(PumpTest, AnIdleEngineIsAskedAgainLaterNotInALoop) {
    auto pump = cmafPump();
    pump->readDataFromMirrorEngine();
    loop.runUntilIdle();
    engine->deliver({}, CMAFPullStatus::Finished);
    loop.runUntilIdle();
    EXPECT_TRUE(engine->parked.empty());
    loop.advance(OONCMAFStreamer::kIdleRetry);
    loop.runUntilIdle();
    EXPECT_EQ(engine->parked.size(), 1u);
}

TEST_F(PumpTest, DoesNotHoldItsQueueLockWhileSending) {
    auto pump = cmafPump();
    pump->postDataToWS(bytesOf(100));
    pump->postDataToWS(bytesOf(100));
    // A relay client that, while sending, sees the engine queue the next frame on its thread.
    bool queuedDuringSend = false;
    relay->duringSend = [&] {
        auto other = std::async(std::launch::async, [&] { pump->postDataToWS(bytesOf(100)); });
        queuedDuringSend = other.wait_for(fakes::kPatience) == std::future_status::ready;
    };
    ticks(1);
    relay->duringSend = nullptr;
    EXPECT_TRUE(queuedDuringSend);
}

TEST_F(PumpTest, BoundsItsQueueByDroppingWholeFramesAndResumesAtAKeyFrame) {
    auto pump = cmafPump();
    // Initialisation segment, then 3 s of 100 ms frames, a key frame every 10.
    pump->postDataToWS(bytesOf(800), true, 0, true);
    for (int i = 0; i < 30; ++i) pump->postDataToWS(bytesOf(4000, i % 10 == 0 ? 'K' : 'P'), i % 10 == 0, i * 100000);
    EXPECT_GT(pump->droppedUnits(), 0u);
    // Everything queued still decodes: the initialisation segment, then a key frame first.
    ticks(200);
    auto sent = relay->taken();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(decodedSize(sent[0]), 800u);
    ASSERT_GT(sent.size(), 1u);
    EXPECT_EQ(OVLBase64::decode(sent[1]["content"].get<std::string>()).value().at(0), 'K');
    EXPECT_LE(sent.size() - 1, 21u);  // at most 2 s of frames remained
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i]["sequencenumber"], int(i + 1));
}

// A player that lost frames decodes again only from a key frame: the pump asks the engine for
// one at the drop instead of waiting for the encoder's own, and takes nothing before it.
TEST_F(PumpTest, ADropAsksTheEngineForAKeyFrameAndResumesThere) {
    auto pump = cmafPump();
    pump->postDataToWS(bytesOf(800), true, 0, true);
    int i = 0;
    for (; engine->keyFrameRequests == 0 && i < 100; ++i) pump->postDataToWS(bytesOf(4000, 'P'), i == 0, i * 100000);
    ASSERT_EQ(engine->keyFrameRequests, 1) << "no key frame asked for after a drop";
    const uint64_t dropped = pump->droppedUnits();
    // Frames made before the encoder takes the request still depend on what was dropped.
    for (int j = 0; j < 3; ++j, ++i) pump->postDataToWS(bytesOf(4000, 'P'), false, i * 100000);
    EXPECT_EQ(pump->droppedUnits(), dropped + 3);
    pump->postDataToWS(bytesOf(4000, 'K'), true, i++ * 100000);
    pump->postDataToWS(bytesOf(4000, 'Q'), false, i++ * 100000);
    ticks(400);
    auto sent = relay->taken();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(OVLBase64::decode(sent[sent.size() - 2]["content"].get<std::string>()).value().at(0), 'K');
    EXPECT_EQ(OVLBase64::decode(sent.back()["content"].get<std::string>()).value().at(0), 'Q');
    // Resumed: one request per drop, none while the stream flows.
    EXPECT_EQ(engine->keyFrameRequests, 1);
}

// An uplink slower than the stream: while the link holds more than its share the pump hands
// it nothing, tells the engine what waits (for its tier), and counts the media still on the
// link in its bound, so what waits here is dropped whole before the player falls behind.
TEST_F(PumpTest, ABackedUpLinkGetsNothingMoreAndWhatItHoldsCountsInTheBound) {
    auto pump = cmafPump();
    pump->readDataFromMirrorEngine();
    loop.runUntilIdle();
    auto first = [](const ZUZRelayMessage& m) { return OVLBase64::decode(m["content"].get<std::string>()).value().at(0); };
    pump->postDataToWS(bytesOf(800, 'I'), true, 0, true);
    pump->postDataToWS(bytesOf(4000, 'K'), true, 0);
    ticks(2);
    ASSERT_EQ(relay->taken().size(), 2u);

    // Both still on the link, which takes no more for now.
    relay->backlog = OONCMAFStreamer::kMaxLinkBacklogBytes + 1;
    for (int i = 1; i <= 19; ++i) pump->postDataToWS(bytesOf(4000, 'P'), false, i * 100000);
    ticks(10);
    EXPECT_EQ(relay->taken().size(), 2u);
    EXPECT_GE(engine->downstream, OONCMAFStreamer::kMaxLinkBacklogBytes * 3 / 4 + 19 * 4000);
    EXPECT_EQ(pump->droppedUnits(), 0u);
    // 2.1 s behind the frame on the link: past the bound, though the queue alone spans 2 s.
    pump->postDataToWS(bytesOf(4000, 'L'), true, 2100000);
    EXPECT_GT(pump->droppedUnits(), 0u);
    EXPECT_EQ(engine->keyFrameRequests, 1);
    EXPECT_EQ(engine->drops, 1) << "the engine's tier hears of the drop";
    // What overflowed was held from the frame on the link on.
    EXPECT_EQ(pump->overflowHeldFromUs(), 0);
    EXPECT_EQ(pump->newestQueuedStartUs(), 2100000);

    relay->backlog = 0;
    ticks(40);
    const auto sent = relay->taken();
    ASSERT_GT(sent.size(), 2u);
    EXPECT_EQ(first(sent[2]), 'L') << "the player resumes at the newest key frame";
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i]["sequencenumber"], int(i + 1));
}

// The relay client refuses a new cut when its link is full: the whole cut goes, and what
// depends on it, and the stream resumes on a key frame with no gap in the numbering.
TEST_F(PumpTest, ACutRefusedAtItsFirstPieceGoesWholeAndTheStreamResumesAtAKeyFrame) {
    auto pump = cmafPump();
    bool refused = false;
    relay->takes = [&](const ZUZRelayMessage&) { return std::exchange(refused, true); };
    pump->postDataToWS(bytesOf(25000, 'K'), true, 0);
    pump->postDataToWS(bytesOf(4000, 'P'), false, 33333);
    pump->postDataToWS(bytesOf(4000, 'L'), true, 66666);
    ticks(10);
    const auto sent = relay->taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(OVLBase64::decode(sent[0]["content"].get<std::string>()).value().at(0), 'L');
    EXPECT_EQ(sent[0]["sequencenumber"], 1);
    EXPECT_EQ(sent[0]["contenttype"], "lastvideofragment");
    EXPECT_EQ(pump->droppedUnits(), 2u);
    EXPECT_EQ(engine->keyFrameRequests, 1);
    EXPECT_EQ(engine->drops, 1) << "the engine's tier hears of the drop";
}

// A unit the link has begun must leave whole, and what is left of it waits ahead of all
// else: it counts in the bound, so what waits stays within it.
TEST_F(PumpTest, WhatIsLeftOfABegunUnitCountsInTheBound) {
    auto pump = cmafPump();
    pump->postDataToWS(bytesOf(900'000, 'K'), true, 0);
    ticks(1);
    ASSERT_EQ(relay->taken().size(), 1u);
    // Key frames close together in time: only bytes can trip the bound.
    for (int i = 1; i <= 30; ++i) pump->postDataToWS(bytesOf(40'000, 'L'), true, i * 1000);
    EXPECT_GT(pump->droppedUnits(), 0u);
    const size_t waiting = pump->queuedBytes() - OONCMAFStreamer::kPieceSize;  // one piece of the first left
    EXPECT_LE(waiting, OONCMAFStreamer::kMaxQueuedBytes + 40'000) << "the newest unit is always kept";
}

// A stopped pump still drains to its player; a drop there is of a session that ended and
// must neither ask the next session's encoder for a key frame nor step its tier down.
TEST_F(PumpTest, ADrainingPumpsDropsAreNotTheNextSessionsToHear) {
    auto pump = cmafPump();
    relay->takes = [](const ZUZRelayMessage&) { return false; };  // the link refuses new cuts
    pump->postDataToWS(bytesOf(4000, 'K'), true, 0);
    pump->postDataToWS(bytesOf(4000, 'L'), true, 33333);
    pump->setIsStopped(true);
    ticks(5);
    EXPECT_EQ(pump->droppedUnits(), 2u);
    EXPECT_EQ(engine->keyFrameRequests, 0);
    EXPECT_EQ(engine->drops, 0);
    EXPECT_FALSE(pump->timerRunning());
}

TEST_F(PumpTest, MediaFasterThanThePacingKeepsTheQueueBounded) {
    auto pump = cmafPump();
    size_t most = 0;
    // 1 MB/s of 33 ms frames against 500 kB/s of pacing, for a minute of virtual time.
    for (int i = 0; i < 1800; ++i) {
        pump->postDataToWS(bytesOf(33000), i % 30 == 0, i * 33333);
        loop.advance(33ms);
        most = std::max(most, pump->pendingMessages());
    }
    // Whole frames of 4 pieces each, within the byte bound plus the frame being sent.
    EXPECT_LE(most, (OONCMAFStreamer::kMaxQueuedBytes / 33000 + 1) * 4);
    EXPECT_GT(pump->droppedUnits(), 0u);
}

TEST_F(PumpTest, TransportStreamFillerWaitsForATickAndIsSkipped) {
    auto pump = tsPump();
    engine->tsData = {nullPackets(7), {}, bytesOf(188 * 60, 0x47), nullPackets(3)};
    pump->readDataFromMirrorEngine();
    loop.runUntilIdle();
    EXPECT_EQ(engine->tsPulls, 1);
    EXPECT_LE(engine->lastLength, OONTSStreamer::kPullLength);
    // Filler or nothing: the next pull waits for the next tick.
    ticks(1);
    EXPECT_EQ(engine->tsPulls, 2);
    // Real data: the engine is asked again at once, until it has nothing.
    ticks(1);
    EXPECT_EQ(engine->tsPulls, 4);
    ticks(5);
    auto sent = relay->taken();
    // Only the real data went out: 11,280 bytes in two pieces.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(decodedSize(sent[0]) + decodedSize(sent[1]), 188u * 60);
    EXPECT_EQ(sent[1]["contenttype"], "lastvideofragment");
}

// A live transport stream at 30 frames a second: each frame one video PES of whole packets,
// a key frame every 30. Every packet carries its frame's number, so the receiving side can
// tell which frames came whole.
struct TSScreen : OVLStreamingDelegate {
    static constexpr size_t kPacketsPerFrame = 213;  // about 40 kB: 1.2 MB/s, past the pacing
    static constexpr int64_t kFrameUs = 33333;
    int produced = 0;
    platform::Bytes waiting;  // produced, not yet pulled
    size_t mostWaiting = 0;

    static bool isKey(int frame) { return frame % 30 == 0; }
    static platform::Bytes frame(int n) {
        platform::Bytes out(kPacketsPerFrame * 188, 0xFF);
        for (size_t p = 0; p < kPacketsPerFrame; ++p) {
            uint8_t* pkt = out.data() + p * 188;
            pkt[0] = 0x47;
            pkt[1] = uint8_t((p == 0 ? 0x40 : 0x00) | 0x01);
            pkt[2] = 0x00;
            pkt[3] = uint8_t(0x10 | (p & 0x0F));
            size_t at = 4;
            if (p == 0) {
                const uint64_t pts = uint64_t(n) * kFrameUs * 9 / 100;
                const uint8_t pes[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5,
                                       uint8_t(0x21 | ((pts >> 29) & 0x0E)), uint8_t(pts >> 22),
                                       uint8_t(((pts >> 14) & 0xFE) | 1), uint8_t(pts >> 7), uint8_t(((pts << 1) & 0xFE) | 1),
                                       0, 0, 0, 1, uint8_t(isKey(n) ? 0x65 : 0x41)};
                std::memcpy(pkt + at, pes, sizeof pes);
                at += sizeof pes;
            }
            std::memcpy(pkt + at, &n, sizeof n);
            pkt[at + 4] = uint8_t(p);
        }
        return out;
    }
    void produceUntil(int64_t nowUs) {
        while (int64_t(produced) * kFrameUs <= nowUs) {
            auto f = frame(produced++);
            waiting.insert(waiting.end(), f.begin(), f.end());
        }
        mostWaiting = std::max(mostWaiting, waiting.size());
    }
    bool readDataOfLength(uint64_t length, DataCompletion completion) override {
        platform::Bytes data;
        const size_t n = std::min<size_t>(waiting.size(), length / 188 * 188);
        if (n == 0) {
            data = nullPackets(10);
        } else {
            data.assign(waiting.begin(), waiting.begin() + ptrdiff_t(n));
            waiting.erase(waiting.begin(), waiting.begin() + ptrdiff_t(n));
        }
        completion(std::move(data), false);
        return true;
    }
};

TEST_F(PumpTest, AScreenFasterThanThePacingKeepsTheTransportStreamBoundedFreshAndDecodable) {
    auto screen = std::make_shared<TSScreen>();
    OONCMAFStreamer::Services s = services();
    s.delegate = [screen] { return screen; };
    auto pump = OONTSStreamer::initWithDelegate(relay, "player-1", s);
    pump->readDataFromMirrorEngine();
    size_t mostQueued = 0;
    const auto start = loop.clock().now();
    for (int tick = 0; tick < 2000; ++tick) {  // 40 s
        screen->produceUntil(std::chrono::duration_cast<std::chrono::microseconds>(loop.clock().now() - start).count());
        loop.advance(20ms);
        loop.runUntilIdle();
        mostQueued = std::max(mostQueued, pump->queuedBytes());
    }
    // Nothing piles up in the engine, and the pump's own queue keeps to its bound.
    EXPECT_LT(screen->mostWaiting, size_t(2) << 20) << "the engine held " << (screen->mostWaiting >> 20) << " MB";
    EXPECT_LE(mostQueued, OONCMAFStreamer::kMaxQueuedBytes + OONTSStreamer::kPullLength);
    EXPECT_GT(pump->droppedUnits(), 0u);

    // What the player got: whole frames in order, and after every gap a key frame.
    platform::Bytes received, cut;  // whole cuts only: the last may still be on its way
    for (const auto& m : relay->taken()) {
        auto piece = OVLBase64::decode(m["content"].get<std::string>()).value();
        cut.insert(cut.end(), piece.begin(), piece.end());
        if (m["contenttype"] != "lastvideofragment") continue;
        received.insert(received.end(), cut.begin(), cut.end());
        cut.clear();
    }
    ASSERT_EQ(received.size() % 188, 0u);
    int last = -1, frames = 0;
    size_t packet = 0;
    for (size_t at = 0; at < received.size(); at += 188) {
        const uint8_t* pkt = received.data() + at;
        const bool start = (pkt[1] & 0x40) != 0;
        const size_t payload = start ? 4 + 19 : 4;
        int n = 0;
        std::memcpy(&n, pkt + payload, sizeof n);
        if (start) {
            ASSERT_TRUE(last < 0 || packet == TSScreen::kPacketsPerFrame) << "frame " << last << " cut short";
            ASSERT_GT(n, last);
            if (n != last + 1) {
                EXPECT_TRUE(TSScreen::isKey(n)) << "resumed at frame " << n;
            }
            last = n;
            packet = 0;
            ++frames;
        }
        ASSERT_EQ(n, last);
        ASSERT_EQ(pkt[payload + 4], uint8_t(packet));
        ++packet;
    }
    // The player is at most a few seconds behind the screen, however long it runs.
    const double behindSeconds = double(screen->produced - 1 - last) * TSScreen::kFrameUs / 1e6;
    std::printf("player got %.1f s of media, %.1f s behind; the engine held at most %zu kB\n",
                frames * TSScreen::kFrameUs / 1e6, behindSeconds, screen->mostWaiting >> 10);
    EXPECT_LT(behindSeconds, 4.0);
    EXPECT_GT(frames, 300);
}

TEST(OONTSStreamerUnits, CutsAPullBeforeEachKeyFrame) {
    auto at = [](const std::vector<int>& frames) {
        platform::Bytes out;
        for (int f : frames) {
            auto b = TSScreen::frame(f);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    };
    struct Case {
        std::vector<int> frames;
        std::vector<std::pair<size_t, bool>> units;  // frames in each unit, key frame first
    };
    const Case cases[] = {
        {{1, 2, 3}, {{3, false}}},
        {{29, 30, 31}, {{1, false}, {2, true}}},
        {{30, 31}, {{2, true}}},
        {{59, 60, 61, 89, 90}, {{1, false}, {3, true}, {1, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames.front());
        auto units = OONTSStreamer::splitAtKeyFrames(at(c.frames));
        ASSERT_EQ(units.size(), c.units.size());
        size_t offset = 0;
        for (size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(units[i].offset, offset);
            EXPECT_EQ(units[i].length, c.units[i].first * TSScreen::kPacketsPerFrame * 188);
            EXPECT_EQ(units[i].keyFrame, c.units[i].second);
            EXPECT_GE(units[i].startUs, 0);
            offset += units[i].length;
        }
    }
    // Data without video PES (filler, or a stream we cannot read) is one unit that may start.
    auto plain = OONTSStreamer::splitAtKeyFrames(bytesOf(188 * 4, 0x47));
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_TRUE(plain[0].keyFrame);
}

// One video PES carrying `es`, cut into whole packets.
platform::Bytes videoPES(const std::vector<uint8_t>& es) {
    std::vector<uint8_t> pes = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
    pes.insert(pes.end(), es.begin(), es.end());
    platform::Bytes out;
    for (size_t at = 0, n = 0; at < pes.size(); at += 184, ++n) {
        platform::Bytes packet(188, 0xFF);
        packet[0] = 0x47;
        packet[1] = uint8_t((at == 0 ? 0x40 : 0x00) | 0x01);
        packet[3] = uint8_t(0x10 | (n & 0x0F));
        std::memcpy(packet.data() + 4, pes.data() + at, std::min<size_t>(184, pes.size() - at));
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

std::vector<uint8_t> nal(uint8_t header, size_t size = 8) {
    std::vector<uint8_t> unit = {0, 0, 0, 1, header};
    unit.resize(5 + size, 0x5A);
    return unit;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> units) {
    std::vector<uint8_t> out;
    for (const auto& u : units) out.insert(out.end(), u.begin(), u.end());
    return out;
}

// A frame a player can start at has IDR slices. Intra refresh repeats the parameter sets in
// front of P slices, and the first IDR's SEI pushes its slice packets past the PES start.
TEST(OONTSStreamerUnits, TakesOnlyIDRAccessUnitsAsKeyFrames) {
    struct Case {
        const char* what;
        std::vector<uint8_t> es;
        bool key;
    };
    const Case cases[] = {
        {"parameter sets and an IDR slice", joined({nal(0x09, 1), nal(0x67), nal(0x68), nal(0x65, 3000)}), true},
        {"an IDR slice behind a long SEI", joined({nal(0x09, 1), nal(0x67), nal(0x68), nal(0x06, 700), nal(0x65, 3000)}),
         true},
        {"parameter sets in front of P slices", joined({nal(0x09, 1), nal(0x67), nal(0x68), nal(0x06), nal(0x41, 3000)}),
         false},
        {"a P slice", joined({nal(0x09, 1), nal(0x41, 3000)}), false},
    };
    const auto leading = videoPES(joined({nal(0x09, 1), nal(0x41, 400)}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::Bytes data = leading;
        const auto frame = videoPES(c.es);
        data.insert(data.end(), frame.begin(), frame.end());
        auto units = OONTSStreamer::splitAtKeyFrames(data);
        ASSERT_EQ(units.size(), c.key ? 2u : 1u);
        EXPECT_EQ(units.back().keyFrame, c.key);
        if (c.key) {
            EXPECT_EQ(units.back().offset, leading.size());
        }
    }
}

TEST_F(PumpTest, ANewPumpNumbersFromOne) {
    auto first = cmafPump();
    first->postDataToWS(bytesOf(20000));
    ticks(2);
    auto second = cmafPump("proxy-9");
    second->postDataToWS(bytesOf(10));
    ticks(1);
    auto sent = relay->taken();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2]["sequencenumber"], 1);
    EXPECT_EQ(sent[2]["peer"], "proxy-9");
}

TEST(OONTSStreamerFiller, KnowsNullPacketsOnly) {
    EXPECT_TRUE(OONTSStreamer::isNullPacketsOnly(nullPackets(3)));
    auto mixed = nullPackets(3);
    mixed[188 + 2] = 0x00;  // one packet with PID 0x1F00
    EXPECT_FALSE(OONTSStreamer::isNullPacketsOnly(mixed));
    EXPECT_FALSE(OONTSStreamer::isNullPacketsOnly({}));
    EXPECT_FALSE(OONTSStreamer::isNullPacketsOnly(platform::Bytes(100, 0x47)));
}

}  // namespace
}  // namespace orv
