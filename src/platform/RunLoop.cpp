/*
 * Implements RunLoop's shared parts on top of each subclass's post and scheduleAt. A thread-local
 * pointer records whose task is running on the thread. TimerHandle::State pairs a done flag with
 * the loop's release call: the flag's exchange decides once whether firing or cancelling wins, and
 * the mutex guards the stored release. A repeating timer re-arms itself from inside each fire and
 * stores the new entry's release.
 */
#include "platform/RunLoop.h"

#include <future>
#include <stdexcept>

namespace orv::platform {

namespace {
thread_local RunLoop* tCurrentLoop = nullptr;
}  // namespace

RunLoop::CurrentGuard::CurrentGuard(RunLoop* loop) : previous_(tCurrentLoop) { tCurrentLoop = loop; }
RunLoop::CurrentGuard::~CurrentGuard() { tCurrentLoop = previous_; }

RunLoop* RunLoop::current() { return tCurrentLoop; }

void RunLoop::postAndWait(Task task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    // The task and the promise are captured by reference because the caller stays blocked in
    // future.get() until the task has finished.
    post([&task, &done] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    future.get();
}

namespace {

// Stores the loop's release call, or runs it at once when the timer was cancelled while
// it was being scheduled.
void setRelease(TimerHandle::State& state, RunLoop::Release release) {
    {
        std::lock_guard lock(state.mutex);
        // When cancel already ran, nobody else will call this release, so it is run here, after
        // the mutex is unlocked.
        if (!state.done.load()) {
            state.release = std::move(release);
            return;
        }
    }
    if (release) release();
}

void dropRelease(TimerHandle::State& state) {
    // Declared before the lock, so the taken release is destroyed after the mutex is unlocked.
    RunLoop::Release release;
    std::lock_guard lock(state.mutex);
    release.swap(state.release);
}

}  // namespace

void TimerHandle::cancel() const {
    // exchange lets only the first of cancel and the fire go on; a second cancel returns here.
    if (!state_ || state_->done.exchange(true)) return;
    RunLoop::Task release;
    {
        std::lock_guard lock(state_->mutex);
        release.swap(state_->release);
    }
    if (release) release();
}

TimerHandle RunLoop::scheduleAfter(duration delay, Task task) {
    auto state = std::make_shared<TimerHandle::State>();
    // The release call holds its entry only weakly, so the two never keep each other alive.
    auto release = scheduleAt(clock().now() + delay, [state, task = std::move(task)] {
        // A cancel that won the exchange first skips the task.
        if (state->done.exchange(true)) return;
        dropRelease(*state);
        task();
    });
    setRelease(*state, std::move(release));
    return TimerHandle(state);
}

TimerHandle RunLoop::scheduleRepeating(duration interval, Task task) {
    auto state = std::make_shared<TimerHandle::State>();
    // A zero or negative interval becomes one clock tick, so the next deadline always moves
    // forward.
    if (interval <= duration::zero()) interval = duration(1);
    armRepeating(state, clock().now() + interval, interval, std::make_shared<Task>(std::move(task)));
    return TimerHandle(state);
}

void RunLoop::armRepeating(std::shared_ptr<TimerHandle::State> state, time_point when, duration interval,
                           std::shared_ptr<Task> task) {
    auto release = scheduleAt(when, [this, state, when, interval, task] {
        if (state->done.load()) return;
        (*task)();
        if (state->done.load()) return;
        time_point next = when + interval;
        const time_point now = clock().now();
        // With interval 10, when 100 and now 135, next is 110 ≤ 135, so it moves (25 / 10 + 1) ×
        // 10 = 30 on to 140.
        if (next <= now) next += ((now - next) / interval + 1) * interval;
        armRepeating(state, next, interval, task);
    });
    setRelease(*state, std::move(release));
}

}  // namespace orv::platform
