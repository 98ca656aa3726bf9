/*
 * Wraps a TLS websocket client to the TV's control port and turns its callbacks into delegate
 * calls on the owner's loop. create builds the client with its event handlers and open starts it.
 * acceptPeer checks the presented key against a pin, and opened queues the fixed hello before the
 * open is reported. Reads are paced: each frame is posted to the owner, and the next read is asked
 * for only after the owner has handled it. readyState_, opened_ and ownerClosed_ are atomics
 * because the client's callbacks run on the io_context while the owner calls from its own loop.
 */
#include "OVLDLNA/Families/LG/LGSRWebSocket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "platform/RunLoop.h"

namespace orv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Client = TLSWebSocketClient;

namespace {

// The codes a peer may close with: 1000-1011 less the three that never go on the wire, and
// the registered and private ranges.
bool isValidCloseCode(uint16_t code) {
    // For example, 1003 and 4000 are accepted, while 1005, 1012 and 2000 are refused.
    return (code >= 1000 && code <= 1011 && code != 1004 && code != 1005 && code != 1006) ||
           (code >= 3000 && code <= 4999);
}

// Keeps the error category name as the domain, so these errors can be told apart from the fixed
// LGSR domains.
LGSRWebSocketError fromErrorCode(const boost::system::error_code& ec) {
    return {ec.category().name(), ec.value(), ec.message()};
}

}  // namespace

std::shared_ptr<LGSRWebSocket> LGSRWebSocket::create(Config config, std::weak_ptr<LGSRWebSocketDelegate> delegate) {
    // The client is made only after the shared_ptr exists, because clientEvents() needs
    // weak_from_this(), which is empty inside the constructor.
    auto socket = std::shared_ptr<LGSRWebSocket>(new LGSRWebSocket(std::move(config), std::move(delegate)));
    Client::Options options;
    options.host = socket->config_.host;
    options.port = std::to_string(socket->config_.port);
    // The Host header always names the port, for example host:3001 with the default port.
    options.hostHeader = fmt::format("{}:{}", socket->config_.host, socket->config_.port);
    // Certificate trust is not decided by roots here; the presented keys go to checkPeer, where
    // acceptPeer decides.
    options.verify = Client::VerifyPolicy::ReportChain;
    options.connectTimeout = socket->config_.connectTimeout;
    // The limit is 4 MiB (4 << 20). A larger frame reaches readFailed as message_too_big and is
    // reported as a close with 1009.
    options.maxMessageBytes = kMaxMessageBytes;
    options.sendUserAgent = false;
    socket->client_ = Client::create(*socket->config_.io, std::move(options), socket->clientEvents());
    return socket;
}

LGSRWebSocket::LGSRWebSocket(Config config, std::weak_ptr<LGSRWebSocketDelegate> delegate)
    : config_(std::move(config)), delegate_(std::move(delegate)) {}

LGSRWebSocket::~LGSRWebSocket() = default;

Client::Events LGSRWebSocket::clientEvents() {
    // Held weakly: the client lives as long as its operations, this object as long as its owner.
    const std::weak_ptr<LGSRWebSocket> weak = weak_from_this();
    Client::Events events;
    // The handshake is refused once this object is gone; otherwise acceptPeer decides.
    events.checkPeer = [weak](const std::vector<std::string>& keys) {
        auto self = weak.lock();
        return self && self->acceptPeer(keys);
    };
    events.didOpen = [weak] {
        if (auto self = weak.lock()) self->opened();
    };
    // Nobody left to take it: nothing more is read.
    events.didReceive = [weak](std::string message, bool) {
        auto self = weak.lock();
        return !self || self->deliver(std::move(message));
    };
    events.didFail = [weak](const Client::Failure& failure) {
        if (auto self = weak.lock()) self->failed(failure);
    };
    events.didClose = [weak](int code, std::string reason, bool clean) {
        if (auto self = weak.lock()) self->peerClosed(code, reason, clean);
    };
    // A returned reason refuses the peer's close code. nullopt accepts it, which is also the
    // answer once this object is gone.
    events.refuseCloseCode = [weak](uint16_t code) -> std::optional<std::string> {
        auto self = weak.lock();
        return self ? self->refuseCloseCode(code) : std::nullopt;
    };
    return events;
}

template <class F>
void LGSRWebSocket::toDelegate(F call) {
    // Reports are dropped when no delegate loop was given or the owner has closed. The check is
    // repeated on the loop, because close() may come between posting and running.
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
    // exchange lets exactly one caller open the client, even when calls race.
    if (opened_.exchange(true)) return;
    client_->open();
}

bool LGSRWebSocket::acceptPeer(const std::vector<std::string>& keys) {
    // The delegate hears the keys even when they are refused, so the owner can keep the key that
    // was presented.
    toDelegate([keys](LGSRWebSocketDelegate& d, LGSRWebSocket& s) { d.webSocketDidGetCertificates(s, keys); });
    // The connection is refused when no key is presented, or when a pin exists and the first key
    // differs. Without a pin, any key passes.
    if (keys.empty() || (config_.pinnedKeySHA256 && keys.front() != *config_.pinnedKeySHA256)) {
        OVLLogMessage(nullptr, "*************TV CERTIFICATE FAILURE ****************", true);
        // 23556 in the stream domain is the code LGTVWSDevice matches to recognise a key mismatch.
        fail({kLGSRStreamErrorDomain, 23556, "Invalid server cert"});
        return false;
    }
    return true;
}

void LGSRWebSocket::opened() {
    ReadyState expected = Connecting;
    // Only the Connecting to Open transition reports an open. Once a close or failure has set
    // Closed, a late open is ignored.
    if (!readyState_.compare_exchange_strong(expected, Open)) return;
    // On the client's strand: queued ahead of anything the owner sends once it hears of the open.
    client_->send(kHello);
    toDelegate([](LGSRWebSocketDelegate& d, LGSRWebSocket& s) { d.webSocketDidOpen(s); });
}

// Returns true once the frame is queued for the owner, and false when reports are off.
bool LGSRWebSocket::deliver(std::string message) {
    if (!config_.delegateLoop || ownerClosed_) return false;
    // The next frame is read only once the owner has taken this one: a TV that sends faster
    // than the owner's loop handles fills the TCP window, never our memory or the loop.
    config_.delegateLoop->post([weak = weak_from_this(), message = std::move(message)] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->ownerClosed_)
            if (auto delegate = self->delegate_.lock()) delegate->webSocketDidReceiveMessage(*self, message);
        // The next read is requested even when the delegate is gone, as long as this object lives.
        self->client_->receiveNext();
    });
    return true;
}

void LGSRWebSocket::failed(const Client::Failure& failure) {
    // After close() the owner wants no reports, so failures are dropped.
    if (ownerClosed_) return;
    const auto& ec = failure.error;
    switch (failure.stage) {
        case Client::Stage::Upgrade:
            // An HTTP error status during the upgrade is reported with that status. For example,
            // 404 gives code 2132 with "received bad response code from server 404".
            if (ec == websocket::error::upgrade_declined && failure.httpStatus >= 400) {
                OVLLogMessage(this, fmt::format("Request failed with response code {}", failure.httpStatus));
                return fail({kLGSRStreamErrorDomain, 2132,
                             fmt::format("received bad response code from server {}", failure.httpStatus)});
            }
            // A declined upgrade with a status below 400, or a missing or wrong accept key, is
            // reported as an invalid accept response.
            if (ec == websocket::error::upgrade_declined || ec == websocket::error::no_sec_accept ||
                ec == websocket::error::bad_sec_accept) {
                return fail({kLGSRWebSocketErrorDomain, 2133, "Invalid Sec-WebSocket-Accept response"});
            }
            return fail(fromErrorCode(ec));
        case Client::Stage::Read:
            return readFailed(ec);
        case Client::Stage::Write:
            return fail({kLGSRStreamErrorDomain, 2145, "Error writing to stream"});
        default:
            return fail(fromErrorCode(ec));
    }
}

void LGSRWebSocket::readFailed(boost::system::error_code ec) {
    // operation_aborted comes from a cancelled read, so it is not reported.
    if (ec == asio::error::operation_aborted) return;
    // A stream that ended or was reset is reported as an unclean close with code 0, not as a
    // failure.
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated ||
        ec == asio::error::connection_reset) {
        readyState_ = Closed;
        return toDelegate([](LGSRWebSocketDelegate& d, LGSRWebSocket& s) {
            d.webSocketDidCloseWithCode(s, 0, "Stream end encountered", false);
        });
    }
    if (ec == websocket::condition::protocol_violation) {
        // The stream has already answered with its close frame.
        const int code = ec == websocket::error::bad_frame_payload ? 1007
                         : ec == websocket::error::message_too_big ? 1009
                                                                   : 1002;
        OVLLogMessage(this, fmt::format("Closing with code {} reason {}", code, ec.message()));
        return peerClosed(code, ec.message(), true);
    }
    fail(fromErrorCode(ec));
}

// Also reached from readFailed for protocol errors. Ignored after close().
void LGSRWebSocket::peerClosed(int code, const std::string& reason, bool clean) {
    if (ownerClosed_) return;
    readyState_ = Closed;
    if (code == 0) code = 1005;  // a close frame without a code
    toDelegate([code, reason, clean](LGSRWebSocketDelegate& d, LGSRWebSocket& s) {
        d.webSocketDidCloseWithCode(s, code, reason, clean);
    });
}

std::optional<std::string> LGSRWebSocket::refuseCloseCode(uint16_t code) {
    // Code none and valid codes are accepted. Any other code is refused and moves the state to
    // Closed; for example, 1006 from the peer yields "Cannot have close code of 1006".
    if (code == websocket::close_code::none || isValidCloseCode(code)) return std::nullopt;
    readyState_ = Closed;
    std::string reason = fmt::format("Cannot have close code of {}", code);
    OVLLogMessage(this, fmt::format("Closing with code {} reason {}", 1002, reason));
    return reason;
}

void LGSRWebSocket::send(const std::string& text) {
    // Connecting and the other states are told apart so that a send before the open leaves a log
    // line. After a close or failure, sends are dropped silently.
    if (readyState_ == Connecting) {
        OVLLogMessage(this, "ALERT!!! The websocket connection was not open yet");
        return;
    }
    if (readyState_ != Open) return;
    client_->send(text);
}

void LGSRWebSocket::close() {
    // ownerClosed_ is set first, so reports already posted to the owner's loop find it set and are
    // dropped. Only the first close writes the log line.
    ownerClosed_ = true;
    if (readyState_.exchange(Closed) != Closed)
        OVLLogMessage(this, fmt::format("Closing with code {} reason {}", 1000, "(null)"));
    client_->close();
}

void LGSRWebSocket::fail(const LGSRWebSocketError& error) {
    // Closed is set before the report, so send() drops anything the owner tries in reaction.
    readyState_ = Closed;
    OVLLogMessage(this, fmt::format("Failing with error {}", error.text));
    toDelegate([error](LGSRWebSocketDelegate& d, LGSRWebSocket& s) { d.webSocketDidFailWithError(s, error); });
}

}  // namespace orv
