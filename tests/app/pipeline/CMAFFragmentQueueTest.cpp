#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/pipeline/CMAFFragmentQueue.h"
#include "app/pipeline/FFmpegMuxerSlot.h"
#include "fakes/LogCapture.h"
#include "fakes/MuxerTestFeed.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

std::string statusName(CMAFPullStatus status) {
    switch (status) {
        case CMAFPullStatus::Fragment:
            return "fragment";
        case CMAFPullStatus::Superseded:
            return "superseded";
        case CMAFPullStatus::Finished:
            return "finished";
        case CMAFPullStatus::TimedOut:
            return "timed out";
    }
    return "?";
}

// A script of emissions ('e', "E" = 31 of them, 'i' one that carries the initialisation
// segment), pulls ('p', each by a new consumer; 'h' one held after it read which consumer it
// belongs to, until ')': what stands between runs first), a new consumer's start ('n') and
// finish ('f'); every answer is written "consumer:status[:sequence]" in the order given.
struct QueueCase {
    const char* name;
    const char* script;
    std::vector<std::string> answers;
    size_t keptAfterwards;
};

const QueueCase kQueueCases[] = {
    {"pull before any fragment is served by the first emission", "pe", {"0:fragment:1"}, 0},
    {"fragments wait in order", "eepp", {"0:fragment:1", "1:fragment:2"}, 0},
    {"31 unpulled fragments: the oldest go, and the rest with no key frame to resume on", "Epip", {"0:fragment:32"}, 0},
    {"a second waiting consumer takes the place; the first is told",
     "ppe",
     {"0:superseded", "1:fragment:1"},
     0},
    {"slow consumer reads on in order",
     "eeepeppp",
     {"0:fragment:1", "1:fragment:2", "2:fragment:3", "3:fragment:4"},
     0},
    {"finish answers the waiting consumer", "pf", {"0:finished"}, 0},
    {"a new consumer gets none of the kept fragments but the next initialisation segment",
     "eenpei",
     {"0:fragment:4"},
     0},
    {"after a new consumer's initialisation segment, fragments are kept again", "neiep", {"0:fragment:2"}, 1},
    {"kept fragments are still served after finish",
     "eefppp",
     {"0:fragment:1", "1:fragment:2", "2:finished"},
     0},
    {"a new consumer's start answers a consumer still waiting; its initialisation segment goes to the new one",
     "pnip",
     {"0:superseded", "1:fragment:1"},
     0},
    {"a pull begun before a new consumer's start, landing after the new one's pull, takes nothing from it",
     "ehnp)i",
     {"0:superseded", "1:fragment:2"},
     0},
};

TEST(CMAFFragmentQueue, PullContract) {
    for (const auto& c : kQueueCases) {
        SCOPED_TRACE(c.name);
        auto loop = std::make_shared<platform::ManualRunLoop>();
        CMAFFragmentQueue queue(loop);
        std::vector<std::string> answers;
        int sequence = 0, consumer = 0;
        auto emit = [&](int64_t flags = 0) {
            CMAFFragment f;
            f.data = {1, 2, 3};
            f.sequenceNumber = ++sequence;
            f.flags = flags;
            queue.emitFragment(std::move(f));
        };
        const char* op = c.script;
        bool holdNext = false;
        std::function<void()> run = [&] {
            for (; *op && *op != ')'; ++op) {
                if (*op == 'e') emit();
                if (*op == 'i') emit(CMAFFragmentFlagInitialSegment | CMAFFragmentFlagKeyFrame);
                if (*op == 'n') queue.startNewConsumer();
                if (*op == 'E')
                    for (int i = 0; i < 31; ++i) emit();
                if (*op == 'f') queue.finish();
                holdNext = *op == 'h';
                if (*op == 'p' || *op == 'h') {
                    const int me = consumer++;
                    queue.returnFragmentsWithBlock([&answers, me](CMAFPullStatus status, CMAFFragment f) {
                        std::string a = std::to_string(me) + ":" + statusName(status);
                        if (status == CMAFPullStatus::Fragment) a += ":" + std::to_string(f.sequenceNumber);
                        answers.push_back(a);
                    });
                }
                loop->runUntilIdle();
                if (!*op) break;
            }
        };
        queue.setPullHookForTesting([&] {
            if (!holdNext) return;
            holdNext = false;
            ++op;
            run();
        });
        run();
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(queue.waitingFragmentCount(), c.keptAfterwards);
    }
}

// A consumer slower than the stream: fragments of 200 ms ('k' a key fragment, 'd' one that
// is not, 'i' one with the initialisation segment after a new consumer's start 'n'), pulls
// 'p'. What waits, with the fragment the consumer still takes (the one it pulled last), spans
// less than 2 s by the fragments' start times (30 fragments at most); past it the oldest go
// with everything up to the next key fragment, where the consumer resumes. When none is kept,
// all go until the next one, asked of the encoder once until it comes (from the first pull on).
struct SlowCase {
    const char* name;
    const char* script;
    std::vector<int64_t> pulled;  // sequence numbers, in order
    int keyFrameRequests;
    uint64_t dropped;
    size_t keptAfterwards;
};

const SlowCase kSlowCases[] = {
    {"less than 2 s from the fragment on its way, nothing goes", "kpkddddddddp", {1, 2}, 0, 0, 8},
    {"past it the oldest go up to the next key fragment, where the consumer resumes",
     "kpddddkdddddp",
     {1, 6},
     0,
     4,
     5},
    {"with no key fragment kept, all go, and so does what comes before the one asked for",
     "kpddddddddddddkp",
     {1, 14},
     1,
     12,
     0},
    {"one request until a key fragment comes; the next drop asks again",
     "kpddddddddddddkpddddddddddkp",
     {1, 14, 25},
     2,
     22,
     0},
    {"a consumer waiting gets the key fragment it resumes on at once",
     "kpddddddddddpdddk",
     {1, 15},
     1,
     13,
     0},
    {"a consumer that reads after the drop reads on from the key fragment in order",
     "kpddddddddddkdpppp",
     {1, 12, 13},
     1,
     10,
     0},
    {"the initialisation fragment a new consumer starts with is never dropped",
     "kpniddddddddddkpp",
     {1, 2, 13},
     0,
     10,
     0},
    {"before the first pull fragments go the same way, and nothing is asked for",
     "kddddddddddddkp",
     {14},
     0,
     13,
     0},
};

TEST(CMAFFragmentQueue, ASlowConsumerResumesOnAKeyFragmentAndWaitsAtMostTwoSeconds) {
    for (const auto& c : kSlowCases) {
        SCOPED_TRACE(c.name);
        auto loop = std::make_shared<platform::ManualRunLoop>();
        int requests = 0;
        CMAFFragmentQueue queue(loop, [&] { ++requests; });
        std::vector<int64_t> pulled;
        int64_t sequence = 0;
        for (const char* op = c.script; *op; ++op) {
            if (*op == 'n') queue.startNewConsumer();
            if (*op == 'k' || *op == 'd' || *op == 'i') {
                CMAFFragment f;
                f.data = {1, 2, 3};
                f.sequenceNumber = ++sequence;
                f.startCTS = (sequence - 1) * 200'000;
                f.duration = 200'000;
                f.flags = *op == 'd' ? 0
                          : *op == 'k' ? CMAFFragmentFlagKeyFrame
                                       : CMAFFragmentFlagKeyFrame | CMAFFragmentFlagInitialSegment;
                queue.emitFragment(std::move(f));
            }
            if (*op == 'p')
                queue.returnFragmentsWithBlock([&pulled](CMAFPullStatus status, CMAFFragment f) {
                    if (status == CMAFPullStatus::Fragment) pulled.push_back(f.sequenceNumber);
                });
            loop->runUntilIdle();
        }
        EXPECT_EQ(pulled, c.pulled);
        EXPECT_EQ(requests, c.keyFrameRequests);
        EXPECT_EQ(queue.droppedFragmentCount(), c.dropped);
        EXPECT_EQ(queue.waitingFragmentCount(), c.keptAfterwards);
    }
}

// A live stream of 200 ms fragments whose encoder makes a key fragment only when the
// queue asks for one, read by a consumer that takes `rate` fragments per fragment emitted
// (at most two in a row), by stream time only.
struct StretchRig {
    fakes::LogCapture log;
    std::shared_ptr<platform::ManualRunLoop> loop = std::make_shared<platform::ManualRunLoop>();
    bool keyAsked = true;
    std::optional<CMAFFragmentQueue> queue{std::in_place, loop, [this] { keyAsked = true; }};
    int64_t sequence = 0;
    double credit = 0;
    bool waiting = false;

    void pull() {
        waiting = true;
        queue->returnFragmentsWithBlock([this](CMAFPullStatus, CMAFFragment) { waiting = false; });
        loop->runUntilIdle();
    }
    void stream(int fragments, double rate) {
        for (int i = 0; i < fragments; ++i) {
            CMAFFragment f;
            f.data = {1};
            f.sequenceNumber = ++sequence;
            f.startCTS = (sequence - 1) * 200'000;
            f.duration = 200'000;
            f.flags = std::exchange(keyAsked, false) ? CMAFFragmentFlagKeyFrame : 0;
            queue->emitFragment(std::move(f));
            loop->runUntilIdle();
            credit = std::min(credit + rate, 2.0);
            while (credit >= 1 && !waiting) {
                credit -= 1;
                pull();
            }
        }
    }
    int lines(const std::string& words) const {
        const std::string text = log.text();
        int n = 0;
        for (size_t p = text.find(words); p != std::string::npos; p = text.find(words, p + 1)) ++n;
        return n;
    }
    int begun() const { return lines("reader is slower than the stream"); }
    int ended() const { return lines("fragments were dropped"); }
};

// A stretch of drops is told once when it begins and once when it ends, however many
// fragments go: it ends when the consumer has kept up, with nothing dropped, for as long as
// the queue's bound (2 s of stream), or when its stream ends while it is still behind.
TEST(CMAFFragmentQueue, AStretchOfDropsIsLoggedOnce) {
    struct Phase {
        int fragments;
        double rate;  // 0: the stream ends here
        int begun;
        int ended;
    };
    struct Case {
        const char* name;
        std::vector<Phase> phases;
    };
    const Case cases[] = {
        {"a consumer that keeps up is never told of", {{100, 1.5, 0, 0}}},
        {"a steady too-slow consumer is one stretch however many drops", {{50, 1.5, 0, 0}, {300, 0.7, 1, 0}}},
        {"a stream ending while the consumer is behind ends its stretch once",
         {{50, 1.5, 0, 0}, {100, 0.7, 1, 0}, {0, 0, 1, 1}}},
        {"a consumer that catches up and falls behind again is two stretches",
         {{50, 1.5, 0, 0}, {100, 0.7, 1, 0}, {30, 2, 1, 1}, {100, 0.7, 2, 1}, {30, 2, 2, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StretchRig rig;
        for (const auto& phase : c.phases) {
            SCOPED_TRACE(rig.sequence);
            if (phase.rate == 0) {
                const uint64_t dropped = rig.queue->droppedFragmentCount();
                ASSERT_GT(dropped, 0u);
                rig.queue->finish();
                rig.loop->runUntilIdle();
                rig.queue.reset();
                rig.loop->runUntilIdle();
                EXPECT_EQ(rig.lines(fmt::format("; {} fragments were dropped", dropped)), 1);
            } else {
                rig.stream(phase.fragments, phase.rate);
            }
            EXPECT_EQ(rig.begun(), phase.begun);
            EXPECT_EQ(rig.ended(), phase.ended);
        }
        if (c.phases.size() > 1 && rig.queue) {
            EXPECT_GT(rig.queue->droppedFragmentCount(), 20u) << "too few drops to show";
        }
    }
}

// The engine's pull may come before the session's muxer exists.
class FFmpegMuxerSlotTest : public ::testing::Test {
protected:
    platform::ManualRunLoop timers;
    FFmpegMuxerSlot slot{timers};
    std::vector<std::pair<CMAFPullStatus, CMAFFragment>> answers;

    CMAFFragmentBlock recorder() {
        return [this](CMAFPullStatus status, CMAFFragment f) { answers.emplace_back(status, std::move(f)); };
    }
};

TEST_F(FFmpegMuxerSlotTest, PullWithoutMuxerTimesOutInsteadOfWaitingForever) {
    slot.readCMAFFragments(recorder(), std::chrono::seconds(10));
    timers.advance(std::chrono::milliseconds(9999));
    EXPECT_TRUE(answers.empty());
    timers.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, CMAFPullStatus::TimedOut);
}

TEST_F(FFmpegMuxerSlotTest, SecondWaitingPullSupersedesTheFirst) {
    slot.readCMAFFragments(recorder());
    slot.readCMAFFragments(recorder());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, CMAFPullStatus::Superseded);
    timers.advance(FFmpegMuxerSlot::kDefaultMuxerWait);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].first, CMAFPullStatus::TimedOut);
}

TEST_F(FFmpegMuxerSlotTest, WaitingPullGetsTheInitialSegmentOfTheMuxerSetLater) {
    slot.readCMAFFragments(recorder());
    fakes::MuxerTestFeed feed;
    slot.setFfmpegMuxer(feed.muxer);
    feed.pushSeconds(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, CMAFPullStatus::Fragment);
    EXPECT_EQ(answers[0].second.flags & CMAFFragmentFlagInitialSegment, CMAFFragmentFlagInitialSegment);
    timers.advance(FFmpegMuxerSlot::kDefaultMuxerWait * 2);
    EXPECT_EQ(answers.size(), 1u) << "the time-out was called off";
}

// A stopped session's muxer is cleared: the next session's pulls reach only its own muxer.
TEST_F(FFmpegMuxerSlotTest, PullsReachOnlyTheCurrentSessionsMuxer) {
    fakes::MuxerTestFeed oldSession;
    slot.setFfmpegMuxer(oldSession.muxer);
    oldSession.pushSeconds(1);
    oldSession.muxer->finilizeFile();
    slot.setFfmpegMuxer(nullptr);

    slot.readCMAFFragments(recorder());
    oldSession.run();
    EXPECT_TRUE(answers.empty());

    fakes::MuxerTestFeed newSession;
    slot.setFfmpegMuxer(newSession.muxer);
    newSession.pushSeconds(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].second.sequenceNumber, 1);
    EXPECT_EQ(answers[0].second.flags & CMAFFragmentFlagInitialSegment, CMAFFragmentFlagInitialSegment);
    EXPECT_GT(oldSession.muxer->waitingFragmentCount(), 0u) << "the old fragments stayed where they were";
}

}  // namespace
}  // namespace orv
