#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Clock.h"

namespace orv::platform {

// Cancels a timer scheduled on a RunLoop. Copies share the timer; cancelling from any
// thread is safe, and cancelling a timer that already fired does nothing. Cancelling
// releases the loop's entry and the task with it, so short-lived time-outs cost nothing
// once they are no longer wanted.
class TimerHandle {
public:
    struct State {
        std::atomic<bool> done{false};
        std::mutex mutex;
        std::function<void()> release;  // drops the loop's pending entry; empty once fired
    };

    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void cancel() const;
    bool isValid() const { return state_ && !state_->done.load(); }
    explicit operator bool() const { return isValid(); }

private:
    std::shared_ptr<State> state_;
};

// A thread's loop of tasks and timers: the main loop, the SDK network thread and each
// pipeline stage's serial queue are RunLoops. Tasks posted to one loop run one at a time,
// in the order they were posted.
class RunLoop {
public:
    using Task = std::function<void()>;
    using duration = Clock::duration;
    using time_point = Clock::time_point;
    using Release = std::function<void()>;

    virtual ~RunLoop() = default;

    virtual void post(Task task) = 0;
    // True when called from the thread this loop runs tasks on.
    virtual bool isCurrent() const = 0;
    virtual Clock& clock() = 0;

    // Runs the task on this loop and returns when it has run; runs it inline when the
    // caller is already on this loop, so a loop never waits for itself.
    void postAndWait(Task task);

    TimerHandle scheduleAfter(duration delay, Task task);
    // Fires every `interval`, first after one interval. Like a repeating system timer, a
    // loop that falls behind skips the fires it missed instead of firing them in a burst.
    TimerHandle scheduleRepeating(duration interval, Task task);

    // The loop whose task is running on this thread, if any.
    static RunLoop* current();

protected:
    // Runs `task` at `when` (or as soon after as the loop can). Answers a call that drops
    // the pending entry and its task without running it; callable from any thread, at
    // any time, also after the entry ran or the loop is gone.
    virtual Release scheduleAt(time_point when, Task task) = 0;

    // Marks this thread as running `loop` for the lifetime of the guard.
    class CurrentGuard {
    public:
        explicit CurrentGuard(RunLoop* loop);
        ~CurrentGuard();
        CurrentGuard(const CurrentGuard&) = delete;
        CurrentGuard& operator=(const CurrentGuard&) = delete;

    private:
        RunLoop* previous_;
    };

private:
    void armRepeating(std::shared_ptr<TimerHandle::State> state, time_point when, duration interval,
                      std::shared_ptr<Task> task);
};

}  // namespace orv::platform
