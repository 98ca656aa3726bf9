#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include "OVLDLNA/Server/CMAFFragment.h"
#include "platform/RunLoop.h"

namespace orv {

// The muxer's output side: the fragments waiting to be pulled and the one consumer that
// waits for the next fragment. Everything runs on the out-data queue, where every pull is
// answered; emitting and pulling never block the caller.
class CMAFFragmentQueue {
public:
    static constexpr size_t kMaxWaitingFragments = 30;

    explicit CMAFFragmentQueue(std::shared_ptr<platform::RunLoop> outDataQueue);

    // Hands the fragment to the waiting consumer, or keeps it; beyond 30 kept fragments
    // the oldest are dropped.
    void emitFragment(CMAFFragment fragment);

    // The one pull: the oldest kept fragment, or the next one emitted. A consumer already
    // waiting is answered Superseded (it is not left waiting forever); after finish() a
    // pull that finds nothing is answered Finished.
    void returnFragmentsWithBlock(CMAFFragmentBlock block);

    // A new consumer starts: the kept fragments are forgotten (it cannot start with them), and
    // none is kept or handed out until one that carries the initialisation segment. Call it
    // before that consumer's first pull: both run in the order they are made.
    void startNewConsumer();

    // No fragment will be emitted any more: the waiting consumer is answered Finished.
    void finish();

    // Number of kept fragments, read on the out-data queue (waits for it).
    size_t waitingFragmentCount() const;

private:
    struct State {
        std::deque<CMAFFragment> consumableFragmentData;
        CMAFFragmentBlock returnBlock;
        bool finished = false;
        bool awaitingInitialSegment = false;
    };

    std::shared_ptr<platform::RunLoop> queue_;
    std::shared_ptr<State> state_;  // touched only on queue_
};

}  // namespace orv
