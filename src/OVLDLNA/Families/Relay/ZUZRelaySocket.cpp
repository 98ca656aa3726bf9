#include "OVLDLNA/Families/Relay/ZUZRelaySocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <deque>

namespace orv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr size_t kMaxIncomingMessage = 1024 * 1024;
// Closing reads until the relay's close frame, which may wait behind all it still has for us.
constexpr auto kCloseTimeout = std::chrono::seconds(1);
}  // namespace

struct ZUZRelaySocket::Impl : std::enable_shared_from_this<Impl> {
    Impl(Config c, Listener l, Endpoint e)
        : config(std::move(c)),
          listener(std::move(l)),
          endpoint(std::move(e)),
          strand(asio::make_strand(*config.ioContext)),
          tls(asio::ssl::context::tls_client),
          resolver(strand),
          ws(strand, tls) {}

    Config config;
    Listener listener;
    Endpoint endpoint;
    asio::strand<asio::io_context::executor_type> strand;
    asio::ssl::context tls;
    tcp::resolver resolver;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    beast::flat_buffer readBuffer;
    // On the strand only.
    std::deque<std::string> outgoing;
    bool writing = false;
    bool open = false;
    bool finished = false;  // failed or closed: no more events, sends dropped
    bool awaitingHandled = false;  // a message went to the listener; reading waits for receiveNext
    std::atomic<size_t> pending{0};

    void fail(const std::string& what, beast::error_code ec) {
        if (finished) return;
        finished = true;
        dropOutgoing();
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        if (listener.didFail) listener.didFail(what + ": " + ec.message());
    }

    void closed(int code, std::string reason, bool clean) {
        if (finished) return;
        finished = true;
        dropOutgoing();
        if (listener.didClose) listener.didClose(code, std::move(reason), clean);
    }

    void dropOutgoing() {
        // A write in flight still reads the front text.
        if (writing && !outgoing.empty()) outgoing.erase(outgoing.begin() + 1, outgoing.end());
        else outgoing.clear();
        pending.store(0);
    }

    bool configureTLS(std::string* whyNot) {
        beast::error_code ec;
        tls.set_verify_mode(asio::ssl::verify_peer, ec);
        tls.set_default_verify_paths(ec);
        if (!config.extraCAFile.empty()) {
            tls.load_verify_file(config.extraCAFile, ec);
            if (ec) {
                *whyNot = "CA file " + config.extraCAFile + ": " + ec.message();
                return false;
            }
        }
        // The stream's SSL object was made before these settings: it takes the mode itself.
        ws.next_layer().set_verify_mode(asio::ssl::verify_peer, ec);
        SSL* ssl = ws.next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        asio::ip::make_address(endpoint.host, ec);
        const bool literal = !ec;
        const int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0);
        if (ok != 1) {
            *whyNot = "cannot check the host name " + endpoint.host;
            return false;
        }
        if (!literal) SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
        return true;
    }

    void start() {
        std::string whyNot;
        if (!configureTLS(&whyNot)) {
            fail("TLS set-up", asio::error::invalid_argument);
            return;
        }
        resolver.async_resolve(endpoint.host, endpoint.port,
                               [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                                   if (ec) return self->fail("resolve", ec);
                                   self->connect(results);
                               });
    }

    void connect(const tcp::resolver::results_type& results) {
        beast::get_lowest_layer(ws).expires_after(kConnectTimeout);
        beast::get_lowest_layer(ws).async_connect(
            results, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return self->fail("connect", ec);
                self->ws.next_layer().async_handshake(asio::ssl::stream_base::client, [self](beast::error_code ec) {
                    if (ec) return self->fail("TLS handshake", ec);
                    self->upgrade();
                });
            });
    }

    void upgrade() {
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws.read_message_max(kMaxIncomingMessage);
        ws.text(true);
        const std::string host =
            endpoint.port == "443" ? endpoint.host : endpoint.host + ":" + endpoint.port;
        ws.async_handshake(host, endpoint.target, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->fail("websocket handshake", ec);
            if (self->finished) return;
            self->open = true;
            if (self->listener.didOpen) self->listener.didOpen();
            self->read();
            self->writeNext();
        });
    }

    void read() {
        ws.async_read(readBuffer, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec == websocket::error::closed) {
                const auto reason = self->ws.reason();
                return self->closed(int(reason.code), std::string(reason.reason.c_str()), true);
            }
            if (ec) return self->fail("read", ec);
            const bool deliver = self->ws.got_text() && self->listener.didReceiveMessage && !self->finished;
            std::string text = deliver ? beast::buffers_to_string(self->readBuffer.data()) : std::string();
            self->readBuffer.consume(self->readBuffer.size());
            if (!deliver) return self->read();
            self->awaitingHandled = true;
            self->listener.didReceiveMessage(std::move(text));
        });
    }

    void resumeReading() {
        if (!awaitingHandled || finished || !open) return;
        awaitingHandled = false;
        read();
    }

    void enqueue(std::string text) {
        if (finished) return;
        pending += text.size();
        outgoing.push_back(std::move(text));
        writeNext();
    }

    void writeNext() {
        if (!open || writing || finished || outgoing.empty()) return;
        writing = true;
        ws.async_write(asio::buffer(outgoing.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
            self->writing = false;
            if (!self->outgoing.empty()) {
                const size_t n = self->outgoing.front().size();
                self->pending -= std::min(n, self->pending.load());
                self->outgoing.pop_front();
            }
            if (ec) return self->fail("write", ec);
            self->writeNext();
        });
    }

    void shutdown() {
        if (finished) return;
        if (!open) {
            finished = true;
            dropOutgoing();
            beast::error_code ignored;
            resolver.cancel();
            beast::get_lowest_layer(ws).socket().close(ignored);
            return;
        }
        open = false;
        dropOutgoing();
        ws.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
        ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
            self->closed(int(websocket::close_code::normal), std::string(), true);
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws).socket().close(ignored);
        });
    }
};

std::optional<ZUZRelaySocket::Endpoint> ZUZRelaySocket::parseEndpoint(const std::string& url, std::string* whyNot) {
    auto refuse = [&](const char* reason) -> std::optional<Endpoint> {
        if (whyNot) *whyNot = reason;
        return std::nullopt;
    };
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return refuse("not an absolute URL");
    const std::string scheme(parsed->scheme());
    if (scheme != "https" && scheme != "wss") return refuse("only https and wss are accepted");
    if (parsed->host().empty()) return refuse("no host");
    Endpoint endpoint;
    endpoint.host = parsed->host_address();
    if (parsed->host_type() == boost::urls::host_type::ipv6) {
        endpoint.host = parsed->host_address();
    }
    endpoint.port = parsed->has_port() ? std::string(parsed->port()) : "443";
    endpoint.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) endpoint.target += "?" + std::string(parsed->encoded_query());
    return endpoint;
}

ZUZRelaySocket::ZUZRelaySocket(Config config, Listener listener) {
    auto endpoint = parseEndpoint(config.url).value_or(Endpoint{});
    impl_ = std::make_shared<Impl>(std::move(config), std::move(listener), std::move(endpoint));
}

std::shared_ptr<ZUZRelaySocket> ZUZRelaySocket::create(Config config, Listener listener) {
    if (!config.ioContext) return nullptr;
    return std::shared_ptr<ZUZRelaySocket>(new ZUZRelaySocket(std::move(config), std::move(listener)));
}

ZUZRelaySocket::~ZUZRelaySocket() { close(); }

void ZUZRelaySocket::open() {
    asio::post(impl_->strand, [impl = impl_] {
        if (impl->endpoint.host.empty()) return impl->fail("endpoint", asio::error::invalid_argument);
        impl->start();
    });
}

void ZUZRelaySocket::send(std::string text) {
    asio::post(impl_->strand, [impl = impl_, text = std::move(text)]() mutable { impl->enqueue(std::move(text)); });
}

void ZUZRelaySocket::close() {
    asio::post(impl_->strand, [impl = impl_] { impl->shutdown(); });
}

void ZUZRelaySocket::receiveNext() {
    asio::post(impl_->strand, [impl = impl_] { impl->resumeReading(); });
}

size_t ZUZRelaySocket::pendingBytes() const { return impl_->pending.load(); }

}  // namespace orv
