#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/RunLoop.h"

namespace orv::platform {

// A loop for tests: tasks run only when the test drives the loop, and time is virtual.
// Other threads may post; the tasks run on the thread that calls runUntilIdle/advance.
class ManualRunLoop final : public RunLoop {
public:
    ManualRunLoop();
    explicit ManualRunLoop(ManualClock& clock);

    void post(Task task) override;
    bool isCurrent() const override;
    Clock& clock() override { return *clock_; }
    ManualClock& manualClock() { return *clock_; }

    // Runs posted tasks and due timers until none is left; answers how many ran.
    size_t runUntilIdle();
    // Moves virtual time forward, firing each timer at its own due time, in order.
    void advance(duration d);
    // Posted tasks plus pending timers (cancelled ones included until they come due).
    size_t pendingCount() const;

protected:
    void scheduleAt(time_point when, Task task) override;

private:
    bool runOne(time_point limit);

    ManualClock ownClock_;
    ManualClock* clock_;
    std::thread::id owner_;
    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
    std::multimap<time_point, Task> timers_;  // equal deadlines keep insertion order
};

}  // namespace orv::platform
