#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/Clock.h"

namespace orv::platform {

// Cancels a timer scheduled on a RunLoop. Copies share the timer; cancelling from any
// thread is safe, and cancelling a timer that already fired does nothing.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}

    void cancel() const {
        if (cancelled_) cancelled_->store(true);
    }
    bool isValid() const { return cancelled_ && !cancelled_->load(); }
    explicit operator bool() const { return isValid(); }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A thread's loop of tasks and timers: the main loop, the SDK network thread and each
// pipeline stage's serial queue are RunLoops. Tasks posted to one loop run one at a time,
// in the order they were posted.
class RunLoop {
public:
    using Task = std::function<void()>;
    using duration = Clock::duration;
    using time_point = Clock::time_point;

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

    // The application's main loop. Set once at start-up (Qt-hosted in the application,
    // an Asio or manual loop in tests and tools).
    static RunLoop& main();
    static RunLoop* mainIfSet();
    static void setMain(RunLoop* loop);
    // The loop whose task is running on this thread, if any.
    static RunLoop* current();

protected:
    // Runs `task` at `when` (or as soon after as the loop can). Cancellation is handled
    // by the task itself.
    virtual void scheduleAt(time_point when, Task task) = 0;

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
    void armRepeating(std::shared_ptr<std::atomic<bool>> cancelled, time_point when, duration interval,
                      std::shared_ptr<Task> task);
};

}  // namespace orv::platform
