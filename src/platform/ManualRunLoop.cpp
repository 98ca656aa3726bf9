/*
 * Keeps posted tasks and timers in a queue shared with timer releases. runOne takes posted tasks
 * first, then the earliest timer due by a limit, moving the virtual clock forward to that timer's
 * time, and runs the task outside the lock.
 */
#include "platform/ManualRunLoop.h"

namespace orv::platform {

ManualRunLoop::ManualRunLoop() : clock_(&ownClock_), owner_(std::this_thread::get_id()) {}

ManualRunLoop::ManualRunLoop(ManualClock& clock) : clock_(&clock), owner_(std::this_thread::get_id()) {}

void ManualRunLoop::post(Task task) {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
}

bool ManualRunLoop::isCurrent() const {
    // Also true on the constructing thread, even while no task runs.
    return RunLoop::current() == this || std::this_thread::get_id() == owner_;
}

RunLoop::Release ManualRunLoop::scheduleAt(time_point when, Task task) {
    std::pair<time_point, uint64_t> key;
    {
        std::lock_guard lock(queue_->mutex);
        // The sequence number orders timers with the same deadline by scheduling order and keeps
        // their keys distinct.
        key = {when, queue_->nextTimer++};
        queue_->timers.emplace(key, std::move(task));
    }
    // Holds the queue weakly, so releasing after the loop is gone, or after the timer fired, does
    // nothing.
    return [weak = std::weak_ptr<Queue>(queue_), key] {
        auto queue = weak.lock();
        if (!queue) return;
        Task dropped;  // destroyed outside the lock: its captures may call back in
        std::lock_guard lock(queue->mutex);
        auto it = queue->timers.find(key);
        if (it == queue->timers.end()) return;
        dropped.swap(it->second);
        queue->timers.erase(it);
    };
}

bool ManualRunLoop::runOne(time_point limit) {
    Task task;
    {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->tasks.empty()) {
            task = std::move(queue_->tasks.front());
            queue_->tasks.pop_front();
        } else if (!queue_->timers.empty() && queue_->timers.begin()->first.first <= limit) {
            auto it = queue_->timers.begin();
            // The clock never moves backwards: a timer that is already overdue runs at the current
            // time.
            if (it->first.first > clock_->now()) clock_->set(it->first.first);
            task = std::move(it->second);
            queue_->timers.erase(it);
        } else {
            return false;
        }
    }
    CurrentGuard guard(this);
    task();
    return true;
}

size_t ManualRunLoop::runUntilIdle() {
    size_t count = 0;
    while (runOne(clock_->now())) ++count;
    return count;
}

void ManualRunLoop::advance(duration d) {
    const time_point target = clock_->now() + d;
    while (runOne(target)) {
    }
    // Time ends at the target even when no timer was due there.
    if (clock_->now() < target) clock_->set(target);
    runUntilIdle();
}

size_t ManualRunLoop::pendingCount() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->tasks.size() + queue_->timers.size();
}

}  // namespace orv::platform
