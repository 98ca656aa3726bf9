/*
 * Runs the SDK's local HTTP server on Boost.Asio. start() binds the first port in the configured
 * range that can be opened; doAccept and onAccept then loop on strand_, passing each socket
 * through OVLConnectionLimits, building a connection from connectionClass_ and adding it to
 * connections_. mutex_ guards the state other threads read, such as the listener, the connection
 * list, the URL and the document root, while the accept fields are touched only on the strand.
 * While connections exist, a repeating one-second sweep drives their deadlines. evictOne makes
 * room when limits or descriptors run out, and connectionDidDie removes a finished connection and
 * resumes accepting if it had paused.
 */
#include "OVLDLNA/Server/OVLHTTPServer.h"


#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <future>
#include <random>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Server/OVLConnectionLimits.h"
#include "OVLDLNA/Server/OVLHTTPConnection.h"
#include "platform/Paths.h"

namespace orv {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

namespace {

// Makes sixteen random bytes and writes them as 32 lowercase hex characters. If RAND_bytes fails,
// std::random_device fills the bytes instead, keeping the low byte of each draw.
std::string randomToken() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

// Normalising first removes "." and "x/.." steps, so "/m/./a/../b.mp4" yields "/", "m", "b.mp4".
// The empty element that follows a trailing slash is dropped.
std::vector<std::string> pathComponents(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& c : path.lexically_normal()) {
        std::string s = c.string();
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

std::string percentEncodedComponent(const std::string& component) {
    // Keeps letters, digits and the listed unreserved and sub-delimiter characters. Every other
    // byte, '/' and '%' included, becomes %XX in upper-case hex, so "a b#.mp4" becomes
    // "a%20b%23.mp4".
    static const std::string_view kAllowed = "-._~!$&'()*+,;=:@";
    std::string out;
    for (unsigned char c : component) {
        if (std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos) out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The components of `path` below `root`, or empty when `path` is not at or below it.
std::optional<std::vector<std::string>> componentsBelow(const std::vector<std::string>& path,
                                                         const std::vector<std::string>& root) {
    // An empty root matches nothing. With root {"/","m"} and path {"/","m","a","b"} the result is
    // {"a","b"}; a path equal to the root gives an empty vector, which still counts as a match.
    if (root.empty() || path.size() < root.size()) return std::nullopt;
    for (size_t i = 0; i < root.size(); ++i)
        if (path[i] != root[i]) return std::nullopt;
    return std::vector<std::string>(path.begin() + static_cast<std::ptrdiff_t>(root.size()), path.end());
}

// Each component is encoded on its own before the parts are joined with '/', so no '/' inside a
// component can create an extra path step.
std::string joined(const std::vector<std::string>& components) {
    std::string out;
    for (size_t i = 0; i < components.size(); ++i) {
        if (i) out += '/';
        out += percentEncodedComponent(components[i]);
    }
    return out;
}

}  // namespace

// The constructor is private, so every server is owned by a shared_ptr, which the weak_from_this()
// calls in start and in the accept handlers need.
std::shared_ptr<OVLHTTPServer> OVLHTTPServer::create(OVLHTTPServerConfig config) {
    if (!config.center) throw std::invalid_argument("OVLHTTPServer: no notification centre");
    return std::shared_ptr<OVLHTTPServer>(new OVLHTTPServer(std::move(config)));
}

OVLHTTPServer::OVLHTTPServer(OVLHTTPServerConfig config)
    : strand_(boost::asio::make_strand(*config.ioContext)) {
    // A configuration without a live-stream token gets a fresh random token for this server.
    if (config.liveStreamToken.empty()) config.liveStreamToken = randomToken();
    // The server lives as long as the SDK and keeps its list across restarts.
    if (!config.servedFiles) config.servedFiles = std::make_shared<OVLServedFiles>();
    if (!config.receiverRules) config.receiverRules = std::make_shared<OVLReceiverHeaderRules>();
    port_ = config.firstPort;
    config_ = std::make_shared<const OVLHTTPServerConfig>(std::move(config));
    // The default factory builds OVLHTTPConnection. setConnectionClass can replace it, and
    // onAccept reads the current factory under mutex_ for each new socket.
    connectionClass_ = [](tcp::socket socket, std::shared_ptr<const OVLHTTPServerConfig> cfg,
                          std::weak_ptr<OVLHTTPServer> server) -> std::shared_ptr<OVLHTTPConnectionBase> {
        return std::make_shared<OVLHTTPConnection>(std::move(socket), std::move(cfg), std::move(server));
    };
}

// No waiting here: the network thread may already be gone when the last owner lets go.
OVLHTTPServer::~OVLHTTPServer() { closeListenerAndConnections(false); }

bool OVLHTTPServer::start(std::string* error) {
    OVLLogMessage(this, "Webserver startstop: Start");
    // A start while already listening returns true without binding again or adding a second
    // observer.
    if (isRunning()) return true;
    {
        std::lock_guard lock(mutex_);
        port_ = config_->firstPort;
    }
    std::weak_ptr<OVLHTTPServer> weak = weak_from_this();
    // The observer holds only a weak pointer, so a notification that arrives after the server is
    // gone does nothing. stop() ends the subscription by resetting wifiObserver_.
    wifiObserver_ = config_->center->addObserver(
        kWiFiIPAddressChangedNotification, nullptr, [weak](const platform::Notification& n) {
            if (auto self = weak.lock()) self->didReceiveNotification(n);
        });
    auto wifiAddress = [this]() -> std::optional<std::string> {
        return config_->wifiIPAddress ? config_->wifiIPAddress() : std::nullopt;
    };
    // The URL is first built with firstPort as the port, then built again once the bound port is
    // known.
    _updateServerURLWithIPAddress(wifiAddress());

    std::string root = config_->sdkDocumentRoot ? config_->sdkDocumentRoot() : std::string();
    // Without a configured root callback, or when it returns an empty string, the root falls back
    // to Documents in the home directory.
    if (root.empty()) root = (platform::Paths::homeDir() / "Documents").string();
    setDocumentRoot(root);

    maxConnections_ = config_->maxConnections;
    // Zero stands for no configured cap and is replaced by OVLConnectionLimits' default total.
    if (maxConnections_ == 0) maxConnections_ = OVLConnectionLimits::defaultTotal();

    boost::system::error_code lastError;
    auto address = boost::asio::ip::make_address(config_->listenAddress, lastError);
    if (lastError) {
        if (error) *error = lastError.message();
        return false;
    }
    // Tries each port in turn. open, reuse_address, bind and listen must all succeed, and any
    // failure records its error and moves on; with ports 8080 to 8082 and 8080 busy, 8081 is tried
    // next. A firstPort above lastPort tries nothing.
    for (uint32_t port = config_->firstPort; port <= config_->lastPort; ++port) {
        auto acceptor = std::make_shared<tcp::acceptor>(strand_);
        boost::system::error_code ec;
        tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(boost::asio::socket_base::max_listen_connections, ec);
        if (ec) {
            lastError = ec;
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            acceptor_ = acceptor;
            // local_endpoint reports the port actually bound, which is the one the URL must carry.
            port_ = acceptor->local_endpoint(ec).port();
        }
        _updateServerURLWithIPAddress(wifiAddress());
        // The accept loop starts on strand_, the only place where acceptPending_ and the back-off
        // fields change.
        boost::asio::post(strand_, [weak, acceptor] {
            if (auto self = weak.lock()) self->doAccept(acceptor);
        });
        return true;
    }
    // When no port was tried, there is no recorded error, so the generic message is reported.
    if (error) *error = lastError ? lastError.message() : "no port to listen on";
    return false;
}

void OVLHTTPServer::doAccept(const std::shared_ptr<tcp::acceptor>& acceptor) {
    // At most one accept is outstanding at a time; a call while one is pending, or on a closed
    // listener, returns at once.
    if (acceptPending_ || !acceptor->is_open()) return;
    acceptPending_ = true;
    std::weak_ptr<OVLHTTPServer> weak = weak_from_this();
    // Each accepted socket gets a new strand of its own on the io_context, rather than sharing the
    // listener's strand.
    acceptor->async_accept(boost::asio::make_strand(*config_->ioContext),
                           [weak, acceptor](const boost::system::error_code& ec, tcp::socket socket) {
                               auto self = weak.lock();
                               if (!self) return;
                               self->acceptPending_ = false;
                               if (!acceptor->is_open()) {
                                   // A stop's aborted accept can land after the next start
                                   // asked for one on its new listener, which then waited
                                   // for this: that listener accepts now.
                                   std::shared_ptr<tcp::acceptor> current;
                                   {
                                       std::lock_guard lock(self->mutex_);
                                       current = self->acceptor_;
                                   }
                                   if (current && current != acceptor) self->doAccept(current);
                                   return;
                               }
                               self->onAccept(acceptor, ec, std::move(socket));
                           });
}

void OVLHTTPServer::onAccept(const std::shared_ptr<tcp::acceptor>& acceptor, const boost::system::error_code& ec,
                             tcp::socket socket) {
    if (ec) {
        // Aborted means the listener was closed, so the loop ends without a retry.
        if (ec == boost::asio::error::operation_aborted) return;
        // Out of descriptors and the like: accepting pauses until a connection ends or the
        // back-off passes, rather than spinning, and the log hears of it now and then.
        const auto now = config_->timerLoop ? config_->timerLoop->clock().now() : platform::Clock::system().now();
        // At most one log line per ten seconds, however often accept fails.
        if (!lastAcceptErrorLog_ || now - *lastAcceptErrorLog_ >= std::chrono::seconds(10)) {
            OVLLogMessage(this, fmt::format("ERROR: accept failed: {}", ec.message()));
            lastAcceptErrorLog_ = now;
        }
        // The delay doubles from 100 ms up to a cap of 2 s: 100, 200, 400, 800, 1600, 2000, 2000
        // and so on.
        acceptBackoff_ = acceptBackoff_.count() == 0
                             ? std::chrono::milliseconds(100)
                             : std::min<std::chrono::milliseconds>(acceptBackoff_ * 2, std::chrono::seconds(2));
        // An idle connection gives back its descriptor, so that a receiver's request can
        // still come in.
        evictOne(nullptr);
        acceptAgainAfter(acceptor, acceptBackoff_);
        return;
    }
    // Any successful accept clears the back-off; connectionDidDie reads zero as "not paused".
    acceptBackoff_ = std::chrono::milliseconds(0);

    boost::system::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    // When the peer address cannot be read, the host is empty and is compared against the
    // peerHost() of the other connections like any other host.
    const std::string host = peerError ? std::string() : peer.address().to_string();
    size_t total = 0;
    size_t fromPeer = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& c : connections_) {
            // Connections already marked for eviction are not counted, so room freed by evictOne
            // is visible at once.
            if (c->isEvicted()) continue;
            ++total;
            if (c->peerHost() == host) ++fromPeer;
        }
    }
    // The callbacks let admit evict a connection, from one host when it passes a host, and log a
    // refusal. When admit answers false this socket is not served, and the loop simply asks for
    // the next one.
    if (!OVLConnectionLimits::admit(
            socket, total, fromPeer, maxConnections_, config_->maxConnectionsPerPeer, host, refusing_,
            [this](const std::string* peerHost) { return evictOne(peerHost); },
            [this, &host] {
                OVLLogMessage(this, fmt::format("HTTP Server: connection limit reached, refusing connections from {}", host));
            })) {
        doAccept(acceptor);
        return;
    }

    ConnectionClass make;
    {
        std::lock_guard lock(mutex_);
        // The factory is copied under the lock and called outside it, so building a connection
        // never holds mutex_.
        make = connectionClass_;
    }
    auto connection = make(std::move(socket), config_, weak_from_this());
    bool armSweep = false;
    {
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        // The sweep timer is armed only when none exists; it is created outside the lock and
        // stored under it.
        armSweep = !sweep_;
    }
    // One timer for every connection's deadline, instead of one armed and cancelled per
    // line and per write.
    if (armSweep && config_->timerLoop) {
        // The timer holds a weak pointer, so a tick after the server is gone does nothing.
        auto sweep = config_->timerLoop->scheduleRepeating(std::chrono::seconds(1), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->sweepDeadlines();
        });
        std::lock_guard lock(mutex_);
        sweep_ = std::move(sweep);
    }
    // Connections already waiting are taken in before this one is served: a request
    // answered at once must not leave the list empty while its peer's next one waits.
    doAccept(acceptor);
    connection->start();
}

void OVLHTTPServer::acceptAgainAfter(const std::shared_ptr<tcp::acceptor>& acceptor, std::chrono::milliseconds delay) {
    // Waits on the timer loop when one is configured, else retries at once. The retry posts back
    // to strand_, where the accept fields live, and the weak pointers let it lapse once the server
    // or the listener is gone.
    std::weak_ptr<OVLHTTPServer> weak = weak_from_this();
    std::weak_ptr<tcp::acceptor> weakAcceptor = acceptor;
    auto again = [weak, weakAcceptor] {
        auto self = weak.lock();
        auto acceptor = weakAcceptor.lock();
        if (!self || !acceptor) return;
        boost::asio::post(self->strand_, [self, acceptor] { self->doAccept(acceptor); });
    };
    // Only one retry is pending at a time: a new failure replaces the earlier timer.
    acceptRetry_.cancel();
    if (config_->timerLoop) acceptRetry_ = config_->timerLoop->scheduleAfter(delay, again);
    else again();
}

bool OVLHTTPServer::evictOne(const std::string* peerHost) {
    // A connection that holds an unanswered request is never let go. Oldest first: one
    // that has sent nothing yet or has waited long enough for its next request, else the
    // one whose peer has taken no data the longest.
    static constexpr auto kStalledLongEnough = std::chrono::seconds(5);
    const auto now = config_->timerLoop ? config_->timerLoop->clock().now() : platform::Clock::system().now();
    std::vector<std::shared_ptr<OVLHTTPConnectionBase>> connections;
    {
        std::lock_guard lock(mutex_);
        connections = connections_;
    }
    std::shared_ptr<OVLHTTPConnectionBase> idle;
    std::shared_ptr<OVLHTTPConnectionBase> stalled;
    {
        std::optional<platform::Clock::time_point> oldestStall;
        for (const auto& c : connections) {
            // With peerHost given, only that host's connections are candidates.
            if (c->isEvicted() || (peerHost && c->peerHost() != *peerHost)) continue;
            // The first connection in list order, which is accept order, that may be idle is taken
            // and the search ends.
            if (c->mayBeIdle(now)) {
                idle = c;
                break;
            }
            auto since = c->writeWaitingSince();
            // Among connections that are not idle, the one whose wait for its peer began earliest
            // is remembered.
            if (since && (!oldestStall || *since < *oldestStall)) {
                oldestStall = since;
                stalled = c;
            }
        }
        // A stalled connection is taken only after 5 s of waiting; one stalled for 3 s is kept,
        // and if no idle one was found the call returns false.
        if (!idle && stalled && now - *oldestStall < kStalledLongEnough) stalled.reset();
        // markEvicted answering false means the connection was already claimed. An idle candidate
        // lost that way is dropped, and the stalled one, if any, is tried instead.
        if (idle && !idle->markEvicted()) idle.reset();
        if (!idle && stalled && !stalled->markEvicted()) stalled.reset();
    }
    // The idle one goes only if its peer has still sent nothing when its strand looks; if
    // a request came meanwhile it is answered, and the newcomer is one over the cap until
    // a connection ends.
    if (idle) idle->stopIfIdle();
    else if (stalled) stalled->stop();
    return idle || stalled;
}

void OVLHTTPServer::sweepDeadlines() {
    std::vector<std::shared_ptr<OVLHTTPConnectionBase>> connections;
    {
        std::lock_guard lock(mutex_);
        connections = connections_;
    }
    if (connections.empty() || !config_->timerLoop) return;
    const auto now = config_->timerLoop->clock().now();
    for (const auto& c : connections) c->checkDeadline(now);
}

bool OVLHTTPServer::stop() {
    OVLLogMessage(this, "Webserver startstop: stop");
    // Dropping the subscription ends URL updates on address changes.
    wifiObserver_.reset();
    {
        // Nothing is served there any more; the next start builds it again.
        std::lock_guard lock(mutex_);
        serverURL_.clear();
    }
    OVLLogMessage(this, "HTTP Server stopped!!");
    // Waits until the strand has closed the listener and stopped each connection.
    closeListenerAndConnections(true);
    return true;
}

void OVLHTTPServer::closeListenerAndConnections(bool wait) {
    std::shared_ptr<tcp::acceptor> acceptor;
    std::vector<std::shared_ptr<OVLHTTPConnectionBase>> connections;
    platform::TimerHandle sweep;
    {
        std::lock_guard lock(mutex_);
        // Everything is taken out under the lock, so isRunning turns false and the connection
        // count drops to zero at once, and a second call finds nothing to do.
        acceptor = std::move(acceptor_);
        connections.swap(connections_);
        sweep = std::move(sweep_);
    }
    sweep.cancel();
    if (!acceptor && connections.empty()) return;
    auto work = [acceptor, connections] {
        boost::system::error_code ec;
        if (acceptor) acceptor->close(ec);
        for (const auto& c : connections) c->stop();
    };
    auto& io = *config_->ioContext;
    // A stopped io_context would never run a posted task, and waiting on the io thread would block
    // the very thread that must run it, so in both cases the work runs here.
    if (io.stopped() || io.get_executor().running_in_this_thread()) {
        work();
    } else if (!wait) {
        if (acceptor)
            boost::asio::post(strand_, [acceptor] {
                boost::system::error_code ec;
                acceptor->close(ec);
            });
        for (const auto& c : connections) c->stop();
    } else {
        std::promise<void> done;
        auto finished = done.get_future();
        // The task captures work and done by reference, which holds because this frame does not
        // return until set_value has run.
        boost::asio::post(strand_, [&work, &done] {
            work();
            done.set_value();
        });
        finished.wait();
    }
}

void OVLHTTPServer::connectionDidDie(const std::shared_ptr<OVLHTTPConnectionBase>& connection) {
    bool nowEmpty = false;
    platform::TimerHandle sweep;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(connections_.begin(), connections_.end(), connection);
        // A connection already taken out of the list, for example by closeListenerAndConnections,
        // makes this return early.
        if (it == connections_.end()) return;
        // dying_ counts calls that are between the two locked sections. When this connection is
        // the last one not already on its way out, this call takes the sweep timer in order to
        // cancel it.
        if (connections_.size() - dying_ == 1) sweep = std::move(sweep_);
        ++dying_;
    }
    // The sweep ends before the last connection is gone from the list.
    sweep.cancel();
    {
        std::lock_guard lock(mutex_);
        --dying_;
        auto it = std::find(connections_.begin(), connections_.end(), connection);
        // The connection is looked up again because the list may have been swapped out while the
        // lock was released.
        if (it == connections_.end()) return;
        connections_.erase(it);
        nowEmpty = connections_.empty();
    }
    // A descriptor came free: accepting resumes at once if it had paused.
    boost::asio::post(strand_, [weak = weak_from_this()] {
        auto self = weak.lock();
        // A zero back-off means accepting never paused, so there is nothing to resume.
        if (!self || self->acceptBackoff_.count() == 0) return;
        std::shared_ptr<tcp::acceptor> acceptor;
        {
            std::lock_guard lock(self->mutex_);
            acceptor = self->acceptor_;
        }
        if (acceptor) self->doAccept(acceptor);
    });
    // When the last connection is gone, playback is reported as stopped, unless Chromecast support
    // answers true.
    if (nowEmpty && !(config_->chromecastSupport && config_->chromecastSupport())) {
        OVLLogMessage(this, "we now he zero connections");
        config_->center->post(kDidStopPlayingContentNotification);
    }
}

void OVLHTTPServer::didReceiveNotification(const platform::Notification& notification) {
    if (notification.name == kWiFiIPAddressChangedNotification)
        _updateServerURLWithIPAddress(config_->wifiIPAddress ? config_->wifiIPAddress() : std::nullopt);
}

void OVLHTTPServer::_updateServerURLWithIPAddress(const std::optional<std::string>& address) {
    if (!address || address->empty()) return;
    std::lock_guard lock(mutex_);
    std::string url = fmt::format("http://{}:{}", *address, port_);
    if (url != serverURL_) serverURL_ = std::move(url);
}

std::optional<std::string> OVLHTTPServer::URLForLocalPath(const std::string& path) {
    // Only absolute paths map, and only once a URL is known. With root /home/u/Documents, the file
    // /home/u/Documents/a b.mp4 gives base + "/a%20b.mp4" and is registered; a file under
    // bundlePath gets the "_bundle" prefix and is not registered. Paths are compared by whole
    // components, so "/root2/x" is not below "/root".
    fs::path p(path);
    if (!p.is_absolute()) return std::nullopt;
    std::string base = serverURL();
    if (base.empty()) return std::nullopt;
    auto pathParts = pathComponents(p);
    if (auto below = componentsBelow(pathParts, pathComponents(documentRoot()))) {
        config_->servedFiles->registerFile(p);
        return base + "/" + joined(*below);
    }
    if (!config_->bundlePath.empty()) {
        if (auto below = componentsBelow(pathParts, pathComponents(config_->bundlePath))) {
            below->insert(below->begin(), "_bundle");
            return base + "/" + joined(*below);
        }
    }
    return std::nullopt;
}

std::string OVLHTTPServer::serverURL() const {
    std::lock_guard lock(mutex_);
    return serverURL_;
}

std::string OVLHTTPServer::documentRoot() const {
    std::lock_guard lock(mutex_);
    return documentRoot_;
}

void OVLHTTPServer::setDocumentRoot(std::string root) {
    // previous is declared before the lock guard, so when the root changes, the old directory and
    // its descriptor are released only after the lock is.
    std::shared_ptr<const RootDirectory> previous;
    std::lock_guard lock(mutex_);
    if (root != documentRoot_) previous = std::move(rootDirectory_);
    documentRoot_ = std::move(root);
}

OVLHTTPServer::RootDirectory::~RootDirectory() {
    if (fd >= 0) ::close(fd);
}

std::shared_ptr<const OVLHTTPServer::RootDirectory> OVLHTTPServer::documentRootDirectory() {
    // Reuses the cached directory while its path still matches documentRoot_. Otherwise it opens
    // the root outside the lock, computes the normal and canonical forms, and caches the result
    // only if the root has not changed in the meantime.
    std::string root;
    {
        std::lock_guard lock(mutex_);
        if (rootDirectory_ && rootDirectory_->path == documentRoot_) return rootDirectory_;
        root = documentRoot_;
    }
    // An empty or relative root gives null.
    if (root.empty() || root.front() != '/') return nullptr;
    auto directory = std::make_shared<RootDirectory>();
    directory->path = root;
    directory->normalPath = fs::path(root).lexically_normal().string();
    while (directory->normalPath.size() > 1 && directory->normalPath.back() == '/') directory->normalPath.pop_back();
    directory->fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory->fd < 0) return nullptr;
    std::error_code ec;
    directory->canonicalPath = fs::canonical(root, ec).string();
    if (ec || directory->canonicalPath.empty()) return nullptr;
    // A canonical root of "/" is stored as an empty string.
    if (directory->canonicalPath == "/") directory->canonicalPath.clear();
    std::lock_guard lock(mutex_);
    if (documentRoot_ != root) return nullptr;
    rootDirectory_ = directory;
    return directory;
}

uint16_t OVLHTTPServer::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

bool OVLHTTPServer::isRunning() const {
    std::lock_guard lock(mutex_);
    return acceptor_ != nullptr;
}

size_t OVLHTTPServer::numberOfHTTPConnections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

size_t OVLHTTPServer::numberOfConnectionsWaitingForTheirPeer() const {
    // Copies the list under the lock and asks each connection outside it.
    std::vector<std::shared_ptr<OVLHTTPConnectionBase>> connections;
    {
        std::lock_guard lock(mutex_);
        connections = connections_;
    }
    return size_t(std::count_if(connections.begin(), connections.end(),
                                [](const auto& c) { return c->writeWaitingSince().has_value(); }));
}

std::optional<platform::Clock::time_point> OVLHTTPServer::earliestWaitForAPeer() const {
    std::vector<std::shared_ptr<OVLHTTPConnectionBase>> connections;
    {
        std::lock_guard lock(mutex_);
        connections = connections_;
    }
    std::optional<platform::Clock::time_point> earliest;
    for (const auto& c : connections) {
        const auto since = c->writeWaitingSince();
        if (since && (!earliest || *since < *earliest)) earliest = since;
    }
    return earliest;
}

void OVLHTTPServer::setConnectionClass(ConnectionClass connectionClass) {
    // Affects only sockets accepted afterwards; existing connections keep the class they were
    // built with.
    std::lock_guard lock(mutex_);
    connectionClass_ = std::move(connectionClass);
}

}  // namespace orv
