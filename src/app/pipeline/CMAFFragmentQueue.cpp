#include "app/pipeline/CMAFFragmentQueue.h"

#include <utility>

namespace orv {

CMAFFragmentQueue::CMAFFragmentQueue(std::shared_ptr<platform::RunLoop> outDataQueue)
    : queue_(std::move(outDataQueue)), state_(std::make_shared<State>()) {}

void CMAFFragmentQueue::emitFragment(CMAFFragment fragment) {
    queue_->post([state = state_, fragment = std::move(fragment)]() mutable {
        if (state->awaitingInitialSegment) {
            if (!(fragment.flags & CMAFFragmentFlagInitialSegment)) return;
            state->awaitingInitialSegment = false;
        }
        if (state->returnBlock) {
            if (fragment.data.empty()) return;
            auto block = std::move(state->returnBlock);
            state->returnBlock = nullptr;
            block(CMAFPullStatus::Fragment, std::move(fragment));
            return;
        }
        state->consumableFragmentData.push_back(std::move(fragment));
        while (state->consumableFragmentData.size() > kMaxWaitingFragments)
            state->consumableFragmentData.pop_front();
    });
}

void CMAFFragmentQueue::returnFragmentsWithBlock(CMAFFragmentBlock block) {
    if (!block) return;
    queue_->post([state = state_, block = std::move(block)]() mutable {
        if (!state->consumableFragmentData.empty()) {
            CMAFFragment fragment = std::move(state->consumableFragmentData.front());
            state->consumableFragmentData.pop_front();
            block(CMAFPullStatus::Fragment, std::move(fragment));
            return;
        }
        if (state->finished) {
            block(CMAFPullStatus::Finished, {});
            return;
        }
        auto previous = std::move(state->returnBlock);
        state->returnBlock = std::move(block);
        if (previous) previous(CMAFPullStatus::Superseded, {});
    });
}

void CMAFFragmentQueue::startNewConsumer() {
    queue_->post([state = state_] {
        state->consumableFragmentData.clear();
        state->awaitingInitialSegment = true;
    });
}

void CMAFFragmentQueue::finish() {
    queue_->post([state = state_] {
        state->finished = true;
        auto waiting = std::move(state->returnBlock);
        state->returnBlock = nullptr;
        if (waiting) waiting(CMAFPullStatus::Finished, {});
    });
}

size_t CMAFFragmentQueue::waitingFragmentCount() const {
    size_t count = 0;
    queue_->postAndWait([&] { count = state_->consumableFragmentData.size(); });
    return count;
}

}  // namespace orv
