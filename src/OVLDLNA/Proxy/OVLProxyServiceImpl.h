#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "OVLDLNA/Server/OVLConnectionLimits.h"
#include "OVLDLNA/Proxy/OVLProxyService.h"
#include "OVLDLNA/Proxy/OVLProxyContext.h"
#include "platform/HttpClient.h"
#include "OVLCommon/OVLNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace orv {

class OVLProxyConnection;
class OVLRendererCapabilitiesManager;

// What the relay takes from the SDK; tests fill it with loopback, port 0 and a manual clock.
struct OVLProxyServiceConfig {
    boost::asio::io_context* ioContext = nullptr;  // the SDK network thread's
    platform::RunLoop* timerLoop = nullptr;        // monitors and time-outs
    platform::NotificationCenter* center = nullptr;  // required: where address changes are heard
    std::shared_ptr<OVLNotifications> gateway;        // required: where a relayed request is announced
    uint16_t firstPort = OVLProxyService::kPreferredPort;
    uint16_t lastPort = OVLProxyService::kLastPort;
    std::string listenAddress = "0.0.0.0";
    std::function<std::optional<std::string>()> wifiIPAddress;
    std::shared_ptr<platform::HttpClient> http;  // required: what the relay fetches with
    // Required: the content types and paths each receiver kind is answered with.
    std::shared_ptr<const OVLRendererCapabilitiesManager> capabilities;

    // A connection stops its download above this many queued bytes and resumes below the
    // second figure; all connections together stop above the third.
    uint64_t pauseThreshold = 0x5000000;
    uint64_t resumeThreshold = 0x100000;
    uint64_t totalBufferLimit = 256ull << 20;
    // A receiver that takes no byte of a pending write for this long is dropped.
    std::chrono::milliseconds stalledReceiverTimeout{120000};
    std::chrono::milliseconds requestHeaderTimeout{1000};
    size_t maxRequestHeaderBytes = 16u << 10;
    // The monitor: first tick, then every interval.
    std::chrono::milliseconds monitorDelay{5000};
    std::chrono::milliseconds monitorInterval{2000};
    // Connections held at once, in all (0: as many as the streaming server holds) and per
    // peer address. A new one takes the place of one still waiting for its request, or of
    // one whose receiver stopped taking its answer; a request is never dropped unanswered.
    size_t maxConnections = 0;
    size_t maxConnectionsPerPeer = OVLConnectionLimits::kDefaultPerPeer;
};

// The media relay: receivers fetch remote media through it under a token the playback
// task created, with the headers DLNA receivers expect.
class OVLProxyServiceImpl final : public OVLProxyService, public std::enable_shared_from_this<OVLProxyServiceImpl> {
public:
    static constexpr size_t kPoolSize = 20;
    static constexpr size_t kIssuedMangledURLs = 64;

    static std::shared_ptr<OVLProxyServiceImpl> create(OVLProxyServiceConfig config);
    ~OVLProxyServiceImpl() override;

    bool start() override;
    void stop() override;
    bool running() const override;
    std::string URLString() const override;
    uint16_t portNumber() const;
    void setIP(const std::optional<std::string>& ip);
    void setPortNumber(uint16_t port);

    std::shared_ptr<OVLProxyContext> createContextForMediaItem(const std::shared_ptr<OVLMediaItem>& item) override;
    std::shared_ptr<OVLProxyContext> contextForToken(const std::string& token) const;
    std::optional<std::string> mangledUrlForRealUrl(const std::optional<std::string>& url);
    // The remote URL of a mangled request target, if this relay issued it.
    std::optional<std::string> issuedMangledURLForTarget(const std::string& target) const;

    void openProxyConnection(const std::shared_ptr<OVLProxyConnection>& connection);
    void closeProxyConnection(const std::shared_ptr<OVLProxyConnection>& connection);
    void closeAllConnections() override;
    void closeAllConnectionsFromHost(const std::string& host) override;
    size_t numberOfConnections() const;

    void didReceiveNotification(const platform::Notification& notification);

    // Bytes queued by all connections together.
    const std::shared_ptr<std::atomic<uint64_t>>& totalEnqueued() const { return totalEnqueued_; }
    const std::shared_ptr<const OVLProxyServiceConfig>& config() const { return config_; }
    const std::shared_ptr<platform::HttpClient>& http() const { return http_; }

private:
    explicit OVLProxyServiceImpl(OVLProxyServiceConfig config);
    void doAccept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);
    void onAccept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor, const boost::system::error_code& ec,
                  boost::asio::ip::tcp::socket socket);
    // Closes one connection that may give way to a new one (of `peerHost` only, when given).
    bool evictOne(const std::string* peerHost);

    const std::shared_ptr<const OVLProxyServiceConfig> config_;
    std::shared_ptr<platform::HttpClient> http_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::shared_ptr<OVLProxyTokenTable> mappingDict_ = std::make_shared<OVLProxyTokenTable>();
    std::shared_ptr<std::atomic<uint64_t>> totalEnqueued_ = std::make_shared<std::atomic<uint64_t>>(0);
    const size_t maxConnections_;

    // On strand_ only.
    std::chrono::milliseconds acceptBackoff_{0};
    platform::TimerHandle acceptRetry_;
    bool refusing_ = false;

    mutable std::mutex mutex_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> listeningSocket_;
    std::vector<std::shared_ptr<OVLProxyConnection>> connections_;
    std::deque<std::shared_ptr<OVLProxyContext>> proxyMappingPool_;
    std::deque<std::pair<std::string, std::string>> issuedMangled_;  // request target, remote URL
    std::optional<std::string> IP_;
    uint16_t portNumber_ = kPreferredPort;
    bool running_ = false;
    platform::NotificationCenter::Subscription wifiObserver_;
};

}  // namespace orv
