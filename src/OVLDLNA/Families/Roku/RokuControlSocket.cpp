/*
 * Runs one TCP connection to a Roku device. Socket work happens on an asio strand, while every
 * event is reported on a run loop. report posts each event to the loop holding only a weak
 * reference, so no event fires after the object is gone. The first failure closes the socket and
 * reports closed once, whereas close ends the connection without a closed report. Reads are paced
 * by the loop, and each write has its own timeout.
 */
#include "OVLDLNA/Families/Roku/RokuControlSocket.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace orv {

namespace asio = boost::asio;

std::shared_ptr<RokuControlSocket> RokuControlSocket::create(asio::io_context& io, platform::RunLoop& loop,
                                                             Events events) {
    return std::shared_ptr<RokuControlSocket>(new RokuControlSocket(io, loop, std::move(events)));
}

RokuControlSocket::RokuControlSocket(asio::io_context& io, platform::RunLoop& loop, Events events)
    : loop_(loop), strand_(asio::make_strand(io)), socket_(strand_), events_(std::move(events)) {}

// Only the connect timer needs cancelling here. Write timers hold a weak reference and do nothing
// once the object is gone.
RokuControlSocket::~RokuControlSocket() { connectTimer_.cancel(); }

void RokuControlSocket::report(std::function<void(Events&)> event) {
    loop_.post([weak = weak_from_this(), event = std::move(event)] {
        if (auto self = weak.lock()) event(self->events_);
    });
}

void RokuControlSocket::fail(const std::string& reason) {
    // On the strand.
    if (finished_.exchange(true)) return;
    connected_ = false;
    boost::system::error_code ignored;
    socket_.close(ignored);
    report([reason](Events& e) {
        if (e.closed) e.closed(reason);
    });
}

void RokuControlSocket::connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
    // The timer fires on the loop, but its check of connected_ is posted to the strand, where
    // connected_ is written.
    connectTimer_ = loop_.scheduleAfter(timeout, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            asio::post(self->strand_, [self] {
                if (!self->connected_) self->fail("connect timed out");
            });
        }
    });
    asio::post(strand_, [self = shared_from_this(), host, port] {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(host, ec);
        // A host that is not a numeric address fails at once; no name lookup is made.
        if (ec) return self->fail("no address " + host);
        self->socket_.async_connect({address, port}, asio::bind_executor(self->strand_, [self](auto error) {
                                        if (self->finished_) return;
                                        if (error) return self->fail(error.message());
                                        self->connected_ = true;
                                        self->report([](Events& e) {
                                            if (e.connected) e.connected();
                                        });
                                        self->readMore();
                                    }));
    });
    // Cancelled once connected: the report of the connection runs on the loop as well.
    events_.connected = [inner = std::move(events_.connected), weak = weak_from_this()] {
        if (auto self = weak.lock()) self->connectTimer_.cancel();
        if (inner) inner();
    };
}

void RokuControlSocket::readMore() {
    socket_.async_read_some(asio::buffer(buffer_), asio::bind_executor(strand_, [self = shared_from_this()](
                                                                                  auto error, size_t n) {
                                if (self->finished_) return;
                                // The end of the stream closes with an empty reason, and any other
                                // error closes with its message.
                                if (error) return self->fail(error == asio::error::eof ? "" : error.message());
                                self->deliver(std::string(self->buffer_, n));
                            }));
}

void RokuControlSocket::deliver(std::string data) {
    // On the strand. The next chunk is read only once the loop has handled this one: a channel
    // that sends faster than the loop handles fills the TCP window, never our memory or the loop.
    loop_.post([weak = weak_from_this(), data = std::move(data)] {
        auto self = weak.lock();
        if (!self) return;
        if (self->events_.data) self->events_.data(data);
        asio::post(self->strand_, [self] {
            if (!self->finished_) self->readMore();
        });
    });
}

void RokuControlSocket::write(std::string bytes, std::chrono::milliseconds timeout) {
    // Writes are numbered from 1. The timeout for write n fails the connection only if no write
    // numbered n or later has completed by then.
    const uint64_t number = ++writesStarted_;
    loop_.scheduleAfter(timeout, [weak = weak_from_this(), number] {
        auto self = weak.lock();
        if (!self || self->writesDone_ >= number) return;
        asio::post(self->strand_, [self] { self->fail("write timed out"); });
    });
    // The bytes sit in a shared string that the completion handler also captures, so the buffer
    // lives until async_write finishes.
    asio::post(strand_, [self = shared_from_this(), data = std::make_shared<std::string>(std::move(bytes)), number] {
        if (self->finished_) return;
        asio::async_write(self->socket_, asio::buffer(*data),
                          asio::bind_executor(self->strand_, [self, data, number](auto error, size_t) {
                              if (self->finished_) return;
                              if (error) return self->fail(error.message());
                              // writesDone_ only grows, so the completion of an earlier write can
                              // never lower it.
                              if (self->writesDone_ < number) self->writesDone_ = number;
                          }));
    });
}

void RokuControlSocket::close() {
    // The timer is cancelled on the caller's thread, and the socket is closed on the strand.
    // Setting finished_ there makes pending reads, writes and timeouts drop their results without
    // reporting closed.
    connectTimer_.cancel();
    asio::post(strand_, [self = shared_from_this()] {
        self->finished_ = true;
        self->connected_ = false;
        boost::system::error_code ignored;
        self->socket_.close(ignored);
    });
}

}  // namespace orv
