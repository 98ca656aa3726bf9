/*
 * Serves HTTP/1.1 on a loopback port from an asio io_context that runs on a thread of its own. The
 * constructor binds, spawns the accept coroutine and starts that thread. Each connection then runs
 * serve, which parses requests with Beast, records each through record and writes the Reply the
 * handler returns. It can also stall, truncate or reset the connection as the Reply asks. Test
 * threads share the request list and handler under Impl's mutex, and the condition variable wakes
 * waitForRequests as requests arrive.
 */
#include "fakes/LoopbackHttpServer.h"

#include <fcntl.h>
#include <strings.h>

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace orv::fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct LoopbackHttpServer::Impl {
    std::optional<asio::ssl::context> ssl;  // outlives the io_context's pending sessions
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Handler handler;
    std::vector<Request> requests;

    asio::awaitable<void> acceptLoop();
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream);
    Reply record(Request request);
};

LoopbackHttpServer::Reply LoopbackHttpServer::Impl::record(Request request) {
    // The handler is copied under the lock and called outside it, so a handler may call back into
    // the server without deadlock, and waiters see the request before its reply is built. With no
    // handler set, the default Reply is used: status 200, empty body.
    Handler h;
    {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        h = handler;
    }
    changed.notify_all();
    return h ? h(request) : Reply{};
}

template <class Stream>
asio::awaitable<void> LoopbackHttpServer::Impl::serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        // A parser takes one message, so each request gets a new one. The buffer persists across
        // requests so that bytes already read for the next request are kept.
        http::request_parser<http::string_body> parser;
        // Bodies up to 256 MiB (256 << 20 bytes) are accepted.
        parser.body_limit(256u << 20);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        auto& in = parser.get();

        Request request;
        request.method = std::string(in.method_string());
        request.target = std::string(in.target());
        for (const auto& field : in) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = in.body();
        const bool keepAlive = in.keep_alive();
        Reply reply = record(std::move(request));

        // The hour-long timer keeps the coroutine, and with it the connection, open without a
        // reply until the io_context stops.
        if (reply.neverAnswer) {
            asio::steady_timer forever(stream.get_executor(), std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
            co_return;
        }
        http::response<http::string_body> out{static_cast<http::status>(reply.status), in.version()};
        for (const auto& [name, value] : reply.headers) out.set(name, value);
        out.body() = reply.body;
        out.keep_alive(keepAlive);
        // prepare_payload sets Content-Length from the whole body, so a cut reply announces more
        // than it sends: a 100-byte body with cutAfter 10 declares 100 and delivers 10.
        out.prepare_payload();
        if (reply.cutAfter) {
            std::ostringstream text;
            text << out.base();
            // substr clamps a cutAfter larger than the body to the full body.
            std::string wire = text.str() + reply.body.substr(0, *reply.cutAfter);
            co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
            auto& socket = boost::beast::get_lowest_layer(stream);
            if (reply.resetAtCut) {
                // A zero linger timeout makes close send a reset instead of an orderly shutdown.
                socket.set_option(asio::socket_base::linger(true, 0));
                socket.close();
                co_return;
            }
            asio::steady_timer forever(stream.get_executor(), std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
            co_return;
        }
        co_await http::async_write(stream, out, asio::use_awaitable);
        // Without keep-alive the loop stops after one reply.
        if (!keepAlive) co_return;
    }
}

asio::awaitable<void> LoopbackHttpServer::Impl::acceptLoop() {
    for (;;) {
        // Each accepted connection gets its own detached coroutine, so the loop goes straight back
        // to accepting; the shared_ptr captured by the lambda keeps the stream alive for that
        // coroutine.
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        // A child process the test starts must not keep the connection open (or a reset
        // would never reach the client).
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        // With TLS configured, a connection must finish the server handshake before any request is
        // read.
        if (ssl) {
            asio::co_spawn(
                io,
                [this, s = std::make_shared<asio::ssl::stream<tcp::socket>>(
                           std::move(socket), *ssl)]() -> asio::awaitable<void> {
                    co_await s->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
                    co_await serve(*s);
                },
                asio::detached);
        } else {
            asio::co_spawn(
                io,
                [this, s = std::make_shared<tcp::socket>(std::move(socket))]() -> asio::awaitable<void> {
                    co_await serve(*s);
                },
                asio::detached);
        }
    }
}

LoopbackHttpServer::LoopbackHttpServer(std::optional<TestCertificate> tls, std::string address)
    : impl_(std::make_unique<Impl>()), address_(std::move(address)) {
    if (tls) {
        tls_ = true;
        impl_->ssl.emplace(asio::ssl::context::tls_server);
        impl_->ssl->use_certificate_chain(asio::buffer(tls->certPem));
        impl_->ssl->use_private_key(asio::buffer(tls->keyPem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which is read back after listen for port_ and
    // baseUrl.
    tcp::endpoint endpoint(asio::ip::make_address(address_), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // The accept loop is queued before run starts; its pending accept keeps run from returning
    // until the destructor calls stop.
    asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // stop abandons every pending coroutine, including connections held open by neverAnswer or a
    // cut, so the join can complete.
    impl_->io.stop();
    impl_->thread.join();
}

void LoopbackHttpServer::setHandler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

std::string LoopbackHttpServer::baseUrl() const {
    return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_);
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool LoopbackHttpServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Counts all requests recorded since the server started, not only those after the call.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::string LoopbackHttpServer::Request::query() const {
    // "/a?x=1&y" gives "x=1&y"; a target without "?" gives an empty string.
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> LoopbackHttpServer::Request::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // Names compare case-insensitively, and the first match wins.
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> LoopbackHttpServer::Request::queryItems() const {
    std::vector<std::pair<std::string, std::string>> items;
    std::string q = query();
    size_t start = 0;
    // Splits at "&", then each item at its first "="; an item without "=" gets an empty value, and
    // an empty query gives no items.
    while (start <= q.size() && !q.empty()) {
        size_t end = q.find('&', start);
        if (end == std::string::npos) end = q.size();
        std::string item = q.substr(start, end - start);
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            items.emplace_back(percentDecode(item), "");
        else
            items.emplace_back(percentDecode(item.substr(0, eq)), percentDecode(item.substr(eq + 1)));
        start = end + 1;
    }
    return items;
}

std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" is decoded only when two more characters follow it: "%2F" becomes "/", while a "%"
        // nearer the end is copied as is.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace orv::fakes
