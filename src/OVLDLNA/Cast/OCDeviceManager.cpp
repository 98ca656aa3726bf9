/*
 * Runs one Cast V2 connection. OCDeviceManager opens TCP to the device's address and port, runs a
 * TLS client handshake, then reads length-prefixed CastMessage frames and hands each payload to
 * the channel registered for its namespace. Outgoing text is wrapped in a CastMessage with a
 * four-byte big-endian length and queued, and frames are written one at a time. Socket state lives
 * in a shared Link that pending handlers also hold, and all socket work is posted to the Link's
 * strand; the delegate and channel map are guarded by a mutex instead. Control flows open,
 * streamsDidOpen, startReading, didReadBytes, didReceiveFrame, with streamErrorOccurred or
 * streamEndEncountered closing the Link.
 */
#include "OVLDLNA/Cast/OCDeviceManager.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <future>
#include <stdexcept>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Cast/OCCastChannel.h"
#include "OVLDLNA/Cast/OCConstants.h"
#include "OVLDLNA/Cast/OCFrameReader.h"
#include "OVLDLNA/Cast/OCHeartbeatChannel.h"
#include "OVLDLNA/Cast/cast_channel.pb.h"
#include "platform/PeerInput.h"

namespace orv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using extensions::api::cast_channel::CastMessage;

namespace {

// Throws on a null io_context, so a manager is never built without a thread to run its socket
// handlers; it is called from the constructor's initializer list, so the throw leaves create().
boost::asio::io_context& networkContext(const OCDeviceManager::Options& options) {
    if (!options.ioContext) throw std::invalid_argument("a Cast device manager needs the network context");
    return *options.ioContext;
}

// The same check for the run loop that executeWorkAfter schedules on; the manager keeps a
// reference to it, not a copy.
platform::RunLoop& timerLoopFor(const OCDeviceManager::Options& options) {
    if (!options.timerLoop) throw std::invalid_argument("a Cast device manager needs a timer loop");
    return *options.timerLoop;
}

// Each Link gets its own client context; the minimum set on the underlying OpenSSL context makes
// the handshake refuse anything below TLS 1.2.
asio::ssl::context makeTLSContext() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    // Receivers present self-signed certificates that no public root signs and the protocol
    // gives nothing to check them against, so the peer's certificate is not verified.
    context.set_verify_mode(asio::ssl::verify_none);
    return context;
}

// A float as the JSON number people wrote (0.3, not 0.30000001192092896).
double jsonNumberFromFloat(float value) { return std::stod(fmt::format("{}", value)); }

}  // namespace

// The socket side of a manager. Handlers keep it alive while they are pending; a released
// manager closes it, so the connection never outlives its manager. Touched only on `strand`.
struct OCDeviceManager::Link {
    // Member order matters here: strand and tls are declared before stream, so both exist when the
    // stream is built on the strand executor with that context.
    explicit Link(asio::io_context& io)
        : strand(asio::make_strand(io)), tls(makeTLSContext()), stream(strand, tls) {}

    asio::strand<asio::io_context::executor_type> strand;
    asio::ssl::context tls;
    asio::ssl::stream<tcp::socket> stream;

    // Set as soon as open() starts, so a second connect() reaching the queue returns at once.
    bool opening = false;
    // Set by closeLink, stopAll, writeNext and the destructor, and never cleared, so a manager
    // cannot reopen. Pending handlers check it first and return, and enqueueWrite drops frames
    // once it is set.
    bool closed = false;
    // Set together with the write flag in streamsDidOpen and cleared together in closeLink, since
    // both directions share the one TLS stream.
    bool readStreamIsConnected = false;
    bool writeStreamIsConnected = false;
    // Carries frame state from one read to the next; reset after an oversized frame.
    OCFrameReader reader;
    // Buffer for a single async_read_some; only one read is outstanding, because startReading
    // issues the next read from the previous read's handler.
    std::array<uint8_t, OCFrameReader::kInitialBufferSize> readChunk{};
    // Whole frames waiting to go out. The front is the frame being written, and it is popped only
    // when its write completes.
    std::deque<std::string> writes;
    // True while an async_write is outstanding; it stops enqueueWrite from starting a second,
    // overlapping write.
    bool writing = false;
    // Set by stopAll when a write is in flight, so writeNext closes the socket once the queue has
    // drained.
    bool closeAfterWrites = false;
};

// The constructor is private and reached only through here with new, because make_shared cannot
// call it; every manager is therefore owned by a shared_ptr, which the weak_from_this and
// shared_from_this calls in the handlers rely on.
std::shared_ptr<OCDeviceManager> OCDeviceManager::create(std::shared_ptr<OCDevice> device,
                                                         std::string clientPackageName, Options options) {
    if (!device) throw std::invalid_argument("OCDeviceManager needs a device");
    return std::shared_ptr<OCDeviceManager>(
        new OCDeviceManager(std::move(device), std::move(clientPackageName), options));
}

OCDeviceManager::OCDeviceManager(std::shared_ptr<OCDevice> device, std::string clientPackageName,
                                 Options options)
    : device_(std::move(device)),
      clientPackageName_(std::move(clientPackageName)),
      timerLoop_(timerLoopFor(options)),
      link_(std::make_shared<Link>(networkContext(options))) {}

// The close is posted to the strand rather than done here, because the destructor may run on any
// thread. The lambda holds its own link_, so the Link outlives the manager until the close has run
// and the aborted handlers have returned.
OCDeviceManager::~OCDeviceManager() {
    asio::post(link_->strand, [link = link_] {
        link->closed = true;
        boost::system::error_code ignored;
        link->stream.lowest_layer().close(ignored);
    });
}

// ---- work queue --------------------------------------------------------------------------

void OCDeviceManager::executeWork(Work work) {
    if (!work) throw std::invalid_argument("Invalid parameter not satisfying: work");
    // This posts rather than dispatches: the work runs later even when the caller is already on
    // the strand.
    asio::post(link_->strand, std::move(work));
}

void OCDeviceManager::executeWorkAndWait(Work work) {
    if (!work) throw std::invalid_argument("Invalid parameter not satisfying: work");
    // Waiting for the queue from the queue itself would never return.
    if (isOnWorkQueue()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // work and done are captured by reference; this frame stays alive until set_value, because
    // finished.get() blocks until the lambda has run.
    asio::post(link_->strand, [&work, &done] {
        work();
        done.set_value();
    });
    finished.get();
}

platform::TimerHandle OCDeviceManager::executeWorkAfter(platform::Clock::duration delay, Work work) {
    if (!work) throw std::invalid_argument("Invalid parameter not satisfying: work");
    // The timer callback holds the manager only weakly, so a pending delay does not keep it alive,
    // and the work is dropped if the manager is gone when the timer fires. Otherwise the work is
    // re-posted to the strand, so it runs on the work queue and not on the timer loop's thread.
    return timerLoop_.scheduleAfter(delay, [weak = weak_from_this(), work = std::move(work)]() mutable {
        if (auto self = weak.lock()) self->executeWork(std::move(work));
    });
}

// True only inside a handler that is running on this strand.
bool OCDeviceManager::isOnWorkQueue() const { return link_->strand.running_in_this_thread(); }

// ---- delegate and channels ---------------------------------------------------------------

std::shared_ptr<OCDeviceManagerDelegate> OCDeviceManager::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void OCDeviceManager::setDelegate(std::weak_ptr<OCDeviceManagerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool OCDeviceManager::addChannel(const std::shared_ptr<OCCastChannel>& channel) {
    if (!channel) return false;
    {
        std::lock_guard lock(mutex_);
        // emplace leaves the map unchanged when the namespace is already a key, so the first
        // channel registered for a namespace keeps it, and the newcomer gets neither the manager
        // nor didConnect.
        if (!channels_.emplace(channel->protocolNamespace(), channel).second) return false;
    }
    // Called after the lock is released, so didConnect can call channelForNamespace or other
    // locked members without blocking on the non-recursive mutex_.
    channel->setDeviceManager(weak_from_this());
    channel->didConnect();
    return true;
}

bool OCDeviceManager::removeChannel(const std::shared_ptr<OCCastChannel>& channel) {
    if (!channel) return false;
    {
        std::lock_guard lock(mutex_);
        // The lookup goes by the channel's namespace key.
        if (channels_.erase(channel->protocolNamespace()) == 0) return false;
    }
    channel->didDisconnect();
    channel->setDeviceManager({});
    return true;
}

std::shared_ptr<OCCastChannel> OCDeviceManager::channelForNamespace(
    const std::string& protocolNamespace) const {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(protocolNamespace);
    return it == channels_.end() ? nullptr : it->second;
}

// Called from streamsDidOpen. Because addChannel refuses a second channel for a namespace, an
// already registered heartbeat channel stays and the new one is discarded.
void OCDeviceManager::prepareBaseChannels() { addChannel(OCHeartbeatChannel::create()); }

// ---- receiver commands -------------------------------------------------------------------

std::string OCDeviceManager::convert2Json(const nlohmann::json& object) {
    // An indent of -1 gives compact output, and the replace handler writes U+FFFD for invalid
    // UTF-8 bytes instead of throwing.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Request ids come from the heartbeat channel's counter, so LAUNCH and STOP return false when no
// heartbeat channel is registered, even though they are sent on the receiver channel.
std::optional<int64_t> OCDeviceManager::nextHeartbeatRequestNumber() {
    auto heartbeat = channelForNamespace(kOCHeartbeatNamespace);
    if (!heartbeat) return std::nullopt;
    return heartbeat->generateRequestNumber();
}

bool OCDeviceManager::sendReceiverCommand(const nlohmann::json& command) {
    auto receiver = channelForNamespace(kOCReceiverNamespace);
    // False when no receiver channel is registered; otherwise it returns whatever that channel's
    // sendTextMessage returns.
    return receiver && receiver->sendTextMessage(convert2Json(command));
}

bool OCDeviceManager::launchApplication(const std::string& applicationID) {
    // Checked before a request id is taken, so no number is drawn for a command that could not be
    // sent.
    if (!channelForNamespace(kOCReceiverNamespace)) return false;
    auto requestId = nextHeartbeatRequestNumber();
    if (!requestId) return false;
    // Object keys are sorted by nlohmann::json's default map, so appId "abc" with request id 5
    // goes out as
    // {"appId":"abc","parameters":{"relaunchIfRunning":0},"requestId":5,"type":"LAUNCH"}.
    return sendReceiverCommand({{"type", "LAUNCH"},
                                {"appId", applicationID},
                                {"requestId", *requestId},
                                {"parameters", {{"relaunchIfRunning", 0}}}});
}

bool OCDeviceManager::stopApplication() {
    if (!channelForNamespace(kOCReceiverNamespace)) return false;
    auto requestId = nextHeartbeatRequestNumber();
    if (!requestId) return false;
    return sendReceiverCommand({{"type", "STOP"}, {"requestId", *requestId}});
}

bool OCDeviceManager::stopApplicationWithSessionID(const std::string& sessionID) {
    if (!channelForNamespace(kOCReceiverNamespace)) return false;
    auto requestId = nextHeartbeatRequestNumber();
    if (!requestId) return false;
    return sendReceiverCommand({{"type", "STOP"}, {"sessionId", sessionID}, {"requestId", *requestId}});
}

bool OCDeviceManager::setVolume(float level) {
    // The level goes out as given, with no clamping, and the volume object carries only level and
    // leaves muted out.
    return sendReceiverCommand({{"type", "SET_VOLUME"}, {"volume", {{"level", jsonNumberFromFloat(level)}}}});
}

bool OCDeviceManager::setMuted(bool muted) {
    // The volume object carries only muted and leaves level out.
    return sendReceiverCommand({{"type", "SET_VOLUME"}, {"volume", {{"muted", muted}}}});
}

bool OCDeviceManager::requestDeviceStatus() { return sendReceiverCommand({{"type", "GET_STATUS"}}); }

bool OCDeviceManager::launchApplication(const std::string&, bool) { return false; }
bool OCDeviceManager::joinApplication(const std::string&) { return false; }
bool OCDeviceManager::joinApplication(const std::string&, const std::string&) { return false; }
bool OCDeviceManager::leaveApplication() { return false; }

// ---- connection --------------------------------------------------------------------------

void OCDeviceManager::connect() {
    // This hops onto the strand so that open() runs there; because the capture is weak, a manager
    // released before the work runs does nothing.
    executeWork([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->open();
    });
}

void OCDeviceManager::open() {
    Link& link = *link_;
    // A repeated connect is ignored, and so is any connect after the link was closed.
    if (link.opening || link.closed) return;
    link.opening = true;

    boost::system::error_code ec;
    const auto address = asio::ip::make_address(device_->ipAddress(), ec);
    // Port 0 and ports above 65535 are rejected before the cast to uint16_t, which would otherwise
    // wrap (65536 would become 0). An unparsable address is reported through the same stream error
    // as a failed connection.
    if (ec || device_->servicePort() == 0 || device_->servicePort() > 65535) {
        streamErrorOccurred("not a usable address");
        return;
    }
    const tcp::endpoint endpoint(address, static_cast<uint16_t>(device_->servicePort()));
    link.stream.lowest_layer().async_connect(
        endpoint, [weak = weak_from_this(), link = link_](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self || link->closed || ec == asio::error::operation_aborted) return;
            if (ec) {
                self->streamErrorOccurred(ec.message());
                return;
            }
            // The handshake starts only after TCP has connected, and it gets the same weak and
            // strong pair, so the same exit checks apply.
            link->stream.async_handshake(
                asio::ssl::stream_base::client, [weak, link](const boost::system::error_code& ec) {
                    auto self = weak.lock();
                    if (!self || link->closed || ec == asio::error::operation_aborted) return;
                    if (ec) {
                        self->streamErrorOccurred(ec.message());
                        return;
                    }
                    self->streamsDidOpen();
                });
        });
}

void OCDeviceManager::streamsDidOpen() {
    link_->readStreamIsConnected = true;
    link_->writeStreamIsConnected = true;
    // Reading starts before the connected check, so a read is already pending by the time CONNECT
    // is queued.
    startReading();

    // The connected_ check limits the opening sequence to one run; the two stream flags were set
    // just above, so on this path only connected_ decides.
    if (connected_.load() || !link_->readStreamIsConnected || !link_->writeStreamIsConnected) return;
    // Set before any send, because the queued send work drops messages while connected_ is false.
    connected_.store(true);
    prepareBaseChannels();
    // CONNECT goes out on the connection namespace with the default source and destination ids.
    sendTextMessage(R"({"type":"CONNECT"})", kOCConnectionNamespace);
    if (auto d = delegate()) d->deviceManagerDidConnect(shared_from_this());
}

void OCDeviceManager::startReading() {
    auto link = link_;
    // Only one read is in flight: the next one is issued from this handler after the chunk has
    // been consumed, so readChunk is never overwritten while it is being parsed.
    link->stream.async_read_some(
        asio::buffer(link->readChunk),
        [weak = weak_from_this(), link](const boost::system::error_code& ec, size_t n) {
            auto self = weak.lock();
            if (!self || link->closed || ec == asio::error::operation_aborted) return;
            // A clean close and a TLS close without close_notify both count as the receiver ending
            // the connection, and are reported without an error.
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                self->streamEndEncountered();
                return;
            }
            if (ec) {
                self->streamErrorOccurred(ec.message());
                return;
            }
            self->didReadBytes(link->readChunk.data(), n);
            // didReadBytes may have closed the link after an oversized frame, and in that case
            // reading stops here.
            if (!link->closed) self->startReading();
        });
}

void OCDeviceManager::didReadBytes(const uint8_t* data, size_t size) {
    // The callback runs once for each complete frame that consume finds in the chunk.
    auto result = link_->reader.consume(
        data, size, [this](const uint8_t* body, size_t length) { didReceiveFrame(body, length); });
    if (result == OCFrameReader::Result::FrameTooLong) {
        OVLLogMessage(
            this, fmt::format("Cast frame of {} bytes is over the limit of {} bytes; closing the connection",
                              link_->reader.bodyLength(), OCFrameReader::kMaxBodyLength));
        // The reset comes after the log, because the log reads bodyLength from the reader first.
        link_->reader.reset();
        streamErrorOccurred("frame too long");
    }
}

void OCDeviceManager::didReceiveFrame(const uint8_t* body, size_t length) {
    CastMessage message;
    // A message missing required fields still carries what was read; that is used as is.
    if (!message.ParsePartialFromArray(body, static_cast<int>(length)) || !message.IsInitialized())
        OVLLogMessage(this, fmt::format("Cast frame of {} bytes is not a complete message", length));
    const std::string& protocolNamespace = message.namespace_();
    // A frame whose namespace matches no registered channel is dropped without a report.
    auto channel = channelForNamespace(protocolNamespace);
    // Only payload_utf8 is read, so binary payloads never reach a channel; the text goes through
    // platform::validUTF8 before the channel sees it.
    if (channel) channel->didReceiveTextMessage(platform::validUTF8(message.payload_utf8()));
}

void OCDeviceManager::streamErrorOccurred(const std::string& reason) {
    OVLLogMessage(this, fmt::format("Cast connection to {}:{} failed: {}", device_->ipAddress(),
                                    device_->servicePort(), reason));
    // Unlike a byte stream, a failed TLS socket cannot be used again: close it.
    closeLink();
    // The delegate is told after the link is closed, so enqueueWrite already drops new frames.
    // Every failure reaches the delegate as the same stream error with code 8, and the reason text
    // appears only in the log.
    if (auto d = delegate())
        d->deviceManagerDidFailToConnectWithError(shared_from_this(),
                                                  OCError{"stream", 8, "Failed to open stream"});
}

void OCDeviceManager::streamEndEncountered() {
    // This is the same close as a failure, but it is reported with no error, so the delegate can
    // tell a receiver-side close from a failed connection.
    closeLink();
    if (auto d = delegate()) d->deviceManagerDidFailToConnectWithError(shared_from_this(), std::nullopt);
}

void OCDeviceManager::stopAll() {
    // Running on the strand orders this after every send queued before it, and the frames of those
    // sends are already in writes.
    executeWork([weak = weak_from_this(), link = link_] {
        if (auto self = weak.lock()) self->connected_.store(false);
        // Closing now would abort the frames still queued, so closeAfterWrites leaves the close to
        // writeNext once writes is empty.
        if (link->writing) {
            link->closeAfterWrites = true;
            return;
        }
        link->closed = true;
        boost::system::error_code ignored;
        link->stream.lowest_layer().close(ignored);
    });
}

void OCDeviceManager::disconnect() {
    stopAll();
    // The delegate is called right away on the caller's thread, which can be before the queued
    // close has run.
    if (auto d = delegate()) d->deviceManagerDidDisconnectWithError(shared_from_this(), std::nullopt);
}

void OCDeviceManager::closeLink() {
    link_->closed = true;
    link_->readStreamIsConnected = false;
    link_->writeStreamIsConnected = false;
    // Unsent frames are dropped. A write already in flight completes with an error or is aborted,
    // and its handler returns because closed is set.
    link_->writes.clear();
    boost::system::error_code ignored;
    link_->stream.lowest_layer().close(ignored);
}

// ---- writing -----------------------------------------------------------------------------

bool OCDeviceManager::sendTextMessage(const std::string& message, const std::string& protocolNamespace) {
    return sendTextMessage(message, protocolNamespace, kOCDefaultSourceId, kOCDefaultDestinationId);
}

bool OCDeviceManager::sendTextMessage(const std::string& message, const std::string& protocolNamespace,
                                      const std::string& sourceId, const std::string& destinationId) {
    // The arguments are copied into the work, so the caller's strings may go away at once.
    // connected_ is read when the work runs on the strand, not at call time.
    executeWork([weak = weak_from_this(), message, protocolNamespace, sourceId, destinationId] {
        auto self = weak.lock();
        if (!self || !self->connected_.load()) return;
        CastMessage cast;
        cast.set_protocol_version(CastMessage::CASTV2_1_0);
        cast.set_source_id(sourceId);
        cast.set_destination_id(destinationId);
        cast.set_namespace_(protocolNamespace);
        cast.set_payload_type(CastMessage::STRING);
        cast.set_payload_utf8(message);
        const std::string body = cast.SerializeAsString();
        const auto n = static_cast<uint32_t>(body.size());
        // This is the four-byte big-endian length prefix: a 300-byte body gives the bytes 00 00 01
        // 2C.
        std::string frame{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        frame += body;
        self->enqueueWrite(std::move(frame));
    });
    // Always true, because nothing that happens after queuing is reported back to the caller.
    return true;
}

void OCDeviceManager::enqueueWrite(std::string frame) {
    if (link_->closed) return;
    link_->writes.push_back(std::move(frame));
    // Starts the writer only when it is idle; otherwise the running chain picks up this frame
    // after the frames ahead of it.
    if (!link_->writing) writeNext();
}

void OCDeviceManager::writeNext() {
    auto link = link_;
    // An empty queue ends the write chain, and this is also where a close deferred by stopAll
    // happens.
    if (link->writes.empty()) {
        link->writing = false;
        if (link->closeAfterWrites) {
            link->closed = true;
            boost::system::error_code ignored;
            link->stream.lowest_layer().close(ignored);
        }
        return;
    }
    link->writing = true;
    // The buffer points into writes.front(), which stays in the queue until the handler runs;
    // deque push_back keeps references to existing elements valid, so the bytes stay put while
    // later frames are queued.
    asio::async_write(link->stream, asio::buffer(link->writes.front()),
                      [weak = weak_from_this(), link](const boost::system::error_code& ec, size_t) {
                          // Once closed, the queue was cleared by closeLink or is no longer used,
                          // so the handler returns without touching it.
                          if (link->closed) return;
                          if (!link->writes.empty()) link->writes.pop_front();
                          if (ec) {
                              // The reading side reports the broken connection.
                              link->writes.clear();
                              link->writing = false;
                              return;
                          }
                          // The next write is chained from this completion, so frames leave
                          // strictly one at a time in queue order. If the manager is gone, the
                          // chain stops and any remaining frames are not sent.
                          if (auto self = weak.lock()) self->writeNext();
                      });
}

}  // namespace orv
