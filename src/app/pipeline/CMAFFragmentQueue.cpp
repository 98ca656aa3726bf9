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

CMAFFragmentQueue::~CMAFFragmentQueue() {
    // A session torn down without finish() still closes its stretch in the log.
    queue_->post([state = state_] { state->endStretch(false); });
}

void CMAFFragmentQueue::emitFragment(CMAFFragment fragment) {
    queue_->post([state = state_, fragment = std::move(fragment)]() mutable {
        state->newestStart = std::max(state->newestStart, fragment.startCTS);
        if (isKeyFragment(fragment)) state->keyFrameAsked = false;
        if (state->awaitingInitialSegment) {
            if (!carriesInitialSegment(fragment)) return;
            state->awaitingInitialSegment = false;
        }
        if (state->dropUntilKeyFrame) {
            // It could not decode without what was dropped before it.
            if (!isKeyFragment(fragment) && !carriesInitialSegment(fragment)) {
                ++state->dropped;
                if (state->slowStretch) {
                    ++state->stretchDrops;
                    state->lastDropStart = fragment.startCTS;
                }
                return;
            }
            state->dropUntilKeyFrame = false;
        }
        if (state->returnBlock) {
            if (fragment.data.empty()) return;
            state->consumerWaits();
            auto block = std::move(state->returnBlock);
            state->returnBlock = nullptr;
            state->onItsWayStart = fragment.startCTS;
            block(CMAFPullStatus::Fragment, std::move(fragment));
            return;
        }
        state->keep(std::move(fragment));
    });
}

void CMAFFragmentQueue::State::keep(CMAFFragment fragment) {
    auto& q = consumableFragmentData;
    q.push_back(std::move(fragment));
    uint64_t count = 0;
    int64_t first = -1;
    while (overBound()) {
        // The initialisation fragment at the front stays until it is pulled.
        const auto from = q.begin() + (carriesInitialSegment(q.front()) ? 1 : 0);
        if (from == q.end()) break;
        auto to = std::find_if(std::next(from), q.end(), isKeyFragment);
        if (to == q.end()) {
            // No later key fragment: one at the front is where the consumer resumes, and
            // stays (unless the count is over); anything else could not decode.
            if (isKeyFragment(*from) && q.size() <= kMaxWaitingFragments) break;
            dropUntilKeyFrame = true;
        }
        if (first < 0) first = from->sequenceNumber;
        count += uint64_t(std::distance(from, to));
        q.erase(from, to);
    }
    if (count > 0) noteDrop(count, first);
}

bool CMAFFragmentQueue::State::overBound() const {
    const auto& q = consumableFragmentData;
    if (q.size() > kMaxWaitingFragments) return true;
    // What follows the initialisation fragment at the front, and the fragment on its way, is
    // what the consumer falls behind by. The newest fragment's own length counts too: its
    // start 2 s after the oldest's is already 2 s of stream waiting.
    const size_t oldest = !q.empty() && carriesInitialSegment(q.front()) ? 1 : 0;
    if (q.size() <= oldest) return false;
    const int64_t from = onItsWayStart >= 0 ? std::min(onItsWayStart, q[oldest].startCTS) : q[oldest].startCTS;
    return q.back().startCTS - from >= kMaxWaitingMicroseconds;
}

void CMAFFragmentQueue::State::noteDrop(uint64_t count, int64_t sequenceNumber) {
    dropped += count;
    if (!pulled) return;
    stretchDrops += count;
    ++stretchResumes;
    lastDropStart = newestStart;
    if (!slowStretch) {
        slowStretch = true;
        OVLLogMessage(nullptr, fmt::format("CMAF stream: the reader is slower than the stream; dropping fragments "
                                           "from {} on, resuming on key frames",
                                           sequenceNumber));
    }
    // No key fragment kept to resume on, and one of the encoder's own may be seconds away.
    if (dropUntilKeyFrame && !keyFrameAsked) {
        keyFrameAsked = true;
        if (keyFrameNeeded) keyFrameNeeded();
    }
}

void CMAFFragmentQueue::State::consumerWaits() {
    if (slowStretch && !dropUntilKeyFrame && newestStart - lastDropStart >= kMaxWaitingMicroseconds)
        endStretch(true);
}

void CMAFFragmentQueue::State::endStretch(bool caughtUp) {
    if (!slowStretch) return;
    OVLLogMessage(nullptr, fmt::format("CMAF stream: {}; {} fragments were dropped, {} resumes",
                                       caughtUp ? "the reader caught up" : "the reader's stream ended while it was behind",
                                       stretchDrops, stretchResumes));
    slowStretch = false;
    stretchDrops = 0;
    stretchResumes = 0;
}

void CMAFFragmentQueue::returnFragmentsWithBlock(CMAFFragmentBlock block) {
    if (!block) return;
    const uint64_t consumer = consumers_.load();
    if (pullHook_) pullHook_();
    queue_->post([state = state_, consumer, block = std::move(block)]() mutable {
        if (consumer < state->consumer) {
            // A new consumer started after this pull began: what comes now is the new one's.
            block(CMAFPullStatus::Superseded, {});
            return;
        }
        // Its consumer's start may still wait behind this pull on the queue.
        state->startConsumer(consumer);
        state->pulled = true;
        // The consumer has taken the fragment before this pull.
        state->onItsWayStart = -1;
        if (!state->consumableFragmentData.empty()) {
            CMAFFragment fragment = std::move(state->consumableFragmentData.front());
            state->consumableFragmentData.pop_front();
            state->onItsWayStart = fragment.startCTS;
            block(CMAFPullStatus::Fragment, std::move(fragment));
            return;
        }
        if (state->finished) {
            block(CMAFPullStatus::Finished, {});
            return;
        }
        state->consumerWaits();
        auto previous = std::move(state->returnBlock);
        state->returnBlock = std::move(block);
        if (previous) previous(CMAFPullStatus::Superseded, {});
    });
}

void CMAFFragmentQueue::startNewConsumer() {
    const uint64_t consumer = consumers_.fetch_add(1) + 1;
    queue_->post([state = state_, consumer] { state->startConsumer(consumer); });
}

void CMAFFragmentQueue::State::startConsumer(uint64_t id) {
    if (id <= consumer) return;
    consumer = id;
    consumableFragmentData.clear();
    onItsWayStart = -1;
    awaitingInitialSegment = true;
    dropUntilKeyFrame = false;
    endStretch(false);
    // A pull still waiting was made for an earlier consumer: the initialisation segment to
    // come is the new one's.
    auto waiting = std::move(returnBlock);
    returnBlock = nullptr;
    if (waiting) waiting(CMAFPullStatus::Superseded, {});
}

void CMAFFragmentQueue::finish() {
    queue_->post([state = state_] {
        state->finished = true;
        state->endStretch(false);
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

int64_t CMAFFragmentQueue::newestFragmentStart() const {
    int64_t start = -1;
    queue_->postAndWait([&] { start = state_->newestStart; });
    return start;
}

}  // namespace orv
