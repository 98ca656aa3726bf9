/*
 * Runs a RunLoop on a thread of its own. The queue and its thread share a State: a FIFO of posted
 * tasks, timers ordered by deadline and then by sequence number, and a stopping flag, all under
 * one mutex, with a condition variable to wake the thread. The loop always takes posted tasks
 * before timers, runs at most one task per pass with the lock released, and returns only once
 * stopping is set and no posted task is left.
 */
#include "platform/SerialQueue.h"

#include <pthread.h>

#include "platform/AlternateSignalStack.h"

namespace orv::platform {

SerialQueue::SerialQueue(std::string label, Clock& clock)
    : label_(std::move(label)), clock_(clock), state_(std::make_shared<State>()) {
    // The thread gets its own copies of state_ and the label, so it can go on after the queue
    // object is destroyed by one of its tasks.
    thread_ = std::thread(&SerialQueue::loop, state_, std::ref(clock_), label_, this);
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    // A queue destroyed from its own thread cannot join itself, so that thread is detached and
    // finishes on its shared State.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

void SerialQueue::post(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

RunLoop::Release SerialQueue::scheduleAt(time_point when, Task task) {
    std::pair<time_point, uint64_t> key;
    {
        std::lock_guard lock(state_->mutex);
        // The counter breaks ties between equal deadlines.
        key = {when, state_->nextTimer++};
        state_->timers.emplace(key, std::move(task));
    }
    state_->wake.notify_one();
    // Holding the State only weakly, a release after the queue and its thread are gone does
    // nothing.
    return [weak = std::weak_ptr<State>(state_), key] {
        auto state = weak.lock();
        if (!state) return;
        Task dropped;  // destroyed outside the lock: its captures may call back in
        std::lock_guard lock(state->mutex);
        auto it = state->timers.find(key);
        if (it == state->timers.end()) return;
        dropped.swap(it->second);
        state->timers.erase(it);
    };
}

void SerialQueue::loop(std::shared_ptr<State> state, Clock& clock, std::string label, RunLoop* self) {
    AlternateSignalStack signalStack;
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    CurrentGuard guard(self);
    std::unique_lock lock(state->mutex);
    for (;;) {
        Task task;
        if (!state->tasks.empty()) {
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        } else if (state->stopping) {
            return;
        } else if (!state->timers.empty() && state->timers.begin()->first.first <= clock.now()) {
            task = std::move(state->timers.begin()->second);
            state->timers.erase(state->timers.begin());
        } else if (!state->timers.empty()) {
            // The clock may be virtual: wait in real time for the remaining difference.
            auto wait = state->timers.begin()->first.first - clock.now();
            // The wait is capped at 50 ms, so a clock that moves on its own is rechecked: a timer
            // due in 200 ms is looked at again after 50 ms.
            state->wake.wait_for(lock, std::min<duration>(wait, std::chrono::milliseconds(50)));
            continue;
        } else {
            state->wake.wait(lock);
            continue;
        }
        lock.unlock();
        task();
        task = nullptr;  // captured objects die here, outside the lock
        lock.lock();
    }
}

}  // namespace orv::platform
