/*
 * Runs the media relay: it listens on the first free port of a configured range, accepts receiver
 * sockets on its strand and keeps every live OVLProxyConnection in connections_ under mutex_. When
 * the descriptor or connection limits are hit, it evicts an idle connection so a new receiver can
 * be served. It also hands out per-item contexts under hashed tokens and rewrites remote URLs into
 * relay URLs, remembering each rewrite so connections can look up only targets it issued. create()
 * must be used, because start() and the accept loop rely on weak_from_this(); start() and stop()
 * may alternate, and the destructor closes whatever is still open.
 */
#include "OVLDLNA/Proxy/OVLProxyServiceImpl.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLCommon/OVLSecurityUtils.h"
#include "OVLDLNA/Proxy/OVLProxyConnection.h"
#include "OVLModel/OVLMediaItem.h"

namespace orv {

using boost::asio::ip::tcp;

namespace {
// Local alias for the address-change notification name, used both when subscribing and when
// filtering in didReceiveNotification.
constexpr const char* kWiFiIPAddressChangedNotification = OVLNetworkingWiFiIPAddressChangedNotification;
}

// Missing capabilities, centre or gateway throw std::invalid_argument before anything is built; a
// missing HTTP client only logs in the constructor, and ioContext is dereferenced there, so it
// must be non-null.
std::shared_ptr<OVLProxyServiceImpl> OVLProxyServiceImpl::create(OVLProxyServiceConfig config) {
    if (!config.capabilities) throw std::invalid_argument("OVLProxyService: no capabilities database");
    if (!config.center) throw std::invalid_argument("OVLProxyService: no notification centre");
    if (!config.gateway) throw std::invalid_argument("OVLProxyService: no notifications gateway");
    return std::shared_ptr<OVLProxyServiceImpl>(new OVLProxyServiceImpl(std::move(config)));
}

// The config is frozen into a shared const copy that connections can hold; a maxConnections of 0
// falls back to OVLConnectionLimits::defaultTotal().
OVLProxyServiceImpl::OVLProxyServiceImpl(OVLProxyServiceConfig config)
    : config_(std::make_shared<const OVLProxyServiceConfig>(std::move(config))),
      http_(config_->http),
      strand_(boost::asio::make_strand(*config_->ioContext)),
      maxConnections_(config_->maxConnections ? config_->maxConnections : OVLConnectionLimits::defaultTotal()) {
    // Until start() binds, the reported port is the first one of the range; start() replaces it
    // with the port actually bound.
    portNumber_ = config_->firstPort;
    if (!http_) OVLLogMessage(this, "ERROR: the relay was made without an HTTP client; it can fetch nothing");
}

// Acceptor and connection list are taken out under the lock and acted on after it, so close()
// never runs with mutex_ held; the acceptor is closed on strand_, where its accept operations run,
// and the lambda's copy keeps it alive until then.
OVLProxyServiceImpl::~OVLProxyServiceImpl() {
    std::shared_ptr<tcp::acceptor> acceptor;
    std::vector<std::shared_ptr<OVLProxyConnection>> connections;
    {
        std::lock_guard lock(mutex_);
        acceptor = std::move(listeningSocket_);
        connections.swap(connections_);
    }
    for (auto& c : connections) c->close();
    if (acceptor) boost::asio::post(strand_, [acceptor] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        });
}

// A second call while running returns true without rebinding or adding another observer.
bool OVLProxyServiceImpl::start() {
    if (running()) {
        OVLLogMessage(this, "Proxy already running.");
        return true;
    }
    // Without a wifiIPAddress function the IP stays unset, so URLString() is empty until a
    // notification brings an address.
    setIP(config_->wifiIPAddress ? config_->wifiIPAddress() : std::nullopt);
    // The observer captures a weak pointer so a notification arriving after destruction does
    // nothing.
    std::weak_ptr<OVLProxyServiceImpl> weak = weak_from_this();
    wifiObserver_ = config_->center->addObserver(
        kWiFiIPAddressChangedNotification, nullptr, [weak](const platform::Notification& n) {
            if (auto self = weak.lock()) self->didReceiveNotification(n);
        });
    boost::system::error_code ec;
    // An unparsable listenAddress sets ec, which skips the port loop entirely and ends in the
    // failure log and false.
    const auto address = boost::asio::ip::make_address(config_->listenAddress, ec);
    // Each port gets a fresh acceptor; any failure in open, option, bind or listen moves on to the
    // next port, so with the default range ports 8081 to 8090 are tried in turn.
    for (uint32_t port = config_->firstPort; !ec && port <= config_->lastPort; ++port) {
        auto acceptor = std::make_shared<tcp::acceptor>(strand_);
        boost::system::error_code bindError;
        tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
        acceptor->open(endpoint.protocol(), bindError);
        if (!bindError) acceptor->set_option(tcp::acceptor::reuse_address(true), bindError);
        if (!bindError) acceptor->bind(endpoint, bindError);
        if (!bindError) acceptor->listen(boost::asio::socket_base::max_listen_connections, bindError);
        if (bindError) continue;
        // Reading the bound port back matters when firstPort is 0, as in tests: the system picks
        // the port and URLString() must report it.
        setPortNumber(acceptor->local_endpoint(bindError).port());
        {
            std::lock_guard lock(mutex_);
            listeningSocket_ = acceptor;
            running_ = true;
        }
        // The first accept is posted to strand_ so every accept step and the strand-only backoff
        // state stay on that strand.
        boost::asio::post(strand_, [weak, acceptor] {
            if (auto self = weak.lock()) self->doAccept(acceptor);
        });
        OVLLogMessage(this, fmt::format("Proxy started on port: {}", portNumber()));
        return true;
    }
    OVLLogMessage(this, "ERROR: Proxy couldn't start!");
    return false;
}

// Once stop() or the destructor has closed the acceptor, the loop ends here; each accepted socket
// gets its own strand, separate from the listener's.
void OVLProxyServiceImpl::doAccept(const std::shared_ptr<tcp::acceptor>& acceptor) {
    if (!acceptor->is_open()) return;
    std::weak_ptr<OVLProxyServiceImpl> weak = weak_from_this();
    acceptor->async_accept(boost::asio::make_strand(*config_->ioContext),
                           [weak, acceptor](const boost::system::error_code& ec, tcp::socket socket) {
                               auto self = weak.lock();
                               // A completion that arrives after the service died or the acceptor
                               // was closed is dropped rather than re-arming the loop.
                               if (!self || !acceptor->is_open()) return;
                               self->onAccept(acceptor, ec, std::move(socket));
                           });
}

void OVLProxyServiceImpl::onAccept(const std::shared_ptr<tcp::acceptor>& acceptor, const boost::system::error_code& ec,
                                   tcp::socket socket) {
    // operation_aborted comes from closing the acceptor and ends the loop quietly.
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
        // Out of descriptors and the like: accepting pauses instead of spinning, and an idle
        // connection gives its descriptor back for a receiver's request.
        if (acceptBackoff_.count() == 0) OVLLogMessage(this, fmt::format("ERROR: Proxy accept failed: {}", ec.message()));
        // The backoff doubles within 100 ms to 2 s: from 0 it becomes 100 ms, then 200, 400, 800,
        // 1600 and stays at 2000; only the first failure of a run is logged, since the count is
        // still 0 then.
        acceptBackoff_ = std::clamp<std::chrono::milliseconds>(acceptBackoff_ * 2, std::chrono::milliseconds(100),
                                                               std::chrono::seconds(2));
        // Evicting one connection of any peer may give a descriptor back before the retry.
        evictOne(nullptr);
        std::weak_ptr<OVLProxyServiceImpl> weak = weak_from_this();
        std::weak_ptr<tcp::acceptor> weakAcceptor = acceptor;
        // A pending retry is cancelled first so at most one timer re-arms accepting.
        acceptRetry_.cancel();
        acceptRetry_ = config_->timerLoop->scheduleAfter(acceptBackoff_, [weak, weakAcceptor] {
            auto self = weak.lock();
            auto acceptor = weakAcceptor.lock();
            // The timer fires on timerLoop, so the retry is posted back to strand_, where
            // acceptBackoff_ and doAccept belong.
            if (self && acceptor) boost::asio::post(self->strand_, [self, acceptor] { self->doAccept(acceptor); });
        });
        return;
    }
    // A successful accept resets the backoff, so the next failure logs again and starts at 100 ms.
    acceptBackoff_ = std::chrono::milliseconds(0);

    boost::system::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    // A peer whose address cannot be read is counted under "?", so all such sockets share one
    // per-peer quota.
    const std::string host = peerError ? std::string("?") : peer.address().to_string();
    size_t total = 0;
    size_t fromPeer = 0;
    {
        std::lock_guard lock(mutex_);
        total = connections_.size();
        // Counts are taken as a snapshot; the lock is released before admit() so its eviction
        // callback can take mutex_ itself.
        for (const auto& c : connections_) fromPeer += c->requestingHost() == host;
    }
    // OVLConnectionLimits decides on the socket given the totals and may call back to evict a
    // connection (of this host when a host is passed) or to log the refusal; refusing_ is handed
    // to it to keep across accepts. Whether admitted or not, accepting goes on.
    if (!OVLConnectionLimits::admit(
            socket, total, fromPeer, maxConnections_, config_->maxConnectionsPerPeer, host, refusing_,
            [this](const std::string* peerHost) { return evictOne(peerHost); },
            [this, &host] {
                OVLLogMessage(this,
                              fmt::format("[OVLProxyService] connection limit reached, refusing connections from {}", host));
            })) {
        doAccept(acceptor);
        return;
    }
    OVLLogMessage(this, fmt::format("[OVLProxyService] new proxy connection from: {}", host));
    // The connection is given a shared pointer to this service, so it keeps the service alive
    // while it is open.
    openProxyConnection(std::make_shared<OVLProxyConnection>(std::move(socket), shared_from_this()));
    doAccept(acceptor);
}

// Returns whether a connection was removed and evicted; with peerHost set, only that host's
// connections are candidates.
bool OVLProxyServiceImpl::evictOne(const std::string* peerHost) {
    static constexpr auto kStalledLongEnough = std::chrono::seconds(5);
    const auto now = config_->timerLoop->clock().now();
    std::shared_ptr<OVLProxyConnection> victim;
    {
        std::lock_guard lock(mutex_);
        // Oldest first: one still waiting for its request, else the one whose receiver has
        // taken nothing of its answer the longest.
        std::shared_ptr<OVLProxyConnection> stalled;
        std::optional<platform::Clock::time_point> oldestStall;
        for (const auto& c : connections_) {
            if (peerHost && c->requestingHost() != *peerHost) continue;
            // A connection still waiting for its request that can be claimed is taken at once,
            // ending the scan.
            if (c->claimIfAwaitingRequest()) {
                victim = c;
                break;
            }
            // Without such a connection, the one whose answer has waited longest is kept as a
            // candidate; connections with no waiting answer report nothing and are passed over.
            const auto since = c->answerWaitingSince();
            if (since && (!oldestStall || *since < *oldestStall)) {
                oldestStall = since;
                stalled = c;
            }
        }
        // The stalled candidate is taken only after 5 s and only if it can be claimed: one waiting
        // since 10 s with the clock at 14 s is left alone and false is returned.
        if (!victim && stalled && now - *oldestStall >= kStalledLongEnough && stalled->claimAnswered()) victim = stalled;
        if (!victim) return false;
        // The victim came from connections_ under this same lock, so find() always succeeds here.
        connections_.erase(std::find(connections_.begin(), connections_.end(), victim));
    }
    // evict() runs after the lock is released, as close() does elsewhere.
    victim->evict();
    return true;
}

// A stop while not running returns at once; running_ is cleared before connections close, so
// running() already answers false meanwhile.
void OVLProxyServiceImpl::stop() {
    std::shared_ptr<tcp::acceptor> acceptor;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        acceptor = std::move(listeningSocket_);
        running_ = false;
    }
    closeAllConnections();
    if (acceptor) {
        boost::asio::post(strand_, [acceptor] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        });
    }
    // Dropping the subscription stops address updates until the next start().
    wifiObserver_ = {};
    OVLLogMessage(this, "Proxy stopped");
}

bool OVLProxyServiceImpl::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::string OVLProxyServiceImpl::URLString() const {
    std::lock_guard lock(mutex_);
    if (!IP_ || IP_->empty()) return {};
    return fmt::format("http://{}:{}", *IP_, portNumber_);
}

uint16_t OVLProxyServiceImpl::portNumber() const {
    std::lock_guard lock(mutex_);
    return portNumber_;
}

void OVLProxyServiceImpl::setIP(const std::optional<std::string>& ip) {
    // Logged before the lock is taken; an unset address prints "(null)".
    OVLLogMessage(this, fmt::format("Proxy IP is: {}", ip.value_or("(null)")));
    std::lock_guard lock(mutex_);
    IP_ = ip;
}

void OVLProxyServiceImpl::setPortNumber(uint16_t port) {
    std::lock_guard lock(mutex_);
    portNumber_ = port;
}

void OVLProxyServiceImpl::didReceiveNotification(const platform::Notification& notification) {
    // The address is read afresh from the configured function rather than from the notification.
    if (notification.name == kWiFiIPAddressChangedNotification && config_->wifiIPAddress)
        setIP(config_->wifiIPAddress());
}

// ---------------------------------------------------------------- contexts

std::shared_ptr<OVLProxyContext> OVLProxyServiceImpl::createContextForMediaItem(
    const std::shared_ptr<OVLMediaItem>& item) {
    // A null item gets no context and touches no table.
    if (!item) return nullptr;
    // A filename "clip.mp4" gives ".mp4"; no filename gives no extension.
    const std::string extension = std::filesystem::path(item->filename().value_or("")).extension().string();
    // The token depends only on the item's URI and extension, so the same media gets the same
    // token and replaces the earlier table entry.
    const std::string token = OVLSecurityUtils::stringToMD5(item->uri().value_or("")) + extension;
    auto context = OVLProxyContext::initWithMediaItem(item, token);
    std::shared_ptr<OVLProxyContext> dropped;
    {
        // The token table's own mutex and mutex_ are taken one after the other, never nested.
        std::lock_guard lock(mappingDict_->mutex);
        mappingDict_->entries[token] = {context.get(), context};
    }
    {
        std::lock_guard lock(mutex_);
        // The pool holds the 20 newest contexts; adding the 21st pushes out the oldest.
        proxyMappingPool_.push_back(context);
        if (proxyMappingPool_.size() > kPoolSize) {
            dropped = std::move(proxyMappingPool_.front());
            proxyMappingPool_.pop_front();
        }
    }
    // The context is given the shared token table, so it stays usable after this service goes
    // away.
    context->setMappingDict(mappingDict_);
    // Gives "<URLString>/proxy/<token>"; while there is no local address, URLString() is empty and
    // the URL begins with "/proxy/".
    context->setProxyURL(fmt::format("{}/{}/{}", URLString(), "proxy", token));
    return context;  // `dropped` goes here, outside every lock, and leaves the token table
}

// Looks the token up in the shared table; unknown tokens give whatever the table's find returns
// for a miss.
std::shared_ptr<OVLProxyContext> OVLProxyServiceImpl::contextForToken(const std::string& token) const {
    return mappingDict_->find(token);
}

std::optional<std::string> OVLProxyServiceImpl::mangledUrlForRealUrl(const std::optional<std::string>& url) {
    if (!url) {
        OVLLogMessage(this, fmt::format("{} : ERROR: URL is nil! There must be a bug somewhere.", fmt::ptr(this)));
        return std::nullopt;
    }
    // While the relay is stopped, the URL is handed back unchanged.
    if (!running()) return url;
    auto parsed = boost::urls::parse_uri(*url);
    if (!parsed || !parsed->has_scheme()) return std::nullopt;
    const std::string scheme(parsed->scheme());
    std::string rest = *url;
    const std::string prefix = scheme + "://";
    if (auto at = rest.find(prefix); at != std::string::npos) rest.erase(at, prefix.size());
    const std::string baseText = URLString();
    auto base = boost::urls::parse_uri(baseText);
    // An empty URLString() (no local address) does not parse, so no mangled URL is issued then.
    if (!base) return std::nullopt;
    boost::urls::url mangled(*base);
    const std::string targetText = "/" + scheme + "/" + rest;
    auto target = boost::urls::parse_origin_form(targetText);
    if (!target) return std::nullopt;
    mangled.set_encoded_path(target->encoded_path());
    if (target->has_query()) mangled.set_encoded_query(target->encoded_query());
    // Normalizing removes dot segments, so the stored target is the exact form a receiver will
    // request.
    mangled.normalize_path();
    std::string requestTarget(mangled.encoded_target());
    {
        std::lock_guard lock(mutex_);
        // Only the 64 newest rewrites are remembered; the oldest falls out first.
        issuedMangled_.emplace_back(requestTarget, *url);
        if (issuedMangled_.size() > kIssuedMangledURLs) issuedMangled_.pop_front();
    }
    return std::string(mangled.buffer());
}

// Only URLs this relay mangled itself are fetched: anything else would make it an open
// proxy for the local network.
std::optional<std::string> OVLProxyServiceImpl::issuedMangledURLForTarget(const std::string& target) const {
    std::lock_guard lock(mutex_);
    // The search runs newest first, so a target issued twice maps to its latest remote URL.
    for (auto it = issuedMangled_.rbegin(); it != issuedMangled_.rend(); ++it)
        if (it->first == target) return it->second;
    return std::nullopt;
}

// ---------------------------------------------------------------- connections

void OVLProxyServiceImpl::openProxyConnection(const std::shared_ptr<OVLProxyConnection>& connection) {
    {
        std::lock_guard lock(mutex_);
        // The connection is listed before open() so limit counts and evictions already see it.
        connections_.push_back(connection);
    }
    connection->setProxyURL(URLString());
    connection->open();
}

// A connection no longer listed (already closed or evicted) returns here without closing or
// logging again.
void OVLProxyServiceImpl::closeProxyConnection(const std::shared_ptr<OVLProxyConnection>& connection) {
    size_t remaining = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(connections_.begin(), connections_.end(), connection);
        if (it == connections_.end()) return;
        connections_.erase(it);
        remaining = connections_.size();
    }
    // close() runs after the lock is released.
    connection->close();
    OVLLogMessage(this, fmt::format("Proxy connection closed: {} (open connections: {})", connection->description(),
                                    remaining));
}

void OVLProxyServiceImpl::closeAllConnections() {
    std::vector<std::shared_ptr<OVLProxyConnection>> copy;
    {
        std::lock_guard lock(mutex_);
        // Each connection is closed from a copy, since closeProxyConnection takes mutex_ for each
        // one.
        copy = connections_;
    }
    for (auto& c : copy) closeProxyConnection(c);
}

void OVLProxyServiceImpl::closeAllConnectionsFromHost(const std::string& host) {
    std::vector<std::shared_ptr<OVLProxyConnection>> copy;
    {
        std::lock_guard lock(mutex_);
        copy = connections_;
    }
    // Matching is on the exact host text, "?" included for peers without a readable address.
    for (auto& c : copy)
        if (c->requestingHost() == host) closeProxyConnection(c);
}

size_t OVLProxyServiceImpl::numberOfConnections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

}  // namespace orv
