/*
 * Keeps the session's muxer in a shared, mutex-guarded State and parks at most one CMAF pull while
 * no muxer is set. Each method changes State under the lock, but moves any pending block out first
 * and calls it only after unlocking, so no callback runs while the mutex is held. A parked pull
 * ends in one of four ways: a later pull answers it Superseded, setFfmpegMuxer forwards it, finish
 * or destruction answers it Finished, or its timer answers it TimedOut.
 */
#include "app/pipeline/FFmpegMuxerSlot.h"

#include "app/pipeline/FFmpegMuxer.h"

namespace orv {

FFmpegMuxerSlot::FFmpegMuxerSlot(platform::RunLoop& timerLoop)
    : timerLoop_(timerLoop), state_(std::make_shared<State>()) {}

FFmpegMuxerSlot::~FFmpegMuxerSlot() {
    CMAFFragmentBlock waiting;
    {
        std::lock_guard lock(state_->mutex);
        state_->waitTimer.cancel();
        waiting = std::move(state_->waitingBlock);
        state_->waitingBlock = nullptr;
    }
    if (waiting) waiting(CMAFPullStatus::Finished, {});
}

void FFmpegMuxerSlot::setFfmpegMuxer(std::shared_ptr<FFmpegMuxer> muxer) {
    CMAFFragmentBlock waiting;
    {
        std::lock_guard lock(state_->mutex);
        state_->muxer = muxer;
        if (muxer && state_->waitingBlock) {
            state_->waitTimer.cancel();
            waiting = std::move(state_->waitingBlock);
            state_->waitingBlock = nullptr;
        }
    }
    // `waiting` is only filled when `muxer` is non-null, so this dereference follows that check.
    if (waiting) muxer->returnFragmentsWithBlock(std::move(waiting));
}

void FFmpegMuxerSlot::finish() {
    CMAFFragmentBlock waiting;
    {
        std::lock_guard lock(state_->mutex);
        state_->finished = true;
        state_->waitTimer.cancel();
        waiting = std::move(state_->waitingBlock);
        state_->waitingBlock = nullptr;
    }
    if (waiting) waiting(CMAFPullStatus::Finished, {});
}

std::shared_ptr<FFmpegMuxer> FFmpegMuxerSlot::ffmpegMuxer() const {
    std::lock_guard lock(state_->mutex);
    return state_->muxer;
}

void FFmpegMuxerSlot::readCMAFFragments(CMAFFragmentBlock block, std::chrono::milliseconds maxWait) {
    if (!block) return;
    std::shared_ptr<FFmpegMuxer> muxer;
    CMAFFragmentBlock superseded;
    bool finished = false;
    {
        std::lock_guard lock(state_->mutex);
        muxer = state_->muxer;
        // Finished applies only while no muxer is set; a muxer still present after finish keeps
        // receiving pulls, so its kept fragments can be drained.
        finished = state_->finished && !muxer;
        if (!muxer && !finished) {
            state_->waitTimer.cancel();
            superseded = std::move(state_->waitingBlock);
            state_->waitingBlock = std::move(block);
            // The id ties the timer to this parked pull. A timer from an earlier pull that fires
            // despite its cancel finds a different id and returns without answering anyone.
            const uint64_t id = ++state_->waitingId;
            // The task holds State only weakly, so a timer firing after the slot is gone does
            // nothing.
            state_->waitTimer = timerLoop_.scheduleAfter(maxWait, [weak = std::weak_ptr<State>(state_), id] {
                auto state = weak.lock();
                if (!state) return;
                CMAFFragmentBlock expired;
                {
                    std::lock_guard lock(state->mutex);
                    if (state->waitingId != id || !state->waitingBlock) return;
                    expired = std::move(state->waitingBlock);
                    state->waitingBlock = nullptr;
                }
                expired(CMAFPullStatus::TimedOut, {});
            });
        }
    }
    if (superseded) superseded(CMAFPullStatus::Superseded, {});
    if (finished) block(CMAFPullStatus::Finished, {});
    if (muxer) muxer->returnFragmentsWithBlock(std::move(block));
}

}  // namespace orv
