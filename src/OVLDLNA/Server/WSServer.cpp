#include "OVLDLNA/Server/WSServer.h"

#include <deque>
#include <map>
#include <set>
#include <stdexcept>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppDevice.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppMessages.h"
#include "OVLDLNA/Families/ReceiverFamily.h"
#include "OVLDLNA/Server/OVLConnectionLimits.h"
#include "OVLDLNA/Server/WSFrameWatch.h"
#include "OVLModel/OVLRendererDevice.h"

namespace orv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {
// What a queued text costs besides its bytes: the string and its place in the queue.
constexpr size_t kQueuedTextOverhead = 64;
// What the websocket takes with an upgrade request handed to it, the request and what came
// after it together (its read buffer; Beast 1.81).
constexpr size_t kMaxUpgradeBytes = 1536;

// The TCP stream under a connection's websocket. It shows each piece read to its watcher
// before the websocket parses it: the websocket hands nothing up for a frame without data or
// a head still arriving, so above it such frames go unseen, however long or many.
class WatchedStream {
public:
    using executor_type = beast::tcp_stream::executor_type;
    using next_layer_type = beast::tcp_stream;
    using Watcher = std::function<void(const uint8_t*, size_t)>;

    explicit WatchedStream(tcp::socket socket) : next_(std::move(socket)) {}
    void watch(Watcher watcher) { watcher_ = std::move(watcher); }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return net::async_initiate<Handler, void(beast::error_code, size_t)>(
            [this](auto done, const Buffers& into) {
                auto executor = net::get_associated_executor(done, next_.get_executor());
                next_.async_read_some(
                    into, net::bind_executor(executor, [this, into, done = std::move(done)](beast::error_code ec,
                                                                                             size_t n) mutable {
                        show(into, n);
                        std::move(done)(ec, n);
                    }));
            },
            handler, buffers);
    }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    template <class Buffers>
    void show(const Buffers& buffers, size_t n) {
        if (!watcher_) return;
        for (auto it = net::buffer_sequence_begin(buffers); n > 0 && it != net::buffer_sequence_end(buffers); ++it) {
            const net::const_buffer piece = *it;
            const size_t size = std::min(n, piece.size());
            watcher_(static_cast<const uint8_t*>(piece.data()), size);
            n -= size;
        }
    }

    beast::tcp_stream next_;
    Watcher watcher_;
};

template <class Handler>
void async_teardown(beast::role_type role, WatchedStream& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
}  // namespace

// One receiver app's websocket; everything runs on its own strand.
class WSServer::Connection : public std::enable_shared_from_this<WSServer::Connection> {
public:
    Connection(tcp::socket socket, std::weak_ptr<WSServer> server, std::string peer)
        : ws_(std::move(socket)), server_(std::move(server)), peer_(std::move(peer)) {
        // The stream lives in the connection and calls only while it does.
        ws_.next_layer().watch([this](const uint8_t* bytes, size_t size) { seen(bytes, size); });
    }

    const std::string& peer() const { return peer_; }
    bool isOpen() const { return open_.load(); }
    // A text of it has reached a device: it is the TV's app, not just anyone.
    bool identified() const { return identified_.load(); }
    bool evicted() const { return evicted_.load(); }
    void markEvicted() { evicted_ = true; }

    void run() {
        net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->accept(); });
    }

    void write(std::string text) {
        net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            self->enqueue(std::move(text));
        });
    }

    void close() {
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->ws_).close();
        });
    }

    // The main loop is done with the last text read; from any thread.
    void textHandled(bool delivered) {
        if (delivered) identified_ = true;
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            if (!self->finished_) self->read();
        });
    }

private:
    // The upgrade request is read here, so that the frames are watched from exactly where the
    // websocket starts reading them: its own read would take a body (chunked, say) that we
    // would otherwise have to parse alike. A request that announces one is refused.
    void accept() {
        const auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        ws_.set_option(timeouts);
        // The size limit is ours (read below): Beast's own would close the connection with a
        // close handshake that a silent peer can hold open until the idle time-out.
        ws_.read_message_max(0);
        beast::get_lowest_layer(ws_).expires_after(timeouts.handshake_timeout);
        upgrade_.emplace();
        http::async_read_header(ws_.next_layer(), upgradeBuffer_, *upgrade_,
                                [self = shared_from_this()](beast::error_code ec, size_t) {
                                    if (self->finished_) return;
                                    if (ec) return self->finish(ec);
                                    self->upgradeRead();
                                });
    }

    void upgradeRead() {
        if (!upgrade_->is_done()) return refuseUpgrade();
        beast::get_lowest_layer(ws_).expires_never();
        // The websocket parses the request again from the same bytes, and reads what came
        // after its head as frames: so does the watcher.
        upgradeBytes_.swap(handshakeBytes_);
        handshakeRead_ = true;
        const size_t early = upgradeBuffer_.size();
        seen(reinterpret_cast<const uint8_t*>(upgradeBytes_.data()) + upgradeBytes_.size() - early, early);
        upgrade_.reset();
        ws_.async_accept(net::buffer(upgradeBytes_), [self = shared_from_this()](beast::error_code ec) {
            if (self->finished_) return;
            if (ec) return self->finish(ec);
            self->open_ = true;
            self->upgradeBytes_ = std::string();
            if (auto server = self->server_.lock()) server->connectionDidOpen(self);
            self->read();
        });
    }

    void refuseUpgrade() {
        OVLLogMessage(server_.lock().get(),
                      fmt::format("WSServer: Refusing an upgrade request with a body from {}", peer_));
        auto response = std::make_shared<http::response<http::string_body>>(http::status::bad_request,
                                                                            upgrade_->get().version());
        response->set(http::field::connection, "close");
        response->prepare_payload();
        http::async_write(ws_.next_layer(), *response,
                          [self = shared_from_this(), response](beast::error_code, size_t) {
                              self->finish(http::error::unexpected_body);
                          });
    }

    void read() {
        // A piece at a time, so that a message begun and left unfinished is seen, and never
        // more than one byte past the limit.
        const size_t room = kMaxTextMessage + 1 - buffer_.size();
        ws_.async_read_some(buffer_, room, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (self->finished_) return;
            if (ec) return self->finish(ec);
            if (self->buffer_.size() > kMaxTextMessage) {
                OVLLogMessage(self->server_.lock().get(),
                              fmt::format("WSServer: Closing the connection from {}: a message past {} bytes",
                                          self->peer_, kMaxTextMessage));
                return self->closeWith(websocket::close_code::too_big, websocket::error::message_too_big);
            }
            if (!self->ws_.is_message_done()) return self->read();
            const bool text = self->ws_.got_text();
            std::string message = text ? beast::buffers_to_string(self->buffer_.data()) : std::string();
            self->buffer_.consume(self->buffer_.size());
            if (text) {
                if (message == ReceiverAppMessages::kPing) {
                    self->enqueue(std::string(ReceiverAppMessages::kPong));
                } else if (auto server = self->server_.lock()) {
                    // The next text is read once the main loop has handled this one: a flood
                    // waits in the peer's socket, not in our memory or the main loop's queue.
                    server->connectionDidReceiveText(self, std::move(message));
                    return;
                }
            }
            self->read();
        });
    }

    // Every byte the peer sends, in order: the upgrade request, kept until it is read, then
    // the frames. From the first byte of a frame until that frame is whole, and from the first
    // frame of a message until its last, the connection has kMaxMessageTime; every frame
    // counts against kMaxFramesPerSecond.
    void seen(const uint8_t* bytes, size_t size) {
        if (finished_ || size == 0) return;
        if (!handshakeRead_) {
            handshakeBytes_.append(reinterpret_cast<const char*>(bytes), size);
            return;
        }
        auto server = server_.lock();
        if (!server) return;
        auto& loop = *server->config_.mainLoop;
        const auto now = loop.clock().now();
        const bool flood = frames_.read(bytes, size, now);
        const auto since = frames_.unfinishedSince();
        messageSince_ = since ? since->time_since_epoch().count() : 0;
        // One timer at most per connection, left running when the frame or message finishes,
        // so that a stream of them posts next to nothing.
        if (since && !deadlineArmed_.exchange(true)) armDeadline(loop, kMaxMessageTime - (now - *since));
        if (!flood) return;
        // Each frame is parsed and, without data, dropped below us: a stream of them would keep
        // the network thread busy for as long as the peer likes.
        OVLLogMessage(server.get(), fmt::format("WSServer: Closing the connection from {}: a flood of frames", peer_));
        // Not from inside the websocket's read, whose bytes these are.
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            self->closeWith(websocket::close_code::policy_error,
                            boost::system::errc::make_error_code(boost::system::errc::protocol_error));
        });
    }

    // From any thread; the timer runs on the main loop, whose clock it reads.
    void armDeadline(platform::RunLoop& loop, platform::Clock::duration after) {
        auto timer = loop.scheduleAfter(after, [weak = weak_from_this(), &loop] {
            if (auto self = weak.lock()) self->deadlineReached(loop);
        });
        std::lock_guard lock(deadlineMutex_);
        messageDeadline_ = std::move(timer);
    }

    // On the main loop, where the clock stands still while it runs: a message still unfinished
    // but younger than the limit gets a timer for exactly the time it has left.
    void deadlineReached(platform::RunLoop& loop) {
        deadlineArmed_ = false;  // before the look, so that a message begun meanwhile arms its own
        const auto since = messageSince_.load();
        if (since == 0) return;
        const auto due = platform::Clock::time_point(platform::Clock::duration(since)) + kMaxMessageTime;
        const auto now = loop.clock().now();
        if (now < due) {
            if (!deadlineArmed_.exchange(true)) armDeadline(loop, due - now);
            return;
        }
        net::post(ws_.get_executor(), [self = shared_from_this(), since] {
            if (self->finished_ || self->closing_ || self->messageSince_.load() != since) return;
            OVLLogMessage(self->server_.lock().get(),
                          fmt::format("WSServer: Closing the connection from {}: a message or frame was left unfinished",
                                      self->peer_));
            self->closeWith(websocket::close_code::policy_error, beast::error::timeout);
        });
    }

    // Tells the peer why with a close frame, and drops the connection if it does not answer in
    // time; the connection ends as failed with `why`, as when the library fails it.
    void closeWith(websocket::close_code code, beast::error_code why) {
        if (finished_ || closing_) return;
        // Before the upgrade is done there is no websocket to close.
        if (!open_) return finish(why);
        closing_ = true;
        closeReason_ = why;
        if (auto server = server_.lock()) {
            closeGrace_ = server->config_.mainLoop->scheduleAfter(kCloseGrace, [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    net::post(self->ws_.get_executor(), [self] { self->finish(net::error::operation_aborted); });
            });
        }
        ws_.async_close(code, [self = shared_from_this()](beast::error_code ec) {
            self->finish(ec ? ec : beast::error_code(websocket::error::closed));
        });
    }

    void enqueue(std::string text) {
        if (finished_ || closing_) return;
        unsent_ += text.size() + kQueuedTextOverhead;
        if (unsent_ > kMaxUnsentBytes) {
            OVLLogMessage(server_.lock().get(),
                          fmt::format("WSServer: Closing the connection from {}: it takes nothing we send", peer_));
            return finish(net::error::operation_aborted);
        }
        outbox_.push_back(std::move(text));
        if (!writing_) writeNext();
    }

    void writeNext() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
            self->writing_ = false;
            if (self->finished_) return;
            if (ec) return self->finish(ec);
            self->unsent_ -= self->outbox_.front().size() + kQueuedTextOverhead;
            self->outbox_.pop_front();
            if (!self->outbox_.empty()) self->writeNext();
        });
    }

    void finish(beast::error_code ec) {
        if (finished_) return;
        finished_ = true;
        if (closeReason_) ec = closeReason_;
        {
            std::lock_guard lock(deadlineMutex_);
            messageDeadline_.cancel();
        }
        closeGrace_.cancel();
        // A write on its way still reads the front text.
        while (outbox_.size() > (writing_ ? 1u : 0u)) outbox_.pop_back();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        const bool failed = ec != websocket::error::closed && ec != net::error::eof &&
                            ec != net::error::operation_aborted;
        const bool clean = ec == websocket::error::closed;
        const std::string how = clean ? fmt::format("{}, reason: {}, wasClean: YES", ws_.reason().code,
                                                    std::string(ws_.reason().reason.c_str()).substr(0, 123))
                                      : fmt::format("1006, reason: {}, wasClean: NO", ec.message());
        if (auto server = server_.lock()) server->connectionDidEnd(shared_from_this(), failed ? ec.message() : how, failed);
    }

    websocket::stream<WatchedStream> ws_;
    std::weak_ptr<WSServer> server_;
    const std::string peer_;
    std::atomic<bool> open_{false};
    std::atomic<bool> identified_{false};
    std::atomic<bool> evicted_{false};
    beast::flat_buffer buffer_;
    // The text being written stays at the front until its write completes.
    std::deque<std::string> outbox_;
    size_t unsent_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    beast::error_code closeReason_;
    bool finished_ = false;
    // What seen() knows of the bytes so far; on the strand.
    std::optional<http::request_parser<http::empty_body>> upgrade_;
    beast::flat_buffer upgradeBuffer_{kMaxUpgradeBytes};
    std::string handshakeBytes_;
    std::string upgradeBytes_;
    bool handshakeRead_ = false;
    WSFrameWatch frames_{kMaxFramesPerSecond};
    // When the frame or message being read began, while it is unfinished (on the main loop's
    // clock). Its time since the clock's epoch; 0 while none is unfinished. The strand writes
    // it, the deadline on the main loop reads it.
    std::atomic<platform::Clock::duration::rep> messageSince_{0};
    std::atomic<bool> deadlineArmed_{false};
    std::mutex deadlineMutex_;
    platform::TimerHandle messageDeadline_;  // guarded by deadlineMutex_
    platform::TimerHandle closeGrace_;
};

std::shared_ptr<WSServer> WSServer::create(Config config) {
    if (!config.center) throw std::invalid_argument("WSServer: no notification centre");
    if (!config.mainLoop) throw std::invalid_argument("WSServer needs Config::mainLoop");
    std::shared_ptr<WSServer> server(new WSServer(std::move(config)));
    auto& center = *server->config_.center;
    std::weak_ptr<WSServer> weak = server;
    server->wifiObserver_ = center.addObserver(OVLNetworkingWiFiIPAddressChangedNotification, nullptr,
                                               [weak](const platform::Notification& n) {
                                                   if (auto self = weak.lock()) self->didReceiveNotification(n);
                                               });
    server->_updateServerURLWithIPAddress(server->config_.wifiIPAddress ? server->config_.wifiIPAddress()
                                                                        : std::nullopt);
    return server;
}

WSServer::WSServer(Config config) : config_(std::move(config)), port_(config_.minPort) {}

WSServer::~WSServer() {
    wifiObserver_.reset();
    std::vector<std::shared_ptr<Connection>> closing;
    std::shared_ptr<tcp::acceptor> acceptor;
    {
        std::lock_guard lock(mutex_);
        stopLocked(closing, acceptor);
    }
    if (acceptor) net::post(*config_.ioContext, [acceptor] {
            beast::error_code ignored;
            acceptor->close(ignored);
        });
    for (auto& connection : closing) connection->close();
}

void WSServer::onMainLoop(std::function<void()> task) {
    config_.mainLoop->post(std::move(task));
}

std::string WSServer::serverURL() const {
    std::lock_guard lock(mutex_);
    return fmt::format("ws://{}:{}", ipadress_, port_);
}

bool WSServer::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool WSServer::connectionEstablished() const {
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_)
        if (c->isOpen()) return true;
    return false;
}

bool WSServer::isConnectedTo(const std::string& host) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_)
        if (c->isOpen() && c->peer() == host) return true;
    return false;
}

uint16_t WSServer::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

std::string WSServer::ipadress() const {
    std::lock_guard lock(mutex_);
    return ipadress_;
}

bool WSServer::send(const std::string& host, const std::string& text) {
    std::shared_ptr<Connection> target;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
            if ((*it)->isOpen() && (*it)->peer() == host) {
                target = *it;
                break;
            }
        }
    }
    if (!target) return false;
    target->write(text);
    return true;
}

void WSServer::didReceiveNotification(const platform::Notification& notification) {
    if (notification.name != OVLNetworkingWiFiIPAddressChangedNotification) return;
    _updateServerURLWithIPAddress(config_.wifiIPAddress ? config_.wifiIPAddress() : std::nullopt);
}

void WSServer::_updateServerURLWithIPAddress(const std::optional<std::string>& address) {
    if (!address || address->empty()) return;
    bool restart = false;
    {
        std::lock_guard lock(mutex_);
        if (*address == ipadress_) return;
        restart = serverExists_;
    }
    // The apps were told the old address, and the listener is bound to it: move both.
    if (restart) stop();
    {
        std::lock_guard lock(mutex_);
        ipadress_ = *address;
        port_ = config_.minPort;
    }
    OVLLogMessage(this, fmt::format("New WSServer Adress: {}", *address));
    start();
}

void WSServer::start() {
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (ipadress_.empty()) return;
        serverExists_ = true;
        generation = ++generation_;
    }
    net::post(*config_.ioContext, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->startOnNetworkThread(generation);
    });
}

void WSServer::startOnNetworkThread(uint64_t generation) {
    for (;;) {
        std::string address;
        uint16_t port = 0;
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) return;
            address = ipadress_;
            port = port_;
        }
        auto acceptor = std::make_shared<tcp::acceptor>(net::make_strand(*config_.ioContext));
        beast::error_code ec;
        const auto ip = net::ip::make_address(address, ec);
        if (!ec) acceptor->open(ip.is_v6() ? tcp::v6() : tcp::v4(), ec);
        if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(tcp::endpoint(ip, port), ec);
        if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            OVLLogMessage(this, fmt::format("WSServer: Server websocket did fail with error: {}", ec.message()));
            std::lock_guard lock(mutex_);
            started_ = false;
            if (generation != generation_ || port_ >= config_.maxPort) return;
            ++port_;
            continue;
        }
        // Asked for any port, the apps must be told the one the system picked.
        const uint16_t bound = port == 0 ? acceptor->local_endpoint(ec).port() : port;
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) return;
            acceptor_ = acceptor;
            port_ = bound;
            started_ = true;
        }
        OVLLogMessage(this, "WSServer: Server did start…");
        doAccept(acceptor, generation, false);
        onMainLoop([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->config_.center->post(kServerStartedNotification, self);
            auto [record, app] = self->currentReceiverApp();
            if (app) app->socketServerReady();
            // A current Fire TV has its work run too, whichever way it was found.
            auto current = self->config_.registry ? self->config_.registry->currentDevice() : nullptr;
            if (auto* fireTV = dynamic_cast<ReceiverAppDevice*>(current.get()); fireTV && fireTV->routedByFinder())
                fireTV->socketServerReady();
            if (app && app->restartsServerOnFail()) {
                std::lock_guard lock(self->mutex_);
                self->restartOnFail_ = true;
            }
        });
        return;
    }
}

void WSServer::doAccept(const std::shared_ptr<tcp::acceptor>& acceptor, uint64_t generation, bool refusing) {
    acceptor->async_accept(net::make_strand(*config_.ioContext), [weak = weak_from_this(), acceptor, generation, refusing](
                                                                     beast::error_code ec, tcp::socket socket) mutable {
        auto self = weak.lock();
        if (!self || ec == net::error::operation_aborted || !acceptor->is_open()) return;
        beast::error_code peerError;
        const auto remote = ec ? tcp::endpoint() : socket.remote_endpoint(peerError);
        if (!ec && !peerError) {
            const std::string host = remote.address().to_string();
            size_t total = 0;
            size_t fromHost = 0;
            {
                std::lock_guard lock(self->mutex_);
                total = self->connections_.size();
                for (const auto& c : self->connections_)
                    if (c->peer() == host) ++fromHost;
            }
            std::shared_ptr<Connection> connection;
            if (OVLConnectionLimits::admit(
                    socket, total, fromHost, kMaxConnections, kMaxConnectionsPerHost, host, refusing,
                    [&self, &host](const std::string* peerHost) { return self->evictOne(peerHost, host); },
                    [&self, &host] {
                        OVLLogMessage(self.get(),
                                      fmt::format("WSServer: connection limit reached, refusing connections from {}", host));
                    })) {
                std::lock_guard lock(self->mutex_);
                if (generation == self->generation_) {
                    connection = std::make_shared<Connection>(std::move(socket), weak, host);
                    self->connections_.push_back(connection);
                }
            }
            if (connection) {
                OVLLogMessage(self.get(), fmt::format("WSServer: Server should accept requgest: {}", host));
                connection->run();
            }
        }
        self->doAccept(acceptor, generation, refusing);
    });
}

int WSServer::rankOf(const std::string& host, const std::shared_ptr<OVLRendererDevice>& current,
                     const std::set<std::string>& spoken) const {
    // Only the registry's own look-ups, which take its lock: no device is asked anything here.
    const auto record = config_.registry ? config_.registry->rendererDeviceWithHost(host) : nullptr;
    if (record && record == current) return 3;
    if (spoken.count(host)) return 2;
    return record ? 1 : 0;
}

bool WSServer::evictOne(const std::string* host, const std::string& newcomer) {
    std::vector<std::shared_ptr<Connection>> present;
    {
        std::lock_guard lock(mutex_);
        present = connections_;
    }
    // The registry is asked without our lock held; only this accept strand adds connections,
    // so every one still here below has its rank.
    std::map<std::string, int> ranks;
    if (!host) {
        const auto current = config_.registry ? config_.registry->currentDevice() : nullptr;
        std::set<std::string> spoken;
        for (const auto& c : present)
            if (c->identified()) spoken.insert(c->peer());
        ranks[newcomer] = rankOf(newcomer, current, spoken);
        for (const auto& c : present)
            if (!ranks.count(c->peer())) ranks[c->peer()] = rankOf(c->peer(), current, spoken);
    }
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard lock(mutex_);
        if (host) {
            for (const auto& c : connections_) {
                if (c->peer() != *host) continue;
                if (!c->identified()) {
                    victim = c;
                    break;
                }
                // A host at its share gives up its own oldest when every one of them has spoken.
                if (!victim) victim = c;
            }
        } else {
            // One that has spoken since its rank was taken ranks as it would now.
            const auto worth = [&ranks](const Connection& c) {
                return std::max(ranks[c.peer()], c.identified() ? 2 : 0);
            };
            const int newcomerRank = ranks[newcomer];
            std::pair<int, bool> lowest{newcomerRank + 1, false};
            for (const auto& c : connections_) {
                const std::pair<int, bool> rank{worth(*c), c->identified()};
                if (rank.first > newcomerRank || (rank.first == newcomerRank && rank.second)) continue;
                if (rank < lowest) {
                    lowest = rank;
                    victim = c;
                }
            }
        }
        if (!victim) return false;
        connections_.erase(std::find(connections_.begin(), connections_.end(), victim));
        victim->markEvicted();
    }
    OVLLogMessage(this, fmt::format("WSServer: Closing a connection from {} for a newcomer", victim->peer()));
    victim->close();
    return true;
}

void WSServer::stopLocked(std::vector<std::shared_ptr<Connection>>& closing, std::shared_ptr<tcp::acceptor>& acceptor) {
    started_ = false;
    restartOnFail_ = false;
    ++generation_;
    acceptor = std::move(acceptor_);
    acceptor_.reset();
    closing = std::move(connections_);
    connections_.clear();
}

void WSServer::stop() {
    std::vector<std::shared_ptr<Connection>> closing;
    std::shared_ptr<tcp::acceptor> acceptor;
    bool hadServer = false;
    bool startAgain = false;
    {
        std::lock_guard lock(mutex_);
        hadServer = serverExists_;
        stopLocked(closing, acceptor);
        startAgain = std::exchange(startAfterStop_, false);
    }
    closeAll(std::move(closing), std::move(acceptor), hadServer);
    if (startAgain) start();
}

void WSServer::closeAll(std::vector<std::shared_ptr<Connection>> closing, std::shared_ptr<tcp::acceptor> acceptor,
                        bool hadServer) {
    if (hadServer) OVLLogMessage(this, "WSServer: Stopping the server");
    if (acceptor) {
        net::post(acceptor->get_executor(), [acceptor] {
            beast::error_code ignored;
            acceptor->close(ignored);
        });
    }
    for (auto& connection : closing) connection->close();
    OVLLogMessage(this, "WSServer: Server did stop…");
    onMainLoop([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        auto [record, app] = self->currentReceiverApp();
        if (!app) return;
        OVLLogMessage(self.get(), "WSServer: Setting Socket Closed to WSDevice");
        app->wsServerSocketClosed();
    });
}

void WSServer::restartServer() {
    OVLLogMessage(this, "restarting server");
    {
        std::lock_guard lock(mutex_);
        startAfterStop_ = true;
    }
    stop();
}

void WSServer::connectionDidOpen(const std::shared_ptr<Connection>&) {
    OVLLogMessage(this, "WSServer: Server websocket did open");
}

void WSServer::connectionDidEnd(const std::shared_ptr<Connection>& connection, const std::string& reason,
                                bool failed) {
    bool stillConnected = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find(connections_.begin(), connections_.end(), connection);
        if (it != connections_.end()) connections_.erase(it);
        else if (!connection->evicted()) return;  // a stop has already dropped it
        for (const auto& c : connections_)
            if (c->isOpen() && c->peer() == connection->peer()) stillConnected = true;
    }
    if (failed) {
        OVLLogMessage(this, fmt::format("WSServer: Server websocket did fail with error: {}", reason));
        OVLLogMessage(this, "handleFail error");
        onMainLoop([weak = weak_from_this(), peer = connection->peer()] {
            auto self = weak.lock();
            if (!self) return;
            bool restart;
            {
                std::lock_guard lock(self->mutex_);
                restart = self->restartOnFail_;
            }
            auto [record, app] = self->currentReceiverApp();
            // Only the TV's own app may take every connection down with it.
            if (restart && app && app->receiverAppHost() == peer && app->restartsServerOnFail() &&
                app->isReceiverAppLaunched())
                self->restartServer();
        });
    } else {
        OVLLogMessage(this, fmt::format("WSServer: Server websocket did close with code: {}", reason));
    }
    if (stillConnected) return;
    onMainLoop([weak = weak_from_this(), peer = connection->peer()] {
        auto self = weak.lock();
        if (!self) return;
        auto [record, app] = self->currentReceiverApp();
        if (app && app->receiverAppHost() == peer) app->wsServerSocketClosed();
    });
}

void WSServer::connectionDidReceiveText(const std::shared_ptr<Connection>& connection, std::string text) {
    onMainLoop([weak = weak_from_this(), connection, text = std::move(text)] {
        bool delivered = false;
        if (auto self = weak.lock()) delivered = self->route(connection->peer(), text);
        connection->textHandled(delivered);
    });
}

std::pair<std::shared_ptr<OVLRendererDevice>, ReceiverAppDevice*> WSServer::currentReceiverApp() const {
    auto record = config_.registry ? config_.registry->currentDevice() : nullptr;
    if (!record || record->mrType() != OVLRendererKind::ReceiverApp) return {nullptr, nullptr};
    auto* app = dynamic_cast<ReceiverAppDevice*>(record.get());
    if (!app || app->routedByFinder()) return {nullptr, nullptr};
    return {std::move(record), app};
}

std::vector<std::shared_ptr<ReceiverFamily>> WSServer::families() const {
    return config_.families ? config_.families() : std::vector<std::shared_ptr<ReceiverFamily>>();
}

bool WSServer::route(const std::string& peer, const std::string& text) {
    const auto envelope = ReceiverAppMessages::parseEnvelope(text);
    auto current = config_.registry ? config_.registry->currentDevice() : nullptr;
    auto [record, app] = currentReceiverApp();
    // The app on a TV we file at its address speaks for it, whether or not it is current;
    // an address whose record is only a renderer it announced does not.
    const auto filed = config_.registry && envelope.uuid ? config_.registry->rendererDeviceWithHost(peer) : nullptr;
    bool spoke = filed && filed->mrType() == OVLRendererKind::ReceiverApp &&
                     (*envelope.uuid == filed->uuid().value_or("") || *envelope.uuid == filed->host().value_or(""));
    if (app && envelope.uuid) {
        const std::string& uuid = *envelope.uuid;
        if (peer != app->receiverAppHost()) {
            // The app runs on the TV: the same words from any other machine are not the TV's,
            // nor may they teach the device a second name.
            OVLLogMessage(this, fmt::format("WSServer: Ignoring a message for {} from {}", uuid, peer));
        } else if (uuid == record->uuid().value_or("") || uuid == record->host().value_or("") ||
                   (envelope.message && app->acceptsAlternateIdentity(uuid, *envelope.message))) {
            if (!envelope.message) {
                OVLLogMessage(this, fmt::format("WSServer: Message does not contain parseble content [{}]",
                                                text.substr(0, 512)));
            } else {
                OVLLogMessage(this, fmt::format("WSServer: Message from receiver app {}", text.substr(0, 512)));
                app->processMessage(*envelope.message);
                spoke = true;
            }
        }
    } else if (!app && envelope.uuid) {
        // Without a current receiver-app device, the device the message names may take it.
        for (const auto& family : families())
            if (auto claimed = family->claimEnvelope(peer, envelope)) return *claimed || spoke;
    } else if (auto* fireTV = dynamic_cast<ReceiverAppDevice*>(current.get()); fireTV && fireTV->routedByFinder()) {
        OVLLogMessage(this, fmt::format("WSServer: Message from receiver app [{}]", text.substr(0, 512)));
        // Only the TV's own app learns about the sender.
        if (peer == fireTV->receiverAppHost() && config_.appInformation) {
            current->sendAppInformationUpdate(config_.appInformation());
            spoke = true;
        }
    }
    if (envelope.host) {
        for (const auto& family : families()) {
            if (auto claimed = family->claimEnvelopeByHost(peer, envelope)) {
                spoke = *claimed || spoke;
                break;
            }
        }
    }
    return spoke;
}

}  // namespace orv
