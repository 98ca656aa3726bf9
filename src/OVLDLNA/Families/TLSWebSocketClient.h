#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace orv {

// A secure websocket client on Boost.Beast, shared by the families that talk to a TV or the
// relay over TLS. It runs on a strand of the given io_context and calls every event there; it
// keeps itself alive while an operation is under way. After its first failure or close it
// reports nothing more, and sends are dropped.
class TLSWebSocketClient : public std::enable_shared_from_this<TLSWebSocketClient> {
public:
    enum class VerifyPolicy {
        // The chain against the system store (plus an extra CA file when one is set), and the
        // host name or address it was reached by.
        ChainAndHost,
        // Any certificate: the owner judges the keys it is shown (a TV's self-signed one, pinned).
        ReportChain,
    };
    enum class Stage { Endpoint, TLSSetup, Resolve, Connect, TLSHandshake, Upgrade, Read, Write };

    struct Options {
        std::string host;
        std::string port;
        std::string target = "/";
        std::string hostHeader;  // the upgrade request's Host
        VerifyPolicy verify = VerifyPolicy::ChainAndHost;
        std::string extraCAFile;  // ChainAndHost only; empty: the system store alone
        // Connect, TLS and upgrade together: a silent peer fails instead of hanging.
        std::chrono::milliseconds connectTimeout{10000};
        // Our close frame and the peer's answer, which may wait behind all it still has for us.
        std::chrono::milliseconds closeTimeout{1000};
        size_t maxMessageBytes = 1u << 20;
        bool sendUserAgent = true;
    };

    struct Failure {
        Stage stage = Stage::Connect;
        boost::system::error_code error;
        unsigned httpStatus = 0;  // the answer to a refused upgrade
        // "stage: reason"
        std::string describe() const;
    };

    struct Events {
        // After the TLS handshake, before the upgrade: the SHA-256 (hex) of each public key of
        // the peer's chain, its own first. False ends the connection without another event.
        std::function<bool(const std::vector<std::string>& publicKeySHA256)> checkPeer;
        std::function<void()> didOpen;
        // True: taken, and nothing more is read until `receiveNext`. False: the next is read at once.
        std::function<bool(std::string message, bool text)> didReceive;
        std::function<void(const Failure&)> didFail;
        // The peer's close with its code (0 when it gave none), our own once its handshake ended,
        // or a close code refused (1002).
        std::function<void(int code, std::string reason, bool wasClean)> didClose;
        // For each close frame: a reason refuses its code, answered with 1002 and that reason.
        std::function<std::optional<std::string>(uint16_t code)> refuseCloseCode;
    };

    static std::shared_ptr<TLSWebSocketClient> create(boost::asio::io_context& io, Options options, Events events);
    ~TLSWebSocketClient();

    // Only once.
    void open();
    // Queued in order and written once the connection is open. `ahead`: written before what
    // is queued without it (after the frame on its way and earlier ones sent ahead).
    void send(std::string text, bool ahead = false);
    // A close frame after the frame on its way, if the connection is open; the socket at once otherwise.
    void close();
    void receiveNext();
    // Queued and not yet written.
    size_t pendingBytes() const { return pending_.load(); }
    // Written but still in the kernel's send queue (not yet acknowledged by the peer).
    size_t socketHeldBytes() const;

private:
    struct Connection;
    TLSWebSocketClient(boost::asio::io_context& io, Options options, Events events);

    bool configureTLS();
    void connect();
    void peerReady();
    void upgraded(boost::system::error_code ec);
    void read();
    void writeNext();
    void sendCloseFrame();
    void onCloseFrame(uint16_t code);
    void refuse(const std::string& reason);
    void dropOutgoing();
    void closeSocket();
    void fail(Stage stage, boost::system::error_code ec, unsigned httpStatus = 0);
    void closed(int code, std::string reason, bool clean);

    const Options options_;
    const Events events_;
    std::atomic<size_t> pending_{0};
    std::atomic<int> fd_{-1};  // the open connection's socket, for socketHeldBytes
    std::unique_ptr<Connection> c_;
};

}  // namespace orv
