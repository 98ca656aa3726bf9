#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "platform/RunLoop.h"

namespace orv {

// The TCP connection to the receiver channel. Socket work runs on a strand of the network
// context; what happens is reported on `loop`, each event once: connected, data, closed.
// Time-outs run on the loop's clock. Data is read a chunk at a time: the next only once the
// loop has handled the last.
class RokuControlSocket : public std::enable_shared_from_this<RokuControlSocket> {
public:
    struct Events {
        std::function<void()> connected;
        std::function<void(std::string)> data;
        std::function<void(std::string)> closed;  // the reason, empty when the peer closed
    };

    static std::shared_ptr<RokuControlSocket> create(boost::asio::io_context& io, platform::RunLoop& loop,
                                                     Events events);
    ~RokuControlSocket();

    void connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
    // One write of the bytes; a write not done within `timeout` closes the connection.
    void write(std::string bytes, std::chrono::milliseconds timeout);
    // Closes without reporting.
    void close();
    bool isConnected() const { return connected_; }

private:
    RokuControlSocket(boost::asio::io_context& io, platform::RunLoop& loop, Events events);
    void readMore();
    void deliver(std::string data);
    void fail(const std::string& reason);
    void report(std::function<void(Events&)> event);

    platform::RunLoop& loop_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::socket socket_;
    Events events_;  // touched on the loop only
    std::atomic<bool> connected_{false};
    std::atomic<bool> finished_{false};
    std::atomic<uint64_t> writesStarted_{0};
    std::atomic<uint64_t> writesDone_{0};
    platform::TimerHandle connectTimer_;
    char buffer_[4096];
};

}  // namespace orv
