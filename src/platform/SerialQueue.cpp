#include "platform/SerialQueue.h"

#include <pthread.h>

namespace orv::platform {

SerialQueue::SerialQueue(std::string label, Clock& clock) : label_(std::move(label)), clock_(clock) {
    thread_ = std::thread([this] { loop(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

void SerialQueue::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::scheduleAt(time_point when, Task task) {
    {
        std::lock_guard lock(mutex_);
        timers_.emplace(when, std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::loop() {
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    CurrentGuard guard(this);
    std::unique_lock lock(mutex_);
    for (;;) {
        Task task;
        if (!tasks_.empty()) {
            task = std::move(tasks_.front());
            tasks_.pop_front();
        } else if (stopping_) {
            return;
        } else if (!timers_.empty() && timers_.begin()->first <= clock_.now()) {
            task = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
        } else if (!timers_.empty()) {
            // The clock may be virtual: wait in real time for the remaining difference.
            auto wait = timers_.begin()->first - clock_.now();
            wake_.wait_for(lock, std::min<duration>(wait, std::chrono::milliseconds(50)));
            continue;
        } else {
            wake_.wait(lock);
            continue;
        }
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace orv::platform
