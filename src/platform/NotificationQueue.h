#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace orv::platform {

// A run loop's notification queue in the manner of the default queue: a notification is
// delivered through a NotificationCenter either at once or as soon as the loop has done the
// work already posted to it, and a new notification can drop waiting ones that match it.
// Enqueue on the loop's own thread; delivery then always happens there.
class NotificationQueue {
public:
    enum class PostingStyle { AsSoonAsPossible = 2, Now = 3 };
    enum Coalescing : unsigned { kNoCoalescing = 0, kCoalescingOnName = 1, kCoalescingOnSender = 2 };

    NotificationQueue(RunLoop& loop, NotificationCenter& center);

    // Drops waiting notifications that match under `coalescing`, then delivers now or
    // queues the notification behind the work already posted to the loop.
    void enqueue(const Notification& notification, PostingStyle style, unsigned coalescing = kCoalescingOnName);
    void dequeueMatching(const Notification& notification, unsigned coalescing);
    size_t pendingCount() const;

private:
    struct State {
        explicit State(NotificationCenter& c) : center(c) {}
        mutable std::mutex mutex;
        std::deque<Notification> pending;
        NotificationCenter& center;
    };
    static void flush(const std::shared_ptr<State>& state);
    static void deliver(const State& state, const Notification& notification);

    RunLoop& loop_;
    // Shared with the flush tasks posted to the loop, which may outlive the queue.
    std::shared_ptr<State> state_;
};

}  // namespace orv::platform
