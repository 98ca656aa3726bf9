#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "OVLDLNA/Families/ReceiverApp/ReceiverAppServerPort.h"
#include "OVLDLNA/Families/RegistryPort.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace orv {

class OVLRendererDevice;
class ReceiverFamily;
class ReceiverAppDevice;

// The websocket server the maker's receiver apps connect back to. It listens on the
// announced local address only, answers the keep-alive itself and hands each envelope to
// the current receiver-app device, when the connection comes from that device's TV.
class WSServer : public ReceiverAppServerPort, public std::enable_shared_from_this<WSServer> {
public:
    static constexpr char kServerStartedNotification[] = "WSServerStarted";
    static constexpr size_t kMaxTextMessage = 64 * 1024;
    // A message or frame begun must be finished within this (on the main loop's clock), or
    // its connection is closed: a peer trickling pieces would hold its place for ever.
    static constexpr std::chrono::seconds kMaxMessageTime{10};
    // Frames of any kind one connection may send in a second; past it the connection is closed.
    static constexpr size_t kMaxFramesPerSecond = 256;
    // How long a peer told to close may take to answer before its connection is dropped.
    static constexpr std::chrono::seconds kCloseGrace{5};
    static constexpr size_t kMaxConnections = 16;
    // One host's share of the connections, so that it cannot hold every one of them.
    static constexpr size_t kMaxConnectionsPerHost = 4;
    // Texts (and what queueing them costs) not yet on the wire to one app; past this its
    // connection is closed, as an app that takes nothing would grow our memory.
    static constexpr size_t kMaxUnsentBytes = 4 * 1024 * 1024;

    struct Config {
        // The SDK network thread's context: the listener and every socket live there.
        boost::asio::io_context* ioContext = nullptr;
        // Required: routing and every call into a device run here.
        platform::RunLoop* mainLoop = nullptr;
        uint16_t minPort = 9001;
        uint16_t maxPort = 9010;
        std::function<std::optional<std::string>()> wifiIPAddress;
        // Whose current receiver gets the envelopes first; null: no receiver is current. Its
        // look-ups (current device, record by host) are also asked on the network thread, to
        // keep the places of receivers we know when connections compete for them; no device
        // is asked anything there.
        RegistryPort* registry = nullptr;
        // The switched-on families, asked in turn to claim an envelope no current device took.
        std::function<std::vector<std::shared_ptr<ReceiverFamily>>()> families;
        // Required: where "WSServerStarted" goes and the address changes come from.
        platform::NotificationCenter* center = nullptr;
        // What a Fire TV app is told about the sender ("deviceType", "orientation", "ABTestScenario").
        std::function<platform::ValueDictionary()> appInformation;
    };

    // Starts at once when a local address is known, else at the first address change.
    static std::shared_ptr<WSServer> create(Config config);
    ~WSServer() override;
    WSServer(const WSServer&) = delete;
    WSServer& operator=(const WSServer&) = delete;

    // Listens on `port`, walking up to `maxPort` while ports fail.
    void start();
    void stop();
    void restartServer();

    std::string serverURL() const;
    bool started() const override;
    // A receiver app has a connection open.
    bool connectionEstablished() const override;
    bool isConnectedTo(const std::string& host) const;
    uint16_t port() const override;
    std::string ipadress() const override;

    // One text message to the app connected from `host` (its newest connection); false
    // when none is open.
    bool send(const std::string& host, const std::string& text) override;

    void _updateServerURLWithIPAddress(const std::optional<std::string>& address);
    void didReceiveNotification(const platform::Notification& notification);

    class Connection;

private:
    explicit WSServer(Config config);
    void startOnNetworkThread(uint64_t generation);
    void doAccept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor, uint64_t generation,
                  bool refusing);
    // Makes room for a newcomer from `newcomer`: of its own connections when `host` (its
    // address, at its share) is given, the oldest, one that has not spoken for a device first;
    // else one that ranks below the newcomer, or as high but has not spoken for a device (see
    // rankOf). False when none goes.
    bool evictOne(const std::string* host, const std::string& newcomer);
    // How much a connection from `host` is worth keeping: 3 when the registry's record of that
    // host is the current receiver, 2 when a connection from it has spoken for a device (in
    // `spoken`), 1 when it has a record only, 0 for an address we do not know.
    int rankOf(const std::string& host, const std::shared_ptr<OVLRendererDevice>& current,
               const std::set<std::string>& spoken) const;
    void stopLocked(std::vector<std::shared_ptr<Connection>>& closing,
                    std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);
    void closeAll(std::vector<std::shared_ptr<Connection>> closing,
                  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, bool hadServer);

    friend class Connection;
    void connectionDidOpen(const std::shared_ptr<Connection>& connection);
    void connectionDidEnd(const std::shared_ptr<Connection>& connection, const std::string& reason, bool failed);
    void connectionDidReceiveText(const std::shared_ptr<Connection>& connection, std::string text);

public:
    // One received text (other than the keep-alive) from `peer`, on the main loop. True when
    // it reached a device, or named the receiver-app device the registry files at `peer`:
    // either makes the connection one that speaks for a device.
    bool route(const std::string& peer, const std::string& text);

private:
    void onMainLoop(std::function<void()> task);
    // The current record and its receiver-app side, when it is a receiver-app device.
    std::pair<std::shared_ptr<OVLRendererDevice>, ReceiverAppDevice*> currentReceiverApp() const;
    std::vector<std::shared_ptr<ReceiverFamily>> families() const;

    Config config_;
    mutable std::mutex mutex_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::vector<std::shared_ptr<Connection>> connections_;
    bool serverExists_ = false;
    bool started_ = false;
    bool startAfterStop_ = false;
    bool restartOnFail_ = false;
    uint16_t port_;
    std::string ipadress_;
    uint64_t generation_ = 0;  // moves on at each stop, so an old listener's work is dropped
    platform::NotificationCenter::Subscription wifiObserver_;
};

}  // namespace orv
