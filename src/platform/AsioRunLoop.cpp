/*
 * Drives a RunLoop on a Boost.Asio io_context, either on a thread of its own or on the caller's. A
 * work guard keeps the context running when its queue is empty; stop() drops the guard and stops
 * the context. Posted tasks and timer tasks run under CurrentGuard, so RunLoop::current() names
 * this loop while they execute.
 */
#include "platform/AsioRunLoop.h"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/AlternateSignalStack.h"

namespace orv::platform {

AsioRunLoop::AsioRunLoop(std::string name, Clock& clock)
    : name_(std::move(name)), clock_(clock), work_(boost::asio::make_work_guard(io_)) {}

AsioRunLoop::~AsioRunLoop() { stop(); }

void AsioRunLoop::post(Task task) {
    boost::asio::post(io_, [this, task = std::move(task)] {
        CurrentGuard guard(this);
        task();
    });
}

bool AsioRunLoop::isCurrent() const {
    return RunLoop::current() == this || runningThread_.load() == std::this_thread::get_id();
}

RunLoop::Release AsioRunLoop::scheduleAt(time_point when, Task task) {
    // Timers wait in real time for the difference between the loop's clock and `when`.
    auto delay = when - clock_.now();
    if (delay < duration::zero()) delay = duration::zero();
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    timer->async_wait([this, timer, task = std::move(task)](const boost::system::error_code& ec) {
        // A cancelled wait completes with an error code and skips the task.
        if (ec) return;
        CurrentGuard guard(this);
        task();
    });
    // A cancelled wait completes at once, which frees the timer and its task. The timer
    // itself may only be touched on the loop's thread.
    return [this, weak = std::weak_ptr<boost::asio::steady_timer>(timer)] {
        auto timer = weak.lock();
        if (!timer) return;
        if (runningThread_.load() == std::this_thread::get_id()) timer->cancel();
        else boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    };
}

void AsioRunLoop::start() {
    if (thread_.joinable()) return;
    // A loop that was stopped gets a fresh work guard, and restart() clears the stopped state so
    // the context can run again.
    if (!work_) work_.emplace(boost::asio::make_work_guard(io_));
    io_.restart();
    thread_ = std::thread([this] {
        AlternateSignalStack signalStack;
        // Thread names are limited to 15 characters plus the terminator.
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        runningThread_.store(std::this_thread::get_id());
        io_.run();
        runningThread_.store(std::thread::id());
    });
}

void AsioRunLoop::run() {
    if (!work_) work_.emplace(boost::asio::make_work_guard(io_));
    io_.restart();
    runningThread_.store(std::this_thread::get_id());
    io_.run();
    runningThread_.store(std::thread::id());
}

size_t AsioRunLoop::runFor(duration d) {
    // No guard is added here, so after stop() this returns as soon as the queue is empty.
    io_.restart();
    runningThread_.store(std::this_thread::get_id());
    size_t n = io_.run_for(d);
    runningThread_.store(std::thread::id());
    return n;
}

void AsioRunLoop::stop() {
    work_.reset();
    io_.stop();
    // From the loop's own thread, joining would wait on itself, so the thread is detached instead.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    else if (thread_.joinable()) thread_.detach();
}

}  // namespace orv::platform
