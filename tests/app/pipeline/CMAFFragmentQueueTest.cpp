#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pipeline/CMAFFragmentQueue.h"
#include "app/pipeline/FFmpegMuxerSlot.h"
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
// segment), pulls ('p', each by a new consumer), a new consumer's start ('n') and finish
// ('f'); every answer is written "consumer:status[:sequence]" in the order given.
struct QueueCase {
    const char* name;
    const char* script;
    std::vector<std::string> answers;
    size_t keptAfterwards;
};

const QueueCase kQueueCases[] = {
    {"pull before any fragment is served by the first emission", "pe", {"0:fragment:1"}, 0},
    {"fragments wait in order", "eepp", {"0:fragment:1", "1:fragment:2"}, 0},
    {"31 unpulled fragments: the oldest is gone", "Ep", {"0:fragment:2"}, 29},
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
        for (const char* op = c.script; *op; ++op) {
            if (*op == 'e') emit();
            if (*op == 'i') emit(CMAFFragmentFlagInitialSegment | CMAFFragmentFlagKeyFrame);
            if (*op == 'n') queue.startNewConsumer();
            if (*op == 'E')
                for (int i = 0; i < 31; ++i) emit();
            if (*op == 'f') queue.finish();
            if (*op == 'p') {
                const int me = consumer++;
                queue.returnFragmentsWithBlock([&answers, me](CMAFPullStatus status, CMAFFragment f) {
                    std::string a = std::to_string(me) + ":" + statusName(status);
                    if (status == CMAFPullStatus::Fragment) a += ":" + std::to_string(f.sequenceNumber);
                    answers.push_back(a);
                });
            }
            loop->runUntilIdle();
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(queue.waitingFragmentCount(), c.keptAfterwards);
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
