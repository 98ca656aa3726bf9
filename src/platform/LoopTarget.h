#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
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

// The owner's hold on its LoopTarget: closes it when the owner goes, so that no owner has
// to remember to. Pending requests keep target(); an empty one (default or moved from)
// holds nothing.
class LoopTargetOwner {
public:
    LoopTargetOwner() = default;
    explicit LoopTargetOwner(RunLoop& loop) : target_(std::make_shared<LoopTarget>(loop)) {}
    ~LoopTargetOwner() { close(); }
    LoopTargetOwner(LoopTargetOwner&& other) noexcept = default;
    LoopTargetOwner& operator=(LoopTargetOwner&& other) noexcept {
        if (this != &other) {
            close();
            target_ = std::move(other.target_);
        }
        return *this;
    }
    LoopTargetOwner(const LoopTargetOwner&) = delete;
    LoopTargetOwner& operator=(const LoopTargetOwner&) = delete;

    const std::shared_ptr<LoopTarget>& target() const { return target_; }

private:
    void close() {
        if (target_) target_->close();
    }

    std::shared_ptr<LoopTarget> target_;
};

}  // namespace orv::platform
