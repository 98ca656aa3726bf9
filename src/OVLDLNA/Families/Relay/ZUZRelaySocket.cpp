/*
 * Adapts a TLSWebSocketClient to the ZUZRelayLink interface. parseEndpoint splits an https or wss
 * URL into host, port and request target, and the constructor turns those into client options that
 * check the certificate chain and host name. Each link call then goes straight to the client. Only
 * text messages reach the listener, and pendingBytes adds the bytes the client still has queued to
 * those its socket still holds.
 */
#include "OVLDLNA/Families/Relay/ZUZRelaySocket.h"

#include <boost/url/parse.hpp>

namespace orv {

std::optional<ZUZRelaySocket::Endpoint> ZUZRelaySocket::parseEndpoint(const std::string& url, std::string* whyNot) {
    auto refuse = [&](const char* reason) -> std::optional<Endpoint> {
        if (whyNot) *whyNot = reason;
        return std::nullopt;
    };
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return refuse("not an absolute URL");
    const std::string scheme(parsed->scheme());
    // Both schemes are handled the same way. Either way the connection is TLS and goes to port 443
    // unless the URL names a port.
    if (scheme != "https" && scheme != "wss") return refuse("only https and wss are accepted");
    if (parsed->host().empty()) return refuse("no host");
    Endpoint endpoint;
    endpoint.host = parsed->host_address();
    if (parsed->host_type() == boost::urls::host_type::ipv6) {
        endpoint.host = parsed->host_address();
    }
    // A URL with port 8443, path /ws and query x=1 gives port 8443 and target /ws?x=1. One with
    // neither port nor path gives 443 and /.
    endpoint.port = parsed->has_port() ? std::string(parsed->port()) : "443";
    endpoint.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) endpoint.target += "?" + std::string(parsed->encoded_query());
    return endpoint;
}

ZUZRelaySocket::ZUZRelaySocket(Config config, Listener listener) {
    const auto endpoint = parseEndpoint(config.url).value_or(Endpoint{});
    TLSWebSocketClient::Options options;
    options.host = endpoint.host;
    options.port = endpoint.port;
    options.target = endpoint.target;
    // The Host header carries the port only when it is not 443, as in host:8443.
    options.hostHeader = endpoint.port == "443" ? endpoint.host : endpoint.host + ":" + endpoint.port;
    options.verify = TLSWebSocketClient::VerifyPolicy::ChainAndHost;
    options.extraCAFile = std::move(config.extraCAFile);
    options.maxMessageBytes = 1024 * 1024;
    TLSWebSocketClient::Events events;
    events.didOpen = std::move(listener.didOpen);
    events.didReceive = [deliver = std::move(listener.didReceiveMessage)](std::string message, bool text) {
        // Binary messages are answered false and never reach the listener. So is every message
        // when no handler is set.
        if (!text || !deliver) return false;
        deliver(std::move(message));
        return true;
    };
    events.didFail = [failed = std::move(listener.didFail)](const TLSWebSocketClient::Failure& failure) {
        if (failed) failed(failure.describe());
    };
    events.didClose = std::move(listener.didClose);
    client_ = TLSWebSocketClient::create(*config.ioContext, std::move(options), std::move(events));
}

std::shared_ptr<ZUZRelaySocket> ZUZRelaySocket::create(Config config, Listener listener) {
    // Without an io_context there is nothing to build the client on, so the answer is null.
    if (!config.ioContext) return nullptr;
    return std::shared_ptr<ZUZRelaySocket>(new ZUZRelaySocket(std::move(config), std::move(listener)));
}

// Closing on destruction ends the client's connection when the last owner lets go.
ZUZRelaySocket::~ZUZRelaySocket() { close(); }

void ZUZRelaySocket::open() { client_->open(); }

void ZUZRelaySocket::send(std::string text, bool ahead) { client_->send(std::move(text), ahead); }

void ZUZRelaySocket::close() { client_->close(); }

void ZUZRelaySocket::receiveNext() { client_->receiveNext(); }

size_t ZUZRelaySocket::pendingBytes() const { return client_->pendingBytes() + client_->socketHeldBytes(); }

}  // namespace orv
