#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Families/TLSWebSocketClient.h"

namespace boost::asio {
class io_context;
}

namespace orv {

namespace platform {
class RunLoop;
}

class LGSRWebSocket;

struct LGSRWebSocketError {
    std::string domain;
    int64_t code = 0;
    std::string text;
};

inline constexpr char kLGSRStreamErrorDomain[] = "NSStreamErrorDomain";
inline constexpr char kLGSRWebSocketErrorDomain[] = "LGSRWebSocketErrorDomain";

// What the owner hears, always on its loop and never after it closed the client.
class LGSRWebSocketDelegate {
public:
    virtual ~LGSRWebSocketDelegate() = default;
    virtual void webSocketDidReceiveMessage(LGSRWebSocket& socket, const std::string& message) = 0;
    virtual void webSocketDidOpen(LGSRWebSocket&) {}
    virtual void webSocketDidFailWithError(LGSRWebSocket&, const LGSRWebSocketError&) {}
    virtual void webSocketDidCloseWithCode(LGSRWebSocket&, int code, const std::string& reason, bool wasClean) {
        (void)code, (void)reason, (void)wasClean;
    }
    // The SHA-256 of the TV's public key (hex), once per connection, before anything is sent.
    virtual void webSocketDidGetCertificates(LGSRWebSocket&, const std::vector<std::string>&) {}
};

// The secure websocket to an LG TV's control port. The TLS session is not checked against
// any root (TVs present self-signed certificates); instead a known key is pinned. The fixed
// hello is the first frame, queued before the owner hears of the open. Runs on a
// `TLSWebSocketClient` on the given io_context, which keeps itself alive while a connection is
// under way.
class LGSRWebSocket : public std::enable_shared_from_this<LGSRWebSocket> {
public:
    static constexpr const char* kHello =
        R"({"id":1,"type":"hello","payload":{"OSVersion":"13.0","sdkVersion":"1.6.0","appName":"Velquist LG TV","appRegion":"en","appId":"tv.orvano.velquistforlgtvios","resolution":"640x1136","deviceModel":"iPhone"}})";
    static constexpr size_t kMaxMessageBytes = 4u << 20;

    enum ReadyState : int32_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

    struct Config {
        boost::asio::io_context* io = nullptr;
        platform::RunLoop* delegateLoop = nullptr;
        std::string host;
        uint16_t port = 3001;
        // Hex SHA-256 of the TV's public key, when one was trusted before.
        std::optional<std::string> pinnedKeySHA256;
        // An unreachable or silent TV fails after this instead of hanging.
        std::chrono::milliseconds connectTimeout{10000};
    };

    static std::shared_ptr<LGSRWebSocket> create(Config config, std::weak_ptr<LGSRWebSocketDelegate> delegate);
    ~LGSRWebSocket();

    // Only once; later calls are ignored.
    void open();
    // Dropped, with a log line, until the connection is open.
    void send(const std::string& text);
    // Tears the connection down at once; the owner hears nothing more from this client.
    void close();

    ReadyState readyState() const { return readyState_.load(); }
    const std::string& host() const { return config_.host; }
    uint16_t port() const { return config_.port; }

private:
    LGSRWebSocket(Config config, std::weak_ptr<LGSRWebSocketDelegate> delegate);

    TLSWebSocketClient::Events clientEvents();
    bool acceptPeer(const std::vector<std::string>& keys);
    void opened();
    bool deliver(std::string message);
    void failed(const TLSWebSocketClient::Failure& failure);
    void readFailed(boost::system::error_code ec);
    void peerClosed(int code, const std::string& reason, bool clean);
    std::optional<std::string> refuseCloseCode(uint16_t code);
    void fail(const LGSRWebSocketError& error);
    template <class F>
    void toDelegate(F call);

    Config config_;
    std::weak_ptr<LGSRWebSocketDelegate> delegate_;
    std::atomic<ReadyState> readyState_{Connecting};
    std::atomic<bool> opened_{false};
    std::atomic<bool> ownerClosed_{false};
    std::shared_ptr<TLSWebSocketClient> client_;
};

}  // namespace orv
