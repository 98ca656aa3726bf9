/*
 * Takes one TLS websocket connection through resolve, TCP connect, TLS handshake, a peer-key check
 * and the HTTP upgrade, then reads and writes frames until a single close or failure ends it. All
 * connection state lives in Connection and is touched on its strand. open, send, close and
 * receiveNext dispatch onto that strand, and every async handler holds a shared pointer, so the
 * client outlives its operations. Phase gates each handler: once it is Done, late completions
 * return without reporting. Sends wait in a deque and are written one frame at a time, with frames
 * sent ahead slotted before the rest.
 */
#include "OVLDLNA/Families/TLSWebSocketClient.h"

#include <linux/sockios.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <fmt/format.h>

namespace orv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

enum class Phase { Idle, Connecting, Open, Closing, Done };

// Verification settings are added later, in configureTLS. This context only refuses any protocol
// older than TLS 1.2.
asio::ssl::context makeTLSContext() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    return context;
}

// Hashes the DER encoding of the certificate's public key, so 32 digest bytes become 64 lowercase
// hex characters. Returns nullopt when there is no key, the encoding yields nothing or the digest
// call fails.
std::optional<std::string> publicKeySHA256(X509* certificate) {
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (!key) return std::nullopt;
    std::optional<std::string> result;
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
    // Runs on every path after the encoding attempt. der is still null unless i2d_PUBKEY allocated
    // it.
    OPENSSL_free(der);
    return result;
}

// The peer's own key first; the chain stops at the first key that cannot be read.
std::vector<std::string> peerKeys(SSL* ssl) {
    std::vector<std::string> keys;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    // A null chain and an empty chain both take the single-certificate path below.
    const int count = chain ? sk_X509_num(chain) : 0;
    if (count == 0) {
        // A resumed session carries the peer's certificate but not its chain.
        if (X509* own = SSL_get0_peer_certificate(ssl))
            if (auto key = publicKeySHA256(own)) keys.push_back(*key);
        return keys;
    }
    for (int i = 0; i < count; ++i) {
        auto key = publicKeySHA256(sk_X509_value(chain, i));
        if (!key) break;
        keys.push_back(*key);
    }
    return keys;
}

// Labels used by Failure::describe. The empty string is returned only for a value outside the
// enum.
const char* stageName(TLSWebSocketClient::Stage stage) {
    using Stage = TLSWebSocketClient::Stage;
    switch (stage) {
        case Stage::Endpoint: return "endpoint";
        case Stage::TLSSetup: return "TLS set-up";
        case Stage::Resolve: return "resolve";
        case Stage::Connect: return "connect";
        case Stage::TLSHandshake: return "TLS handshake";
        case Stage::Upgrade: return "websocket handshake";
        case Stage::Read: return "read";
        case Stage::Write: return "write";
    }
    return "";
}

}  // namespace

std::string TLSWebSocketClient::Failure::describe() const {
    return std::string(stageName(stage)) + ": " + error.message();
}

struct TLSWebSocketClient::Connection {
    // Declaration order matters here: strand and tls are declared before resolver and ws, which
    // are built from them.
    explicit Connection(asio::io_context& io)
        : strand(asio::make_strand(io)), tls(makeTLSContext()), resolver(strand), ws(strand, tls) {}

    asio::strand<asio::io_context::executor_type> strand;
    asio::ssl::context tls;
    tcp::resolver resolver;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    websocket::response_type response;
    beast::flat_buffer readBuffer;
    // On the strand only.
    Phase phase = Phase::Idle;
    std::deque<std::string> outgoing;
    // Sent ahead and not yet begun: they lead `outgoing` (after the frame being written).
    size_t aheadQueued = 0;
    bool writing = false;
    // The owner closed while a frame was being written: the close frame follows it.
    bool closeAfterWrite = false;
    // A message went to the owner; reading waits for receiveNext.
    bool awaitingNext = false;
};

// The constructor is private, so every client is owned by a shared_ptr and shared_from_this works
// in each handler.
std::shared_ptr<TLSWebSocketClient> TLSWebSocketClient::create(asio::io_context& io, Options options, Events events) {
    return std::shared_ptr<TLSWebSocketClient>(new TLSWebSocketClient(io, std::move(options), std::move(events)));
}

TLSWebSocketClient::TLSWebSocketClient(asio::io_context& io, Options options, Events events)
    : options_(std::move(options)), events_(std::move(events)), c_(std::make_unique<Connection>(io)) {}

TLSWebSocketClient::~TLSWebSocketClient() = default;

void TLSWebSocketClient::open() {
    asio::dispatch(c_->strand, [self = shared_from_this()] {
        auto& c = *self->c_;
        if (c.phase != Phase::Idle) return;
        // Phase moves to Connecting before the checks, so a failed check ends in Done and any
        // later open still returns at once.
        c.phase = Phase::Connecting;
        if (self->options_.host.empty()) return self->fail(Stage::Endpoint, asio::error::invalid_argument);
        if (!self->configureTLS()) return self->fail(Stage::TLSSetup, asio::error::invalid_argument);
        c.resolver.async_resolve(self->options_.host, self->options_.port,
                                 [self](beast::error_code ec, tcp::resolver::results_type results) {
                                     // A close() during resolution sets Done and cancels the
                                     // resolver, so this late result is dropped.
                                     if (self->c_->phase != Phase::Connecting) return;
                                     if (ec) return self->fail(Stage::Resolve, ec);
                                     // One deadline covers connect, TLS handshake and upgrade. It
                                     // is cleared only once the upgrade succeeds, in upgraded.
                                     beast::get_lowest_layer(self->c_->ws).expires_after(self->options_.connectTimeout);
                                     beast::get_lowest_layer(self->c_->ws)
                                         .async_connect(results, [self](beast::error_code ec, const tcp::endpoint&) {
                                             if (ec) return self->fail(Stage::Connect, ec);
                                             self->connect();
                                         });
                                 });
    });
}

bool TLSWebSocketClient::configureTLS() {
    auto& c = *c_;
    beast::error_code ec;
    auto& stream = c.ws.next_layer();
    SSL* ssl = stream.native_handle();
    if (options_.verify == VerifyPolicy::ReportChain) {
        // ReportChain performs no verification at all. The owner judges the keys later, through
        // checkPeer.
        stream.set_verify_mode(asio::ssl::verify_none, ec);
        // TVs are reached by address and have always been sent it as the server name.
        SSL_set_tlsext_host_name(ssl, options_.host.c_str());
        return true;
    }
    c.tls.set_verify_mode(asio::ssl::verify_peer, ec);
    c.tls.set_default_verify_paths(ec);
    if (!options_.extraCAFile.empty()) {
        c.tls.load_verify_file(options_.extraCAFile, ec);
        if (ec) return false;
    }
    // The stream's SSL object was made before these settings: it takes the mode itself.
    stream.set_verify_mode(asio::ssl::verify_peer, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // A host that parses as an address is matched against the certificate's IP entries and is not
    // sent as SNI. A name such as tv.local is matched against DNS names, partial wildcards
    // refused, and is sent as SNI.
    asio::ip::make_address(options_.host, ec);
    const bool literal = !ec;
    const int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, options_.host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, options_.host.c_str(), 0);
    if (ok != 1) return false;
    if (!literal) SSL_set_tlsext_host_name(ssl, options_.host.c_str());
    return true;
}

void TLSWebSocketClient::connect() {
    c_->ws.next_layer().async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->fail(Stage::TLSHandshake, ec);
        self->peerReady();
    });
}

void TLSWebSocketClient::peerReady() {
    auto& c = *c_;
    if (c.phase != Phase::Connecting) return;
    // Judged before a single byte of the upgrade goes out.
    if (events_.checkPeer && !events_.checkPeer(peerKeys(c.ws.next_layer().native_handle()))) {
        // Done is set before the socket closes, so no later completion reports anything.
        c.phase = Phase::Done;
        return closeSocket();
    }
    if (!options_.sendUserAgent)
        c.ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    // A larger incoming message makes the read fail, reported as Stage::Read.
    c.ws.read_message_max(options_.maxMessageBytes);
    if (events_.refuseCloseCode) {
        // The stream owns the callback and runs it only inside our own reads.
        c.ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) onCloseFrame(c_->ws.reason().code);
        });
    }
    // The response is kept so that a refused upgrade can report its HTTP status through Failure.
    c.ws.async_handshake(c.response, options_.hostHeader, options_.target,
                         [self = shared_from_this()](beast::error_code ec) { self->upgraded(ec); });
}

void TLSWebSocketClient::upgraded(beast::error_code ec) {
    auto& c = *c_;
    if (c.phase != Phase::Connecting) return;
    if (ec) return fail(Stage::Upgrade, ec, c.response.result_int());
    // The connect deadline ends here, and Beast's suggested client timeouts take over for the open
    // stream.
    beast::get_lowest_layer(c.ws).expires_never();
    c.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // Every frame this client writes is a text frame.
    c.ws.text(true);
    c.phase = Phase::Open;
    // Published for socketHeldBytes, which reads it off the strand.
    fd_.store(beast::get_lowest_layer(c.ws).socket().native_handle());
    if (events_.didOpen) events_.didOpen();
    // didOpen may call close(). Because dispatch runs inline on this strand, the phase can already
    // have left Open, and then neither reading nor writing starts.
    if (c.phase != Phase::Open) return;
    read();
    // Flushes frames that were sent before the connection opened.
    writeNext();
}

void TLSWebSocketClient::read() {
    auto& c = *c_;
    c.ws.async_read(c.readBuffer, [self = shared_from_this()](beast::error_code ec, size_t) {
        auto& c = *self->c_;
        // A completion arriving after fail, refuse or closed is swallowed. In Closing, the read
        // still runs, so the peer's close answer ends up in closed.
        if (c.phase == Phase::Done) return;
        if (ec == websocket::error::closed) {
            const auto& why = c.ws.reason();
            return self->closed(int(why.code), std::string(why.reason.c_str()), true);
        }
        if (ec) return self->fail(Stage::Read, ec);
        const bool text = c.ws.got_text();
        std::string message = beast::buffers_to_string(c.readBuffer.data());
        c.readBuffer.consume(c.readBuffer.size());
        // The next frame is read only once the owner has taken this one: a peer that sends
        // faster than the owner handles fills the TCP window, never our memory.
        c.awaitingNext = true;
        // With no didReceive, or when it returns false, the next read starts at once.
        if (self->events_.didReceive && self->events_.didReceive(std::move(message), text)) return;
        c.awaitingNext = false;
        // The owner may have closed the client inside didReceive, so the read is only restarted
        // while the phase is still Open.
        if (c.phase == Phase::Open) self->read();
    });
}

void TLSWebSocketClient::receiveNext() {
    asio::dispatch(c_->strand, [self = shared_from_this()] {
        auto& c = *self->c_;
        // Does nothing unless a message was taken and the connection is still Open, so repeated
        // calls, or calls made before any message, have no effect.
        if (!c.awaitingNext || c.phase != Phase::Open) return;
        c.awaitingNext = false;
        self->read();
    });
}

void TLSWebSocketClient::send(std::string text, bool ahead) {
    asio::dispatch(c_->strand, [self = shared_from_this(), text = std::move(text), ahead]() mutable {
        auto& c = *self->c_;
        // Nothing is queued once closing has begun.
        if (c.phase == Phase::Closing || c.phase == Phase::Done) return;
        self->pending_ += text.size();
        if (ahead) {
            // For example, with A in flight, X sent ahead and B, C queued, the queue is [A, X, B,
            // C] and at = min(4, 1 + 1) = 2. A new ahead frame Y therefore gives [A, X, Y, B, C].
            // The min keeps the index inside a shorter deque.
            const size_t at = std::min(c.outgoing.size(), (c.writing ? 1 : 0) + c.aheadQueued);
            c.outgoing.insert(c.outgoing.begin() + ptrdiff_t(at), std::move(text));
            c.aheadQueued++;
        } else {
            c.outgoing.push_back(std::move(text));
        }
        self->writeNext();
    });
}

size_t TLSWebSocketClient::socketHeldBytes() const {
    const int fd = fd_.load();
    int held = 0;
    // Reports 0 when no socket is open, when the ioctl fails or when the count is negative.
    if (fd < 0 || ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return 0;
    return size_t(held);
}

void TLSWebSocketClient::writeNext() {
    auto& c = *c_;
    // Only one write runs at a time. The front text stays in the deque until its write ends,
    // because the buffer points into it.
    if (c.phase != Phase::Open || c.writing || c.outgoing.empty()) return;
    c.writing = true;
    // Ahead frames lead the queue when nothing is in flight, so the frame now starting is the
    // oldest ahead one, if any are left.
    if (c.aheadQueued > 0) c.aheadQueued--;
    c.ws.async_write(asio::buffer(c.outgoing.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
        auto& c = *self->c_;
        c.writing = false;
        if (!c.outgoing.empty()) {
            const size_t n = c.outgoing.front().size();
            // dropOutgoing may already have zeroed pending_ while this frame was in flight. The
            // clamp keeps the subtraction from wrapping.
            self->pending_ -= std::min(n, self->pending_.load());
            c.outgoing.pop_front();
        }
        if (ec) return self->fail(Stage::Write, ec);
        // close() arrived during this write and left the close frame to go after it.
        if (c.closeAfterWrite) {
            c.closeAfterWrite = false;
            return self->sendCloseFrame();
        }
        self->writeNext();
    });
}

void TLSWebSocketClient::close() {
    asio::dispatch(c_->strand, [self = shared_from_this()] {
        auto& c = *self->c_;
        if (c.phase == Phase::Closing || c.phase == Phase::Done) return;
        // Before Open, the client ends silently: the resolver is cancelled, the socket is closed
        // and no event is reported.
        if (c.phase != Phase::Open) {
            c.phase = Phase::Done;
            self->dropOutgoing();
            c.resolver.cancel();
            return self->closeSocket();
        }
        c.phase = Phase::Closing;
        self->dropOutgoing();
        // One frame at a time on the stream: a frame on its way goes first.
        if (c.writing) {
            c.closeAfterWrite = true;
            return;
        }
        self->sendCloseFrame();
    });
}

void TLSWebSocketClient::sendCloseFrame() {
    // One close frame, then the socket goes whatever the peer does.
    beast::get_lowest_layer(c_->ws).expires_after(options_.closeTimeout);
    // Reports a clean normal close even when the close handshake itself failed or timed out.
    c_->ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
        self->closed(int(websocket::close_code::normal), std::string(), true);
    });
}

void TLSWebSocketClient::onCloseFrame(uint16_t code) {
    // A close frame arriving after our own close() has begun is never refused.
    if (c_->phase != Phase::Open) return;
    if (auto reason = events_.refuseCloseCode(code)) refuse(*reason);
}

void TLSWebSocketClient::refuse(const std::string& reason) {
    auto& c = *c_;
    // Runs inside a read's control callback on the strand. Setting Done first makes that read's
    // own completion return silently.
    c.phase = Phase::Done;
    dropOutgoing();
    // The frame is skipped while another write is in flight, since two frames cannot interleave on
    // the stream.
    if (!c.writing) {
        // Our own close frame (masked, as from a client) in place of the stream's echo.
        std::vector<uint8_t> frame{0x88, static_cast<uint8_t>(0x80 | (2 + reason.size()))};
        uint8_t mask[4];
        RAND_bytes(mask, sizeof mask);
        frame.insert(frame.end(), mask, mask + 4);
        const std::string payload = std::string("\x03\xea", 2) + reason;
        for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<uint8_t>(payload[i]) ^ mask[i % 4]);
        boost::system::error_code ignored;
        asio::write(c.ws.next_layer(), asio::buffer(frame), ignored);
    }
    closeSocket();
    if (events_.didClose) events_.didClose(1002, reason, true);
}

void TLSWebSocketClient::dropOutgoing() {
    auto& c = *c_;
    // A write in flight still reads the front text.
    if (c.writing && !c.outgoing.empty()) c.outgoing.erase(c.outgoing.begin() + 1, c.outgoing.end());
    else c.outgoing.clear();
    c.aheadQueued = 0;
    pending_.store(0);
}

void TLSWebSocketClient::closeSocket() {
    // Cleared first, so socketHeldBytes stops querying a socket that is going away.
    fd_.store(-1);
    boost::system::error_code ignored;
    beast::get_lowest_layer(c_->ws).socket().close(ignored);
}

void TLSWebSocketClient::fail(Stage stage, boost::system::error_code ec, unsigned httpStatus) {
    auto& c = *c_;
    // Only the first ending is reported. Done is set before didFail, so calls the owner makes from
    // inside it find the client already finished.
    if (c.phase == Phase::Done) return;
    c.phase = Phase::Done;
    dropOutgoing();
    closeSocket();
    if (events_.didFail) events_.didFail(Failure{stage, ec, httpStatus});
}

void TLSWebSocketClient::closed(int code, std::string reason, bool clean) {
    auto& c = *c_;
    // Shares fail's rule: the first ending wins, and didClose runs once, after the queue and the
    // socket are gone.
    if (c.phase == Phase::Done) return;
    c.phase = Phase::Done;
    dropOutgoing();
    closeSocket();
    if (events_.didClose) events_.didClose(code, std::move(reason), clean);
}

}  // namespace orv
