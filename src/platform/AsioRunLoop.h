#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <thread>

#include "platform/RunLoop.h"

namespace orv::platform {

// A RunLoop on an Asio io_context. start() gives it a thread of its own (the SDK network
// thread); run() drives it on the calling thread (tools and tests). Its sockets and
// strands use ioContext().
class AsioRunLoop final : public RunLoop {
public:
    explicit AsioRunLoop(std::string name = "AsioRunLoop", Clock& clock = Clock::system());
    ~AsioRunLoop() override;

    void post(Task task) override;
    bool isCurrent() const override;
    Clock& clock() override { return clock_; }

    boost::asio::io_context& ioContext() { return io_; }

    void start();          // runs the loop on a new thread
    void run();            // runs the loop on this thread until stop()
    size_t runFor(duration d);  // runs on this thread for at most d of real time
    void stop();           // ends run(); joins the thread of start()
    bool isRunning() const { return thread_.joinable(); }

protected:
    Release scheduleAt(time_point when, Task task) override;

private:
    std::string name_;
    Clock& clock_;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::atomic<std::thread::id> runningThread_{};
};

}  // namespace orv::platform
