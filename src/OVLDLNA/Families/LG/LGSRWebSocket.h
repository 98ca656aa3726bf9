#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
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
// hello is the first frame, queued before the owner hears of the open. Runs on a strand of
// the given io_context; keeps itself alive while a connection is under way.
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
    struct Impl;
    LGSRWebSocket(Config config, std::weak_ptr<LGSRWebSocketDelegate> delegate);

    void connected();
    void handshakeDone(boost::system::error_code ec);
    void pumpWrites();
    void sendCloseFrame();
    void closeSocket();
    void readNext();
    void deliver(std::string message);
    void readFailed(boost::system::error_code ec);
    void refuseCloseCode(uint16_t code);
    void fail(const LGSRWebSocketError& error);
    void reportClose(int code, const std::string& reason, bool clean);
    template <class F>
    void toDelegate(F call);

    Config config_;
    std::weak_ptr<LGSRWebSocketDelegate> delegate_;
    std::atomic<ReadyState> readyState_{Connecting};
    std::atomic<bool> opened_{false};
    std::atomic<bool> ownerClosed_{false};
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
