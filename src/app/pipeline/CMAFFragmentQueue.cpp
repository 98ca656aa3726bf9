#include "app/pipeline/CMAFFragmentQueue.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "OVLCommon/OVLLogger.h"

namespace orv {

namespace {

bool carriesInitialSegment(const CMAFFragment& f) { return f.flags & CMAFFragmentFlagInitialSegment; }
bool isKeyFragment(const CMAFFragment& f) { return f.flags & CMAFFragmentFlagKeyFrame; }

}  // namespace

CMAFFragmentQueue::CMAFFragmentQueue(std::shared_ptr<platform::RunLoop> outDataQueue,
                                     std::function<void()> keyFrameNeeded)
    : queue_(std::move(outDataQueue)), state_(std::make_shared<State>()) {
    state_->keyFrameNeeded = std::move(keyFrameNeeded);
}

void CMAFFragmentQueue::emitFragment(CMAFFragment fragment) {
    queue_->post([state = state_, fragment = std::move(fragment)]() mutable {
        state->newestEnd = std::max(state->newestEnd, fragment.startCTS + fragment.duration);
        if (isKeyFragment(fragment)) state->keyFrameAsked = false;
        if (state->awaitingInitialSegment) {
            if (!carriesInitialSegment(fragment)) return;
            state->awaitingInitialSegment = false;
        }
        if (state->dropUntilKeyFrame) {
            // It could not decode without what was dropped before it.
            if (!isKeyFragment(fragment) && !carriesInitialSegment(fragment)) {
                ++state->dropped;
                if (state->slowStretch) ++state->stretchDrops;
                return;
            }
            state->dropUntilKeyFrame = false;
        }
        if (state->returnBlock) {
            if (fragment.data.empty()) return;
            auto block = std::move(state->returnBlock);
            state->returnBlock = nullptr;
            block(CMAFPullStatus::Fragment, std::move(fragment));
            return;
        }
        state->keep(std::move(fragment));
    });
}

void CMAFFragmentQueue::State::keep(CMAFFragment fragment) {
    consumableFragmentData.push_back(std::move(fragment));
    uint64_t count = 0;
    int64_t first = -1;
    while (overBound()) {
        const size_t before = consumableFragmentData.size();
        const size_t at = carriesInitialSegment(consumableFragmentData.front()) ? 1 : 0;
        if (at >= before) break;
        if (first < 0) first = consumableFragmentData[at].sequenceNumber;
        dropOldest();
        count += before - consumableFragmentData.size();
    }
    if (count > 0) noteDrop(count, first);
}

bool CMAFFragmentQueue::State::overBound() const {
    const auto& q = consumableFragmentData;
    if (q.size() > kMaxWaitingFragments) return true;
    // The initialisation fragment at the front stays until it is pulled; what follows it is
    // what the consumer falls behind by.
    const size_t oldest = !q.empty() && carriesInitialSegment(q.front()) ? 1 : 0;
    return q.size() > oldest + 1 && q.back().startCTS - q[oldest].startCTS > kMaxWaitingMicroseconds;
}

void CMAFFragmentQueue::State::dropOldest() {
    auto& q = consumableFragmentData;
    auto it = q.begin() + (carriesInitialSegment(q.front()) ? 1 : 0);
    it = q.erase(it);
    while (it != q.end() && !isKeyFragment(*it) && !carriesInitialSegment(*it)) it = q.erase(it);
    // No key fragment is kept: the next one emitted is where the consumer resumes.
    if (it == q.end()) dropUntilKeyFrame = true;
}

void CMAFFragmentQueue::State::noteDrop(uint64_t count, int64_t sequenceNumber) {
    dropped += count;
    if (!pulled) return;
    stretchDrops += count;
    ++stretchResumes;
    if (!slowStretch) {
        slowStretch = true;
        OVLLogMessage(nullptr, fmt::format("CMAF stream: the reader is slower than the stream; dropping fragments "
                                           "from {} on, resuming on key frames",
                                           sequenceNumber));
    }
    // A key frame of the encoder's own may be seconds away.
    if (!keyFrameAsked) {
        keyFrameAsked = true;
        if (keyFrameNeeded) keyFrameNeeded();
    }
}

void CMAFFragmentQueue::State::endStretch() {
    if (!slowStretch) return;
    OVLLogMessage(nullptr, fmt::format("CMAF stream: the reader caught up; {} fragments were dropped, {} resumes",
                                       stretchDrops, stretchResumes));
    slowStretch = false;
    stretchDrops = 0;
    stretchResumes = 0;
}

void CMAFFragmentQueue::returnFragmentsWithBlock(CMAFFragmentBlock block) {
    if (!block) return;
    queue_->post([state = state_, block = std::move(block)]() mutable {
        state->pulled = true;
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
        // Waiting for the next fragment emitted: the consumer keeps up again.
        if (!state->dropUntilKeyFrame) state->endStretch();
        auto previous = std::move(state->returnBlock);
        state->returnBlock = std::move(block);
        if (previous) previous(CMAFPullStatus::Superseded, {});
    });
}

void CMAFFragmentQueue::startNewConsumer() {
    queue_->post([state = state_] {
        state->consumableFragmentData.clear();
        state->awaitingInitialSegment = true;
        state->dropUntilKeyFrame = false;
        state->endStretch();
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

uint64_t CMAFFragmentQueue::droppedFragmentCount() const {
    uint64_t count = 0;
    queue_->postAndWait([&] { count = state_->dropped; });
    return count;
}

int64_t CMAFFragmentQueue::newestFragmentEnd() const {
    int64_t end = -1;
    queue_->postAndWait([&] { end = state_->newestEnd; });
    return end;
}

}  // namespace orv
