#pragma once

#include "OVLDLNA/Server/OVLHTTPServerInterface.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "OVLCommon/OVLNetworking.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Server/OVLHTTPServerConfig.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace orv {

class OVLHTTPConnectionBase;

// The SDK's local HTTP server: listens on the first free port of its range, keeps the
// base URL handed to receivers in step with the local address, maps local files to URLs
// and keeps the list of live connections.
class OVLHTTPServer : public OVLHTTPServerInterface, public std::enable_shared_from_this<OVLHTTPServer> {
public:
    static constexpr const char* kWiFiIPAddressChangedNotification = OVLNetworkingWiFiIPAddressChangedNotification;
    static constexpr const char* kDidStopPlayingContentNotification = OVLDidStopPlayingContent;

    using ConnectionClass = std::function<std::shared_ptr<OVLHTTPConnectionBase>(
        boost::asio::ip::tcp::socket, std::shared_ptr<const OVLHTTPServerConfig>, std::weak_ptr<OVLHTTPServer>)>;

    static std::shared_ptr<OVLHTTPServer> create(OVLHTTPServerConfig config);
    ~OVLHTTPServer() override;
    OVLHTTPServer(const OVLHTTPServer&) = delete;
    OVLHTTPServer& operator=(const OVLHTTPServer&) = delete;

    // Listens on the first port of the range that can be opened; false with the last
    // listen error when none can.
    bool start(std::string* error = nullptr) override;
    // Closes the listening socket and tells every live connection to stop.
    bool stop() override;

    // The URL under which a local file is served, or empty. A file below the document
    // root is also registered as handed out, so that requests for it are answered.
    std::optional<std::string> URLForLocalPath(const std::string& path) override;

    // "http://address:port"; empty while no local address has been known.
    std::string serverURL() const override;
    std::string documentRoot() const;
    // The document root held open, for opening files beneath it; null when it cannot be
    // opened. Kept until the root changes.
    struct RootDirectory {
        std::string path;
        std::string normalPath;     // lexically normal, without a trailing slash
        std::string canonicalPath;  // links resolved
        int fd = -1;
        ~RootDirectory();
    };
    std::shared_ptr<const RootDirectory> documentRootDirectory();
    void setDocumentRoot(std::string root) override;
    uint16_t port() const override;
    bool isRunning() const;
    size_t numberOfHTTPConnections() const;
    // Connections whose next write waits for their peer to take what it was sent.
    size_t numberOfConnectionsWaitingForTheirPeer() const;
    // When the longest of those waits began, by the timer loop's clock.
    std::optional<platform::Clock::time_point> earliestWaitForAPeer() const;
    // Asked for by the live screen routes ("spiegel") as the query item "token".
    std::string liveStreamToken() const override { return config_->liveStreamToken; }

    // The class of the connections accepted from now on (tests install their own).
    void setConnectionClass(ConnectionClass connectionClass);

    void didReceiveNotification(const platform::Notification& notification);
    void connectionDidDie(const std::shared_ptr<OVLHTTPConnectionBase>& connection);
    void _updateServerURLWithIPAddress(const std::optional<std::string>& address);

private:
    // Closes the listening socket and every connection on the strand, waiting for it or not.
    void closeListenerAndConnections(bool wait);
    explicit OVLHTTPServer(OVLHTTPServerConfig config);
    void doAccept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);
    void onAccept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor, const boost::system::error_code& ec,
                  boost::asio::ip::tcp::socket socket);
    // Lets go of the connection that is least likely to be a receiver at work, to make
    // room; false when every one is busy.
    bool evictOne(const std::string* peerHost);
    // Every second while connections live: ends those whose deadline has passed.
    void sweepDeadlines();
    void acceptAgainAfter(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor,
                          std::chrono::milliseconds delay);

    std::shared_ptr<const OVLHTTPServerConfig> config_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;

    mutable std::mutex mutex_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::vector<std::shared_ptr<OVLHTTPConnectionBase>> connections_;
    std::string serverURL_;
    std::string documentRoot_;
    std::shared_ptr<const RootDirectory> rootDirectory_;
    uint16_t port_ = 0;
    ConnectionClass connectionClass_;
    platform::NotificationCenter::Subscription wifiObserver_;
    platform::TimerHandle sweep_;  // armed while connections_ is not empty
    size_t dying_ = 0;             // connections on their way out of connections_

    // On the accept strand only.
    size_t maxConnections_ = 0;
    std::chrono::milliseconds acceptBackoff_{0};  // 0: accepting normally
    bool refusing_ = false;                        // logged once per episode
    bool acceptPending_ = false;
    std::optional<platform::Clock::time_point> lastAcceptErrorLog_;
    platform::TimerHandle acceptRetry_;
};

}  // namespace orv
