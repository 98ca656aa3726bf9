#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/RunLoop.h"

namespace orv::platform {

// A serial queue with a thread of its own, named by its label (pipeline stages, the
// logger). Tasks run one at a time in posting order; timers run on the same thread.
class SerialQueue final : public RunLoop {
public:
    explicit SerialQueue(std::string label, Clock& clock = Clock::system());
    // Runs the tasks already posted, drops pending timers, then joins the thread.
    ~SerialQueue() override;

    void post(Task task) override;
    bool isCurrent() const override;
    Clock& clock() override { return clock_; }
    const std::string& label() const { return label_; }

    // dispatch_async / dispatch_sync spellings.
    void async(Task task) { post(std::move(task)); }
    void sync(Task task) { postAndWait(std::move(task)); }

protected:
    Release scheduleAt(time_point when, Task task) override;

private:
    // Owned jointly by the queue and its thread, so that a queue released by one of its own
    // tasks can finish that task and drain the rest after the queue object is gone.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Task> tasks;
        std::map<std::pair<time_point, uint64_t>, Task> timers;  // equal deadlines keep posting order
        uint64_t nextTimer = 0;
        bool stopping = false;
    };
    static void loop(std::shared_ptr<State> state, Clock& clock, std::string label, RunLoop* self);

    std::string label_;
    Clock& clock_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace orv::platform
