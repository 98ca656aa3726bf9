#pragma once

#include <condition_variable>
#include <mutex>

#include "fakes/WaitUntil.h"

namespace orv::fakes {

// Holds one task at a point of the test's choosing: the task waits in `arrive` until the test
// releases it, and the test waits for it to get there. Each state only ever turns true.
class TaskHold {
public:
    // On the held task's thread.
    void arrive() {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, kPatience, [this] { return released_; });
    }
    // Answers whether the task got there.
    bool waitForArrival() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [this] { return arrived_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool released_ = false;
};

}  // namespace orv::fakes
