#include "OVLDLNA/Families/LG/LGSRWebSocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "platform/RunLoop.h"

namespace orv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

asio::ssl::context makeTLSContext() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    // TVs present self-signed certificates; the key is pinned on first use instead.
    context.set_verify_mode(asio::ssl::verify_none);
    return context;
}

std::optional<std::string> publicKeySHA256(SSL* ssl) {
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (!certificate) return std::nullopt;
    std::optional<std::string> result;
    if (EVP_PKEY* key = X509_get0_pubkey(certificate)) {
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(key, &der);
        if (length > 0) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int digestLength = 0;
            if (EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1) {
                std::string hex;
                for (unsigned i = 0; i < digestLength; ++i) hex += fmt::format("{:02x}", digest[i]);
                result = hex;
            }
        }
        OPENSSL_free(der);
    }
    X509_free(certificate);
    return result;
}

// The codes a peer may close with: 1000-1011 less the three that never go on the wire, and
// the registered and private ranges.
bool isValidCloseCode(uint16_t code) {
    return (code >= 1000 && code <= 1011 && code != 1004 && code != 1005 && code != 1006) ||
           (code >= 3000 && code <= 4999);
}

LGSRWebSocketError fromErrorCode(const boost::system::error_code& ec) {
    return {ec.category().name(), ec.value(), ec.message()};
}

}  // namespace

struct LGSRWebSocket::Impl {
    explicit Impl(asio::io_context& io)
        : strand(asio::make_strand(io)), tls(makeTLSContext()), ws(strand, tls), resolver(strand) {}

    asio::strand<asio::io_context::executor_type> strand;
    asio::ssl::context tls;
    websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws;
    tcp::resolver resolver;
    websocket::response_type response;
    beast::flat_buffer readBuffer;
    std::deque<std::string> writes;
    bool writing = false;
    bool closingConnection = false;
    // The owner closed while a frame was being written: the close frame follows it.
    bool closeAfterWrite = false;
};

std::shared_ptr<LGSRWebSocket> LGSRWebSocket::create(Config config, std::weak_ptr<LGSRWebSocketDelegate> delegate) {
    return std::shared_ptr<LGSRWebSocket>(new LGSRWebSocket(std::move(config), std::move(delegate)));
}

LGSRWebSocket::LGSRWebSocket(Config config, std::weak_ptr<LGSRWebSocketDelegate> delegate)
    : config_(std::move(config)), delegate_(std::move(delegate)), impl_(std::make_unique<Impl>(*config_.io)) {}

LGSRWebSocket::~LGSRWebSocket() = default;

template <class F>
void LGSRWebSocket::toDelegate(F call) {
    if (!config_.delegateLoop || ownerClosed_) return;
    // Held weakly: a report waiting on the owner's loop must not keep the connection (and its
    // network loop's objects) alive after the owner let it go.
    config_.delegateLoop->post([weak = weak_from_this(), call = std::move(call)]() mutable {
        auto self = weak.lock();
        if (!self || self->ownerClosed_) return;
        if (auto delegate = self->delegate_.lock()) call(*delegate, *self);
    });
}

void LGSRWebSocket::open() {
    if (opened_.exchange(true)) return;
    asio::dispatch(impl_->strand, [self = shared_from_this()] {
        auto& impl = *self->impl_;
        beast::get_lowest_layer(impl.ws).expires_after(self->config_.connectTimeout);
        impl.resolver.async_resolve(
            self->config_.host, std::to_string(self->config_.port),
            [self](boost::system::error_code ec, tcp::resolver::results_type results) {
                if (ec) return self->fail(fromErrorCode(ec));
                beast::get_lowest_layer(self->impl_->ws)
                    .async_connect(results, [self](boost::system::error_code ec, const tcp::endpoint&) {
                        if (ec) return self->fail(fromErrorCode(ec));
                        auto& tls = self->impl_->ws.next_layer();
                        SSL_set_tlsext_host_name(tls.native_handle(), self->config_.host.c_str());
                        tls.async_handshake(asio::ssl::stream_base::client, [self](boost::system::error_code ec) {
                            if (ec) return self->fail(fromErrorCode(ec));
                            self->connected();
                        });
                    });
            });
    });
}

void LGSRWebSocket::connected() {
    auto& impl = *impl_;
    if (impl.closingConnection) return;
    const auto key = publicKeySHA256(impl.ws.next_layer().native_handle());
    std::vector<std::string> records;
    if (key) records.push_back(*key);
    toDelegate([records](LGSRWebSocketDelegate& d, LGSRWebSocket& s) { d.webSocketDidGetCertificates(s, records); });
    // Checked before a single byte of the upgrade goes out.
    if (!key || (config_.pinnedKeySHA256 && *key != *config_.pinnedKeySHA256)) {
        OVLLogMessage(nullptr, "*************TV CERTIFICATE FAILURE ****************", true);
        return fail({kLGSRStreamErrorDomain, 23556, "Invalid server cert"});
    }
    impl.ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    impl.ws.read_message_max(kMaxMessageBytes);
    impl.ws.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
        auto self = weak.lock();
        if (!self || kind != websocket::frame_type::close) return;
        const uint16_t code = self->impl_->ws.reason().code;
        if (code != websocket::close_code::none && !isValidCloseCode(code)) self->refuseCloseCode(code);
    });
    impl.ws.async_handshake(impl.response, fmt::format("{}:{}", config_.host, config_.port), "/",
                            [self = shared_from_this()](boost::system::error_code ec) { self->handshakeDone(ec); });
}

void LGSRWebSocket::handshakeDone(boost::system::error_code ec) {
    auto& impl = *impl_;
    if (impl.closingConnection) return;
    const unsigned status = impl.response.result_int();
    if (ec == websocket::error::upgrade_declined && status >= 400) {
        OVLLogMessage(this, fmt::format("Request failed with response code {}", status));
        return fail({kLGSRStreamErrorDomain, 2132, fmt::format("received bad response code from server {}", status)});
    }
    if (ec == websocket::error::upgrade_declined || ec == websocket::error::no_sec_accept ||
        ec == websocket::error::bad_sec_accept) {
        return fail({kLGSRWebSocketErrorDomain, 2133, "Invalid Sec-WebSocket-Accept response"});
    }
    if (ec) return fail(fromErrorCode(ec));
    beast::get_lowest_layer(impl.ws).expires_never();
    impl.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    impl.ws.text(true);
    ReadyState expected = Connecting;
    if (!readyState_.compare_exchange_strong(expected, Open)) return;
    impl.writes.emplace_front(kHello);
    toDelegate([](LGSRWebSocketDelegate& d, LGSRWebSocket& s) { d.webSocketDidOpen(s); });
    pumpWrites();
    readNext();
}

void LGSRWebSocket::pumpWrites() {
    auto& impl = *impl_;
    if (impl.writing) return;
    if (impl.writes.empty() || impl.closingConnection) return;
    impl.writing = true;
    impl.ws.async_write(asio::buffer(impl.writes.front()), [self = shared_from_this()](boost::system::error_code ec, size_t) {
        auto& impl = *self->impl_;
        impl.writing = false;
        if (!impl.writes.empty()) impl.writes.pop_front();
        if (impl.closeAfterWrite) {
            impl.closeAfterWrite = false;
            impl.writes.clear();
            return ec ? self->closeSocket() : self->sendCloseFrame();
        }
        if (ec) {
            impl.writes.clear();
            if (!impl.closingConnection) self->fail({kLGSRStreamErrorDomain, 2145, "Error writing to stream"});
            return;
        }
        self->pumpWrites();
    });
}

void LGSRWebSocket::readNext() {
    auto& impl = *impl_;
    impl.ws.async_read(impl.readBuffer, [self = shared_from_this()](boost::system::error_code ec, size_t) {
        auto& impl = *self->impl_;
        if (ec) return self->readFailed(ec);
        std::string message = beast::buffers_to_string(impl.readBuffer.data());
        impl.readBuffer.consume(impl.readBuffer.size());
        self->deliver(std::move(message));
    });
}

void LGSRWebSocket::deliver(std::string message) {
    if (!config_.delegateLoop || ownerClosed_) {
        if (!impl_->closingConnection) readNext();
        return;
    }
    // The next frame is read only once the owner has taken this one: a TV that sends faster
    // than the owner's loop handles fills the TCP window, never our memory or the loop.
    config_.delegateLoop->post([weak = weak_from_this(), message = std::move(message)] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->ownerClosed_)
            if (auto delegate = self->delegate_.lock()) delegate->webSocketDidReceiveMessage(*self, message);
        asio::dispatch(self->impl_->strand, [self] {
            if (!self->impl_->closingConnection) self->readNext();
        });
    });
}

void LGSRWebSocket::readFailed(boost::system::error_code ec) {
    auto& impl = *impl_;
    if (impl.closingConnection || ec == asio::error::operation_aborted) return;
    if (ec == websocket::error::closed) {
        readyState_ = Closed;
        const auto& why = impl.ws.reason();
        const int code = why.code == websocket::close_code::none ? 1005 : static_cast<int>(why.code);
        return reportClose(code, std::string(why.reason.c_str()), true);
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated ||
        ec == asio::error::connection_reset) {
        readyState_ = Closed;
        return reportClose(0, "Stream end encountered", false);
    }
    if (ec == websocket::condition::protocol_violation) {
        // The stream has already answered with its close frame.
        const int code = ec == websocket::error::bad_frame_payload ? 1007
                         : ec == websocket::error::message_too_big ? 1009
                                                                   : 1002;
        OVLLogMessage(this, fmt::format("Closing with code {} reason {}", code, ec.message()));
        readyState_ = Closed;
        return reportClose(code, ec.message(), true);
    }
    fail(fromErrorCode(ec));
}

void LGSRWebSocket::send(const std::string& text) {
    if (readyState_ == Connecting) {
        OVLLogMessage(this, "ALERT!!! The websocket connection was not open yet");
        return;
    }
    if (readyState_ != Open) return;
    asio::dispatch(impl_->strand, [self = shared_from_this(), text] {
        auto& impl = *self->impl_;
        if (impl.closingConnection || self->readyState_ != Open) return;
        impl.writes.push_back(text);
        self->pumpWrites();
    });
}

void LGSRWebSocket::close() {
    ownerClosed_ = true;
    asio::dispatch(impl_->strand, [self = shared_from_this()] {
        auto& impl = *self->impl_;
        if (impl.closingConnection) return;
        impl.closingConnection = true;
        const ReadyState was = self->readyState_.exchange(Closed);
        OVLLogMessage(self.get(), fmt::format("Closing with code {} reason {}", 1000, "(null)"));
        impl.resolver.cancel();
        if (was != Open) return self->closeSocket();
        // One frame at a time on the stream: a frame on its way goes first.
        if (impl.writing) {
            impl.closeAfterWrite = true;
            return;
        }
        self->sendCloseFrame();
    });
}

void LGSRWebSocket::sendCloseFrame() {
    // One close frame, then the socket goes whatever the TV does.
    beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(1));
    impl_->ws.async_close(websocket::close_code::normal,
                          [self = shared_from_this()](boost::system::error_code) { self->closeSocket(); });
}

void LGSRWebSocket::closeSocket() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

void LGSRWebSocket::refuseCloseCode(uint16_t code) {
    auto& impl = *impl_;
    if (impl.closingConnection) return;
    impl.closingConnection = true;
    readyState_ = Closed;
    const std::string reason = fmt::format("Cannot have close code of {}", code);
    OVLLogMessage(this, fmt::format("Closing with code {} reason {}", 1002, reason));
    if (!impl.writing) {
        // Answered with our own close frame (masked, as from a client) instead of the echo.
        std::vector<uint8_t> frame{0x88, static_cast<uint8_t>(0x80 | (2 + reason.size()))};
        uint8_t mask[4];
        RAND_bytes(mask, sizeof mask);
        frame.insert(frame.end(), mask, mask + 4);
        std::string payload = std::string("\x03\xea", 2) + reason;
        for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<uint8_t>(payload[i]) ^ mask[i % 4]);
        boost::system::error_code ignored;
        asio::write(impl.ws.next_layer(), asio::buffer(frame), ignored);
    }
    closeSocket();
    toDelegate([reason](LGSRWebSocketDelegate& d, LGSRWebSocket& s) { d.webSocketDidCloseWithCode(s, 1002, reason, true); });
}

void LGSRWebSocket::fail(const LGSRWebSocketError& error) {
    auto& impl = *impl_;
    if (impl.closingConnection) return;
    readyState_ = Closed;
    impl.closingConnection = true;
    OVLLogMessage(this, fmt::format("Failing with error {}", error.text));
    closeSocket();
    toDelegate([error](LGSRWebSocketDelegate& d, LGSRWebSocket& s) { d.webSocketDidFailWithError(s, error); });
}

void LGSRWebSocket::reportClose(int code, const std::string& reason, bool clean) {
    auto& impl = *impl_;
    impl.closingConnection = true;
    closeSocket();
    toDelegate([code, reason, clean](LGSRWebSocketDelegate& d, LGSRWebSocket& s) {
        d.webSocketDidCloseWithCode(s, code, reason, clean);
    });
}

}  // namespace orv
