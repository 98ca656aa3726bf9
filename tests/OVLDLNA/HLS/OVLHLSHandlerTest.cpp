/*
 * Checks the live segment store OVLHLSHandler. Segments enter through placeStreamData or through a
 * grabbing loop that pulls from a segment source, and they come back out by key, by duration, by
 * sequence number and through the server's live routes. The fixture lends the handler its
 * ManualRunLoop through an aliasing shared_ptr with an empty owner, so that pointer owns nothing.
 * Each pass of the grabbing loop runs only when a test advances or drains that loop. The window
 * tests open a window with a start/stop pair and never run the loop, the late-task test checks
 * that a running pass keeps its store alive, and the route test goes through the test server.
 */
#include <gtest/gtest.h>

#include <thread>

#include "OVLDLNA/HLS/OVLHLSHandler.h"
#include "fakes/HLSTestMedia.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/PeerAvailability.h"
#include "fakes/TaskHold.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Each segment holds three copies of byte. initial marks a segment placed before the first
// playlist, and the window test shows those are never refused on arrival.
std::shared_ptr<OVLHLSStreamDataContainer> segment(bool initial, double duration = 1.0, uint8_t byte = 0) {
    return std::make_shared<OVLHLSStreamDataContainer>(platform::Bytes(3, byte), duration, initial);
}

class OVLHLSHandlerWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The empty owner makes this a non-owning pointer to queue. Because handler is declared
        // after queue, it is destroyed first, so the loop it borrows outlives it.
        handler->setGrabbingQueue(std::shared_ptr<platform::RunLoop>(std::shared_ptr<void>(), &queue));
    }
    platform::ManualRunLoop queue;
    std::shared_ptr<OVLHLSHandler> handler = std::make_shared<OVLHLSHandler>();
};

TEST_F(OVLHLSHandlerWindow, SlidesAtThirtyAndCountsWhatItDrops) {
    // Per case: how many initial and steady segments go in, how many keys should remain, the
    // expected sequence number, and whether the last segment placed is the last key.
    struct Case {
        const char* name;
        int initial;
        int steady;
        size_t kept;
        int64_t sequence;
        bool newestKept;
    };
    // Traced: 30 steady segments leave 29 keys and sequence 1, because the oldest is dropped and
    // counted. With 35 initial segments held, a steady one arrives to a full window: the initials
    // are trimmed to 29, counting 6 drops (35 - 29), and the steady one is not kept. 40 initial
    // segments on their own all stay, with nothing counted.
    const Case cases[] = {
        {"28 steady, one more", 0, 29, 29, 0, true},
        {"29 steady, the 30th", 0, 30, 29, 1, true},
        {"35 initial, then a steady one", 35, 1, 29, 6, false},
        {"initial segments are never refused", 40, 0, 40, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A start/stop pair with the queue never run opens a window that no pass of the loop
        // clears. The per-case counts show that each pair starts from an empty window.
        handler->startScreenGrabbing();
        handler->stopScreenGrabbing();
        std::shared_ptr<OVLHLSStreamDataContainer> last;
        for (int i = 0; i < c.initial; ++i) handler->placeStreamData(last = segment(true, 0.5));
        for (int i = 0; i < c.steady; ++i) handler->placeStreamData(last = segment(false));
        // Keys run oldest first, so back() is the newest one kept.
        const auto keys = handler->getKeysForDataSegments();
        EXPECT_EQ(keys.size(), c.kept);
        EXPECT_EQ(handler->playlistSequencNumber(), c.sequence);
        EXPECT_EQ(!keys.empty() && keys.back() == last->key(), c.newestKept);
    }
}

TEST_F(OVLHLSHandlerWindow, LookupsAnswerEmptyWithoutAWindow) {
    // With no window opened, placed data is not stored and each lookup returns its empty value.
    // The delete of an unknown key expects nothing except that it returns.
    handler->placeStreamData(segment(false));
    EXPECT_TRUE(handler->getKeysForDataSegments().empty());
    EXPECT_TRUE(handler->getKeysAndDurationForDataSegments().empty());
    EXPECT_EQ(handler->streamElementWithKey("X"), std::nullopt);
    EXPECT_EQ(handler->durationForElementWithKey("X"), 0);
    handler->deleteElemenWithKey("X");
}

TEST_F(OVLHLSHandlerWindow, KeysFindTheirSegmentsAndDeleteRemovesTheOneNamed) {
    handler->startScreenGrabbing();
    handler->stopScreenGrabbing();
    // Distinct fill bytes let the byte lookup tell b from the others.
    auto a = segment(false, 0.98, 1), b = segment(false, 1.0, 2), c = segment(false, 1.0, 3);
    for (auto& s : {a, b, c}) handler->placeStreamData(s);
    EXPECT_EQ(handler->streamElementWithKey(b->key()), platform::Bytes(3, 2));
    // Durations come back as the stored double, so 0.98 is compared as a float.
    EXPECT_FLOAT_EQ(float(handler->durationForElementWithKey(a->key())), 0.98f);
    const auto entries = handler->getKeysAndDurationForDataSegments();
    ASSERT_EQ(entries.size(), 3u);
    // Each entry is a dictionary holding its key under "Key", in the same oldest-first order.
    EXPECT_EQ((*entries[0].dictionary())["Key"].stringValue(), a->key());
    EXPECT_NE(a->key(), b->key());
    // Keys are 36 characters long and differ per segment. The route test builds an unknown key of
    // that length.
    EXPECT_EQ(a->key().size(), 36u);
    // Deleting the newest leaves the others in order. Deleting the oldest afterwards moves the
    // playlist's start, so the sequence number ends at 1.
    handler->deleteElemenWithKey(c->key());
    EXPECT_EQ(handler->getKeysForDataSegments(), (std::vector<std::string>{a->key(), b->key()}));
    handler->deleteElemenWithKey(a->key());
    EXPECT_EQ(handler->playlistSequencNumber(), 1);
}

TEST_F(OVLHLSHandlerWindow, GrabbingLoopAsksHalfSecondsUntilTheFirstPlaylistThenSeconds) {
    std::vector<double> asked;
    int initialClears = 0;
    bool hasData = true;
    // The source gets the requested duration by reference and writes back the length it actually
    // made, here 96%: asked for 0.5, it stores 0.48. An empty optional means nothing came.
    handler->setSegmentSource({[&](double& duration) -> std::optional<platform::Bytes> {
                                  asked.push_back(duration);
                                  if (!hasData) return std::nullopt;
                                  duration *= 0.96;
                                  hasData = false;  // one segment, then nothing until the test says
                                  return platform::Bytes(188, 0x47);
                              },
                              [&] { ++initialClears; }});
    handler->startScreenGrabbing();
    // Draining runs the first pass, which stores a segment, and the pass right after it, which
    // finds nothing. The delayed pass that follows is not yet due.
    queue.runUntilIdle();
    EXPECT_EQ(asked, (std::vector<double>{0.5, 0.5}));
    ASSERT_EQ(handler->getKeysForDataSegments().size(), 1u);
    EXPECT_FLOAT_EQ(float(handler->durationForElementWithKey(handler->getKeysForDataSegments()[0])), 0.48f);
    // Before initialClear the loop asks for half seconds; after it, whole seconds.
    EXPECT_EQ(handler->durationForThinStream(0), 0.5f);
    handler->initialClear();
    // The repeated call does not reach the source's callback again.
    handler->initialClear();
    EXPECT_EQ(initialClears, 1);
    EXPECT_EQ(handler->durationForThinStream(0), 1.0f);
    // Nothing came last time: the next pass waits one segment's time, not in a busy loop.
    hasData = true;
    queue.advance(499ms);
    EXPECT_EQ(asked.size(), 2u);
    // The delayed pass at 500 ms asks for 1.0 and gets a segment, and the pass right after it
    // finds nothing again. That gives two more requests and a second key.
    queue.advance(1ms);
    EXPECT_EQ(asked, (std::vector<double>{0.5, 0.5, 1.0, 1.0}));
    EXPECT_EQ(handler->getKeysForDataSegments().size(), 2u);
    handler->stopScreenGrabbing();
    // After stop, advancing the loop lets its next pass run. The checks below show that this pass
    // emptied the store and lowered the grabbing flag.
    queue.advance(2s);
    EXPECT_TRUE(handler->getKeysForDataSegments().empty());  // the loop cleaned up on its way out
    EXPECT_FALSE(handler->shouldContinueDataGrabbingForHLS());
}

// Each pass of the grabbing loop holds the store while it runs: held in the delegate's read
// while the last owner lets go on another thread, the pass still finishes on a live store,
// which goes once the pass is done; no pass runs after it.
TEST(OVLHLSHandlerLateTasks, APassRunningWhenItsOwnerLetsGoKeepsTheStoreUntilItEnds) {
    struct Case {
        const char* pass;
        bool firstReadHasData;  // no hold on the first read
        // The call of the source that blocks in the hold: 1 for the first pass, 2 when the held
        // pass is the next one.
        int heldRead;
        // How far the grabbing loop's time moves; the pass after an empty read waits 0.5 s.
        platform::RunLoop::duration run;
    };
    // Case two holds the pass that follows a segment at once. Case three holds the pass that runs
    // 0.5 s after an empty read, so its thread must advance that far.
    const Case cases[] = {
        {"the first pass", true, 1, {}},
        {"the pass after a segment", true, 2, {}},
        {"the pass after nothing came", false, 2, std::chrono::milliseconds(500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pass);
        platform::ManualRunLoop queue;
        // Made apart from its count, so that its memory goes with it rather than with the watch.
        std::shared_ptr<OVLHLSHandler> store(new OVLHLSHandler);
        // The loop is borrowed without ownership, as in the fixture, and queue outlives store by
        // declaration order.
        store->setGrabbingQueue(std::shared_ptr<platform::RunLoop>(std::shared_ptr<void>(), &queue));
        fakes::TaskHold hold;
        int reads = 0;
        store->setSegmentSource({[&](double&) -> std::optional<platform::Bytes> {
                                     if (++reads == c.heldRead) hold.arrive();
                                     if (reads == 1 && !c.firstReadHasData) return std::nullopt;
                                     return platform::Bytes(188, 0x47);
                                 },
                                 nullptr});
        store->startScreenGrabbing();
        std::weak_ptr<OVLHLSHandler> watch = store;
        // The pass runs on its own thread so that this thread can drop the store while the source
        // is blocked.
        std::jthread pass([&] { queue.advance(c.run); });
        EXPECT_TRUE(hold.waitForArrival());
        // Drops the only owner outside the loop. If watch stays alive, the running pass holds its
        // own reference.
        store.reset();
        EXPECT_FALSE(watch.expired()) << "the store went while its pass ran";
        hold.release();
        pass.join();
        // Once the pass returns, its reference was the last one, so the store is gone.
        EXPECT_TRUE(watch.expired());
        // No further pass reads, so the count stays at the held read.
        queue.advance(std::chrono::seconds(2));
        EXPECT_EQ(reads, c.heldRead);
    }
}

// The live playlist and segment routes over the real store, with segments of real MPEG-TS.
TEST(OVLHLSHandlerRoutes, LivePlaylistServesTheStoredSegments) {
    // Skips the test when the ffmpeg tools are missing.
    if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg/ffprobe not installed");
    fakes::ScratchDir media("live-store");
    // makeHLS prepares the seg<n>.ts files that the source reads below.
    ASSERT_TRUE(fakes::makeHLS(media.path(), 3));
    auto store = std::make_shared<OVLHLSHandler>();
    platform::ManualRunLoop queue;
    store->setGrabbingQueue(std::shared_ptr<platform::RunLoop>(std::shared_ptr<void>(), &queue));
    fakes::TestServer s;
    s.config.liveSegmentStore = store;
    s.start();
    const std::string token = "?token=" + s.server->liveStreamToken();
    // Before any segment arrives, the playlist is ended and empty, with target duration 0.
    EXPECT_EQ(fakes::curl(s.url("/orvano_streaming" + token)).body,
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:0\n#EXT-X-ENDLIST");

    int next = 0;
    store->setSegmentSource({[&](double& duration) -> std::optional<platform::Bytes> {
                                 if (next >= 3) return std::nullopt;
                                 // The first segment is 0.5 s and the rest are 1.0 s. After three
                                 // segments the source is dry.
                                 duration = next == 0 ? 0.5 : 1.0;
                                 const std::string ts = fakes::readBytesFile(media.path() / ("seg" + std::to_string(next++) + ".ts"));
                                 return platform::Bytes(ts.begin(), ts.end());
                             },
                             nullptr});
    store->startScreenGrabbing();
    queue.runUntilIdle();
    auto playlist = fakes::curl(s.url("/orvano_streaming" + token));
    EXPECT_EQ(playlist.header("content-type"), std::optional<std::string>("application/vnd.apple.mpegurl"));
    // The playlist must open with the header, target duration 1, sequence 0 and the 0.50 s first
    // entry.
    EXPECT_EQ(playlist.body.rfind("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:0.50,\n", 0), 0u);
    std::istringstream lines(playlist.body);
    int served = 0;
    for (std::string line; std::getline(lines, line);) {
        // Every non-tag line is a segment URL. Each is fetched in order, compared byte for byte
        // with the file it came from, then decoded by ffmpeg to check for errors.
        if (line.empty() || line[0] == '#') continue;
        auto r = fakes::curl(line);
        ASSERT_EQ(r.status, 200) << line;
        EXPECT_TRUE(r.body == fakes::readBytesFile(media.path() / ("seg" + std::to_string(served) + ".ts")));
        const auto file = media.path() / ("got" + std::to_string(served++) + ".ts");
        fakes::writeBytesFile(file, r.body);
        EXPECT_EQ(fakes::decodeErrors(file), "");
    }
    EXPECT_EQ(served, 3);
    store->stopScreenGrabbing();
    queue.advance(2s);
    // After the loop's exit pass empties the store, a key of the store's 36-character length finds
    // no segment.
    EXPECT_EQ(fakes::curl(s.url("/thinstream/" + std::string(36, 'A') + token)).status, 404);
}

}  // namespace
}  // namespace orv
