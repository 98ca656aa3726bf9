#pragma once

#include <deque>
#include <map>
#include <memory>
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
    // Posted tasks plus pending timers; a cancelled timer is gone at once.
    size_t pendingCount() const;

protected:
    Release scheduleAt(time_point when, Task task) override;

private:
    bool runOne(time_point limit);

    // Shared with the release calls of its timers, which may outlive the loop.
    struct Queue {
        mutable std::mutex mutex;
        std::deque<Task> tasks;
        std::map<std::pair<time_point, uint64_t>, Task> timers;  // equal deadlines keep insertion order
        uint64_t nextTimer = 0;
    };

    ManualClock ownClock_;
    ManualClock* clock_;
    std::thread::id owner_;
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace orv::platform
