/*
 * Counts posts in flight under the mutex, so close() can clear the loop and then wait until each
 * post that already passed the check has handed its task to the loop.
 */
#include "platform/LoopTarget.h"

namespace orv::platform {

bool LoopTarget::post(RunLoop::Task task) {
    RunLoop* loop = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!loop_) return false;
        loop = loop_;
        ++posting_;
    }
    // Runs on every exit from here, also when loop->post throws.
    struct Done {
        LoopTarget& target;
        ~Done() {
            {
                std::lock_guard lock(target.mutex_);
                --target.posting_;
            }
            target.idle_.notify_all();
        }
    } done{*this};
    loop->post(std::move(task));
    return true;
}

void LoopTarget::close() {
    std::unique_lock lock(mutex_);
    loop_ = nullptr;
    idle_.wait(lock, [this] { return posting_ == 0; });
}

}  // namespace orv::platform
