#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Families/Relay/ZUZRelayLink.h"
#include "OVLDLNA/Families/TLSWebSocketClient.h"

namespace orv {

// The relay's secure websocket, a `TLSWebSocketClient` with the peer's certificate chain and
// host name checked against the system store (plus an extra CA file when one is set), so
// a relay endpoint can only be the host it names.
class ZUZRelaySocket final : public ZUZRelayLink, public std::enable_shared_from_this<ZUZRelaySocket> {
public:
    struct Config {
        boost::asio::io_context* ioContext = nullptr;
        std::string url;          // https:// or wss://
        std::string extraCAFile;  // empty: the system store only
    };
    struct Endpoint {
        std::string host;
        std::string port;
        std::string target;
    };

    // Null, with the reason, when the URL is not an https or wss URL with a host.
    static std::optional<Endpoint> parseEndpoint(const std::string& url, std::string* whyNot = nullptr);
    static std::shared_ptr<ZUZRelaySocket> create(Config config, Listener listener);
    ~ZUZRelaySocket() override;

    void open() override;
    void send(std::string text, bool ahead) override;
    void close() override;
    void receiveNext() override;
    size_t pendingBytes() const override;

private:
    ZUZRelaySocket(Config config, Listener listener);
    std::shared_ptr<TLSWebSocketClient> client_;
};

}  // namespace orv
