/*
 * Delivers notifications through a NotificationCenter, either at once or from the run loop.
 * enqueue first drops matching waiting entries. It then either posts straight to the centre or
 * appends to the shared State's pending deque and schedules a flush on the loop. A flush swaps the
 * whole deque out under the mutex and delivers outside it, so an observer may enqueue again
 * without blocking, and its new entries wait for the next flush.
 */
#include "platform/NotificationQueue.h"

namespace orv::platform {

namespace {
// With both bits set, the name and the object pointer must both agree; two null objects count as
// the same sender.
bool matches(const Notification& a, const Notification& b, unsigned coalescing) {
    if (coalescing == NotificationQueue::kNoCoalescing) return false;
    if ((coalescing & NotificationQueue::kCoalescingOnName) && a.name != b.name) return false;
    if ((coalescing & NotificationQueue::kCoalescingOnSender) && a.object.get() != b.object.get()) return false;
    return true;
}
}  // namespace

NotificationQueue::NotificationQueue(RunLoop& loop, NotificationCenter& center)
    : loop_(loop), state_(std::make_shared<State>(center)) {}

void NotificationQueue::dequeueMatching(const Notification& notification, unsigned coalescing) {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->pending, [&](const Notification& n) { return matches(n, notification, coalescing); });
}

void NotificationQueue::enqueue(const Notification& notification, PostingStyle style, unsigned coalescing) {
    dequeueMatching(notification, coalescing);
    if (style == PostingStyle::Now) {
        deliver(*state_, notification);
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->pending.push_back(notification);
    }
    // Every queued notification gets a flush behind the work already posted; a flush that
    // finds its notification replaced or already delivered does nothing.
    std::weak_ptr<State> weak = state_;
    loop_.post([weak] {
        if (auto state = weak.lock()) flush(state);
    });
}

void NotificationQueue::flush(const std::shared_ptr<State>& state) {
    std::deque<Notification> due;
    {
        std::lock_guard lock(state->mutex);
        due.swap(state->pending);
    }
    // Delivered in the order they were queued.
    for (const auto& n : due) deliver(*state, n);
}

void NotificationQueue::deliver(const State& state, const Notification& notification) {
    state.center.post(notification);
}

size_t NotificationQueue::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending.size();
}

}  // namespace orv::platform
