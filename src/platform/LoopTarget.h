#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/RunLoop.h"

namespace orv::platform {

// Where answers arriving on other threads go while their owner lives. The owner holds it
// shared with its pending requests and closes it when it goes: a later answer is dropped,
// never posted to a loop that may have gone with the owner. Posting calls the loop with no
// lock held; closing waits for the posts already under way, so none reaches the loop after.
class LoopTarget {
public:
    explicit LoopTarget(RunLoop& loop) : loop_(&loop) {}
    LoopTarget(const LoopTarget&) = delete;
    LoopTarget& operator=(const LoopTarget&) = delete;

    // False, and the task dropped, once closed.
    bool post(RunLoop::Task task);
    void close();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    RunLoop* loop_;
    size_t posting_ = 0;
};

}  // namespace orv::platform
