#include "platform/RunLoop.h"

#include <future>
#include <stdexcept>

namespace orv::platform {

namespace {
std::atomic<RunLoop*> gMainLoop{nullptr};
thread_local RunLoop* tCurrentLoop = nullptr;
}  // namespace

RunLoop::CurrentGuard::CurrentGuard(RunLoop* loop) : previous_(tCurrentLoop) { tCurrentLoop = loop; }
RunLoop::CurrentGuard::~CurrentGuard() { tCurrentLoop = previous_; }

RunLoop& RunLoop::main() {
    RunLoop* loop = gMainLoop.load();
    if (!loop) throw std::logic_error("RunLoop::main() used before a main loop was set");
    return *loop;
}

RunLoop* RunLoop::mainIfSet() { return gMainLoop.load(); }

void RunLoop::setMain(RunLoop* loop) { gMainLoop.store(loop); }

RunLoop* RunLoop::current() { return tCurrentLoop; }

void RunLoop::postAndWait(Task task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    post([&task, &done] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    future.get();
}

TimerHandle RunLoop::scheduleAfter(duration delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    scheduleAt(clock().now() + delay, [cancelled, task = std::move(task)] {
        if (cancelled->exchange(true)) return;
        task();
    });
    return TimerHandle(cancelled);
}

TimerHandle RunLoop::scheduleRepeating(duration interval, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    if (interval <= duration::zero()) interval = duration(1);
    armRepeating(cancelled, clock().now() + interval, interval, std::make_shared<Task>(std::move(task)));
    return TimerHandle(cancelled);
}

void RunLoop::armRepeating(std::shared_ptr<std::atomic<bool>> cancelled, time_point when, duration interval,
                           std::shared_ptr<Task> task) {
    scheduleAt(when, [this, cancelled, when, interval, task] {
        if (cancelled->load()) return;
        (*task)();
        if (cancelled->load()) return;
        time_point next = when + interval;
        const time_point now = clock().now();
        if (next <= now) next += ((now - next) / interval + 1) * interval;
        armRepeating(cancelled, next, interval, task);
    });
}

}  // namespace orv::platform
