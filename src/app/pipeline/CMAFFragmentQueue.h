#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "OVLDLNA/Server/CMAFFragment.h"
#include "platform/RunLoop.h"

namespace orv {

// The muxer's output side: the fragments waiting to be pulled and the one consumer that
// waits for the next fragment. Everything runs on the out-data queue, where every pull is
// answered; emitting and pulling never block the caller.
//
// A consumer slower than the stream loses whole fragments: what waits for it, with the
// fragment it is still taking, spans at most about 2 s of stream time (and at most 30
// fragments). Past that the oldest waiting go, and with them everything up to the next key
// fragment, so that its stream resumes on a key frame, which is asked for at once.
//
// A stretch of drops is logged once when it begins and once when it ends: when the consumer
// waits for the stream with nothing dropped over the last 2 s of stream time (an empty
// queue right after a drop is no catching up), or when its stream ends.
class CMAFFragmentQueue {
public:
    static constexpr size_t kMaxWaitingFragments = 30;
    // By the fragments' start times, from the oldest waiting to the newest.
    static constexpr int64_t kMaxWaitingMicroseconds = 2'000'000;

    // `keyFrameNeeded` runs on the out-data queue after a drop that kept no key fragment to
    // resume on, once until a key fragment comes (from the first pull on).
    CMAFFragmentQueue(std::shared_ptr<platform::RunLoop> outDataQueue, std::function<void()> keyFrameNeeded = {});
    ~CMAFFragmentQueue();
    CMAFFragmentQueue(const CMAFFragmentQueue&) = delete;
    CMAFFragmentQueue& operator=(const CMAFFragmentQueue&) = delete;

    // Hands the fragment to the waiting consumer, or keeps it within the bounds above.
    void emitFragment(CMAFFragment fragment);

    // The one pull: the oldest kept fragment, or the next one emitted. A consumer already
    // waiting is answered Superseded (it is not left waiting forever); after finish() a
    // pull that finds nothing is answered Finished. A pull begun before a new consumer's
    // start is answered Superseded and takes nothing, wherever it lands on the queue.
    void returnFragmentsWithBlock(CMAFFragmentBlock block);

    // A new consumer starts: the kept fragments are forgotten (it cannot start with them), a
    // pull still waiting is answered Superseded, and none is kept or handed out until one that
    // carries the initialisation segment. Call it before that consumer's first pull.
    void startNewConsumer();

    // Runs in each pull after it read which consumer it belongs to and before it takes its
    // place on the queue: a test may start another consumer there.
    void setPullHookForTesting(std::function<void()> hook) { pullHook_ = std::move(hook); }

    // No fragment will be emitted any more: the waiting consumer is answered Finished.
    void finish();

    // Number of kept fragments, read on the out-data queue (waits for it).
    size_t waitingFragmentCount() const;
    // For reports: fragments dropped for slow consumers, and the stream time (microseconds)
    // where the newest emitted fragment starts, -1 before any (both wait for the out-data queue).
    uint64_t droppedFragmentCount() const;
    int64_t newestFragmentStart() const;

private:
    struct State {
        std::deque<CMAFFragment> consumableFragmentData;
        CMAFFragmentBlock returnBlock;
        std::function<void()> keyFrameNeeded;
        bool finished = false;
        bool awaitingInitialSegment = false;
        // After a drop: nothing is kept until a key fragment.
        bool dropUntilKeyFrame = false;
        bool keyFrameAsked = false;
        // Before the first pull nobody is behind: drops are neither told of nor asked to mend.
        bool pulled = false;
        // From the first drop until the consumer has kept up for kMaxWaitingMicroseconds of
        // stream time since the stretch's newest drop (at lastDropStart), or its stream ends.
        bool slowStretch = false;
        uint64_t stretchDrops = 0;
        uint64_t stretchResumes = 0;
        int64_t lastDropStart = -1;
        uint64_t dropped = 0;
        int64_t newestStart = -1;
        // The fragment handed out last is on its way until the consumer pulls again: it
        // counts in what the consumer falls behind by. -1: none.
        int64_t onItsWayStart = -1;
        // The newest consumer started on the queue.
        uint64_t consumer = 0;

        // Consumer `id` starts, unless it (or a later one) has already.
        void startConsumer(uint64_t id);
        void keep(CMAFFragment fragment);
        bool overBound() const;
        void noteDrop(uint64_t count, int64_t sequenceNumber);
        // The consumer waits for the stream: the stretch ends if nothing went for long enough.
        void consumerWaits();
        void endStretch(bool caughtUp);
    };

    std::shared_ptr<platform::RunLoop> queue_;
    std::shared_ptr<State> state_;  // touched only on queue_
    // Moved by each new consumer when it is asked for, not when its task runs: a pull reads it
    // on its caller's thread, so one begun earlier never counts as the new consumer's.
    std::atomic<uint64_t> consumers_{0};
    std::function<void()> pullHook_;
};

}  // namespace orv
