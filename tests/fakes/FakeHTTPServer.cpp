/*
 * Runs the fake HTTP server on one io_context, whose thread lives as long as the server and is
 * kept running by a work guard even while nothing listens. start binds on the caller's thread,
 * then posts the acceptor to the io thread. The io thread accepts in a loop and answers each
 * request with an empty reply carrying the current status. The port, start count and document root
 * sit under a mutex so other threads can read them.
 */
#include "fakes/FakeHTTPServer.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <future>
#include <thread>

namespace orv::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct FakeHTTPServer::Impl {
    asio::io_context io;
    // Keeps io.run() from returning while no acceptor is queued, so the thread survives stop and a
    // later start.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
    std::shared_ptr<tcp::acceptor> acceptor;
    // Declared after io and work, so the thread starts only once both exist.
    std::thread thread{[this] { io.run(); }};
    std::atomic<int> status{200};

    ~Impl() {
        asio::post(io, [this] {
            if (acceptor) acceptor->close();
        });
        work.reset();
        io.stop();
        thread.join();
    }

    void accept(std::shared_ptr<tcp::acceptor> a) {
        a->async_accept([this, a](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;  // closed
            serve(std::make_shared<tcp::socket>(std::move(socket)));
            // Re-arms after each connection, so one acceptor serves any number of clients until it
            // is closed.
            accept(a);
        });
    }

    void serve(std::shared_ptr<tcp::socket> socket) {
        auto buffer = std::make_shared<asio::streambuf>();
        // Reads only up to the blank line that ends the headers, and answers whatever the method
        // or path.
        asio::async_read_until(
            *socket, *buffer, "\r\n\r\n", [this, socket, buffer](boost::system::error_code ec, size_t) {
                if (ec) return;
                // The reply is shared with the write handler so that it stays alive until the
                // write ends.
                auto reply = std::make_shared<std::string>(fmt::format(
                    "HTTP/1.1 {} Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status.load()));
                asio::async_write(*socket, asio::buffer(*reply),
                                  [socket, reply](boost::system::error_code, size_t) {
                                      boost::system::error_code ignored;
                                      socket->shutdown(tcp::socket::shutdown_both, ignored);
                                  });
            });
    }
};

FakeHTTPServer::FakeHTTPServer(uint16_t firstPort, uint16_t lastPort, std::shared_ptr<CallLog> log,
                               int answerStatus)
    : impl_(std::make_unique<Impl>()),
      firstPort_(firstPort),
      lastPort_(lastPort),
      log_(std::move(log)) {
    impl_->status = answerStatus;
}

FakeHTTPServer::~FakeHTTPServer() = default;

bool FakeHTTPServer::start(std::string* error) {
    if (log_) log_->add("http.start");
    {
        std::lock_guard lock(mutex_);
        ++starts_;
    }
    std::string lastError = "no port in range";
    bool listening = false;
    // Stops at the first port that opens, binds and listens; `unsigned` keeps p from wrapping when
    // lastPort_ is 65535. If every port fails, the last port's error is reported; for example,
    // with 8000–8001 both taken, the error of 8001.
    for (unsigned p = firstPort_; p <= lastPort_ && !listening; ++p) {
        auto acceptor = std::make_shared<tcp::acceptor>(impl_->io);
        boost::system::error_code ec;
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(p));
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            lastError = ec.message();
            continue;
        }
        listening = true;
        {
            std::lock_guard lock(mutex_);
            port_ = static_cast<uint16_t>(p);
        }
        asio::post(impl_->io, [this, acceptor] {
            impl_->acceptor = acceptor;
            impl_->accept(acceptor);
        });
    }
    if (!listening && error) *error = lastError;
    return listening;
}

bool FakeHTTPServer::stop() {
    if (log_) log_->add("http.stop");
    // Blocks the caller until the io thread has closed and dropped the acceptor, so the port is
    // free once stop returns. Calling stop from the io thread itself would wait forever.
    std::promise<void> closed;
    asio::post(impl_->io, [this, &closed] {
        if (impl_->acceptor) impl_->acceptor->close();
        impl_->acceptor.reset();
        closed.set_value();
    });
    closed.get_future().wait();
    std::lock_guard lock(mutex_);
    port_ = 0;
    return true;
}

std::string FakeHTTPServer::serverURL() const {
    std::lock_guard lock(mutex_);
    return port_ ? fmt::format("http://127.0.0.1:{}", port_) : std::string();
}

uint16_t FakeHTTPServer::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

bool FakeHTTPServer::isListening() const { return port() != 0; }

size_t FakeHTTPServer::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

void FakeHTTPServer::setAnswerStatus(int status) { impl_->status = status; }

void FakeHTTPServer::setDocumentRoot(std::string root) {
    std::lock_guard lock(mutex_);
    documentRoot_ = std::move(root);
}

std::optional<std::string> FakeHTTPServer::URLForLocalPath(const std::string& path) {
    std::string root;
    {
        std::lock_guard lock(mutex_);
        root = documentRoot_;
    }
    if (root.empty() || path.rfind(root + "/", 0) != 0 || serverURL().empty()) return std::nullopt;
    return serverURL() + path.substr(root.size());
}

// The probe closes on return, so the port is free only at that moment.
uint16_t FakeHTTPServer::freeLoopbackPort() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

}  // namespace orv::fakes
