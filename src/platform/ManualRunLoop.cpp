#include "platform/ManualRunLoop.h"

namespace orv::platform {

ManualRunLoop::ManualRunLoop() : clock_(&ownClock_), owner_(std::this_thread::get_id()) {}

ManualRunLoop::ManualRunLoop(ManualClock& clock) : clock_(&clock), owner_(std::this_thread::get_id()) {}

void ManualRunLoop::post(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

bool ManualRunLoop::isCurrent() const {
    return RunLoop::current() == this || std::this_thread::get_id() == owner_;
}

void ManualRunLoop::scheduleAt(time_point when, Task task) {
    std::lock_guard lock(mutex_);
    timers_.emplace(when, std::move(task));
}

bool ManualRunLoop::runOne(time_point limit) {
    Task task;
    {
        std::lock_guard lock(mutex_);
        if (!tasks_.empty()) {
            task = std::move(tasks_.front());
            tasks_.pop_front();
        } else if (!timers_.empty() && timers_.begin()->first <= limit) {
            auto it = timers_.begin();
            if (it->first > clock_->now()) clock_->set(it->first);
            task = std::move(it->second);
            timers_.erase(it);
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
    if (clock_->now() < target) clock_->set(target);
    runUntilIdle();
}

size_t ManualRunLoop::pendingCount() const {
    std::lock_guard lock(mutex_);
    return tasks_.size() + timers_.size();
}

}  // namespace orv::platform
