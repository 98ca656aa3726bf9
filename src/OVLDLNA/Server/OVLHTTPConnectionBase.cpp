#include "OVLDLNA/Server/OVLHTTPConnectionBase.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <strings.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <ctime>
#include <random>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Server/OVLFileResponse.h"
#include "OVLDLNA/Server/OVLHTTPServer.h"
#include "platform/StringHelpers.h"

namespace orv {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

namespace {

std::optional<uint64_t> parseUnsigned(std::string_view s) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string freshUUIDString() {
    std::random_device rd;
    std::array<uint8_t, 16> b;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    std::string hex;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02X}", b[i]);
    }
    return hex;
}

bool isWithin(const fs::path& path, const fs::path& folder) {
    auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

OVLHTTPConnectionBase::OVLHTTPConnectionBase(tcp::socket socket, std::shared_ptr<const OVLHTTPServerConfig> config,
                                             std::weak_ptr<OVLHTTPServer> server)
    : socket_(std::move(socket)), config_(std::move(config)), server_(std::move(server)) {
    boost::system::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
        peerHost_ = peer.address().to_string();
        peerPort_ = peer.port();
    }
    // Frames and chunk lines are small writes that must not wait for the peer's ACK.
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.set_option(boost::asio::socket_base::send_buffer_size(kMaxSendBufferBytes), ec);
    // Reads and writes are tried at once on the strand and waited for only when the socket
    // has nothing or is full.
    socket_.native_non_blocking(true, ec);
    // The head deadline runs from the accept.
    headDeadline_ = (loopNow() + kReadTimeout).time_since_epoch().count();
    deadline_.store(headDeadline_);
}

OVLHTTPConnectionBase::~OVLHTTPConnectionBase() {
    if (httpResponse_) httpResponse_->connectionDidClose();
}

void OVLHTTPConnectionBase::start() {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->startOnStrand(); });
}

void OVLHTTPConnectionBase::startOnStrand() {
    OVLLogToFileOnly(this, "Connection: start begin");
    if (started_) return;
    started_ = true;
    WriteBatch batch(*this);
    readRequestHead();
    watchPeer();
    OVLLogToFileOnly(this, "Connection: start End");
}

void OVLHTTPConnectionBase::watchPeer() {
    // The socket is not read while a response streams, so a receiver that resets or
    // closes is noticed here, not only at the next write (a live stream may wait long for
    // its next piece). A half-close alone is not an error: that peer still reads.
    socket_.async_wait(tcp::socket::wait_error, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->dead_ || ec) return;
        pollfd p{self->socket_.native_handle(), 0, 0};
        ::poll(&p, 1, 0);
        if (p.revents & (POLLERR | POLLHUP)) {
            self->disconnect();
            return;
        }
        char urgent;
        (void)::recv(self->socket_.native_handle(), &urgent, 1, MSG_OOB | MSG_DONTWAIT);
        self->watchPeer();
    });
}

void OVLHTTPConnectionBase::stop() {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->disconnect(); });
}

bool OVLHTTPConnectionBase::supportsMethod(const std::string& method, const std::string&) const {
    return method == "GET" || method == "HEAD";
}

bool OVLHTTPConnectionBase::expectsRequestBodyFromMethod(const std::string& method, const std::string&) const {
    return method == "POST" || method == "PUT";
}

const std::vector<std::string>& OVLHTTPConnectionBase::directoryIndexFileNames() {
    static const std::vector<std::string> kNames = {"index.html", "index.htm"};
    return kNames;
}

std::string OVLHTTPConnectionBase::redactedURI(const std::string& uri) {
    return OVLCommon::escapedForLog(OVLCommon::URLForLog(uri));
}

std::optional<std::string> OVLHTTPConnectionBase::percentDecoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = platform::hexValue(s[i + 1]);
            int lo = platform::hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

std::string OVLHTTPConnectionBase::requestDescription() const { return describedRequest(request_); }

std::string OVLHTTPConnectionBase::describedRequest(const OVLHTTPMessage& request) {
    // All of it comes from the peer: escaped, and cut so that a request cannot flood the log.
    static constexpr size_t kMaxDescription = 4096;
    std::string text = fmt::format("{} {} {}", OVLCommon::escapedForLog(request.method(), 32),
                                   redactedURI(request.uri()), OVLCommon::escapedForLog(request.version(), 32));
    for (const auto& [name, value] : request.headers()) {
        if (text.size() > kMaxDescription) {
            text += fmt::format("\r\n...({} header fields)", request.headers().size());
            break;
        }
        text += fmt::format("\r\n{}: {}", OVLCommon::escapedForLog(name, 64), OVLCommon::escapedForLog(value, 256));
    }
    return text;
}

void OVLHTTPConnectionBase::logDataContents(const std::string& text) const {
    OVLLogToFileOnly(this, fmt::format("{}\n{}", selfDescription(), text));
}

// ---- reading a request ------------------------------------------------------------

void OVLHTTPConnectionBase::readRequestHead() {
    if (dead_ || reading_) return;
    awaitingRequest_.store(true);
    // One deadline for the whole head: a peer that trickles a line now and then must not
    // hold the connection for a line time-out per line. Between kept-alive requests it is
    // the idle time-out.
    if (headDeadline_ == 0) {
        headDeadline_ = (loopNow() + kReadTimeout).time_since_epoch().count();
        updateDeadline();
    }
    if (parseBufferedHead() || dead_) return;
    readMore();
}

void OVLHTTPConnectionBase::readMore() {
    // Bytes stay in the kernel until this strand reads them, so that the server can tell a
    // connection whose request has arrived from an idle one.
    inbuf_.erase(0, inStart_);
    inStart_ = 0;
    for (;;) {
        char chunk[16384];
        const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            inbuf_.append(chunk, static_cast<size_t>(n));
            if (parseBufferedHead() || dead_) return;
            inbuf_.erase(0, inStart_);
            inStart_ = 0;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Closed by the peer or a socket error.
        disconnect();
        return;
    }
    if (evictUnlessRequest_) {
        disconnect();
        return;
    }
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->onHeadBytes(ec);
    });
}

void OVLHTTPConnectionBase::onHeadBytes(const boost::system::error_code& ec) {
    reading_ = false;
    if (dead_) return;
    if (ec) {
        disconnect();
        return;
    }
    WriteBatch batch(*this);
    readMore();
}

bool OVLHTTPConnectionBase::parseBufferedHead() {
    // Line by line from the buffer, with the same limits as when each line was read alone:
    // a line longer than the limit or more lines than allowed end the connection unanswered.
    for (;;) {
        const size_t eol = inbuf_.find("\r\n", inStart_);
        if (eol == std::string::npos) {
            if (inbuf_.size() - inStart_ >= kMaxHeaderLineLength) disconnect();
            return false;
        }
        if (eol + 2 - inStart_ > kMaxHeaderLineLength) {
            disconnect();
            return false;
        }
        const std::string_view line(inbuf_.data() + inStart_, eol - inStart_);
        inStart_ = eol + 2;
        if (!request_.appendLine(line)) {
            endHeadDeadline();
            awaitingRequest_.store(false);
            keepForItsRequest();
            OVLLogToFileOnly(this, fmt::format("{}: Malformed request", selfDescription()));
            handleError(400);
            return true;
        }
        if (!request_.isHeaderComplete()) {
            // The request line counts: a request line and 99 header lines are the most served.
            if (++numHeaderLines_ > kMaxHeaderLines) {
                disconnect();
                return false;
            }
            continue;
        }
        endHeadDeadline();
        awaitingRequest_.store(false);
        keepForItsRequest();
        onRequestHeaderComplete();
        return true;
    }
}

void OVLHTTPConnectionBase::keepForItsRequest() {
    if (!evictUnlessRequest_) return;
    evictUnlessRequest_ = false;
    unmarkEvicted();
}

void OVLHTTPConnectionBase::endHeadDeadline() {
    headDeadline_ = 0;
    updateDeadline();
}

void OVLHTTPConnectionBase::onRequestHeaderComplete() {
    const std::string& method = request_.method();
    const std::string& uri = request_.uri();
    const std::string& self = selfDescription();
    auto contentLength = request_.header("Content-Length");
    // A body in chunks is never read here, so its bytes would be taken for the next request.
    if (request_.header("Transfer-Encoding")) {
        OVLLogToFileOnly(this, fmt::format("{}: Request body with Transfer-Encoding is not supported", self));
        handleError(400);
        return;
    }
    if (expectsRequestBodyFromMethod(method, uri)) {
        if (!contentLength) {
            OVLLogToFileOnly(this, fmt::format("{}: Method expects request body, but had no specified Content-Length", self));
            handleError(400);
            return;
        }
        if (!parseUnsigned(platform::trimmed(*contentLength))) {
            OVLLogToFileOnly(this, fmt::format("{}: Unable to parse Content-Length header into a valid number", self));
            handleError(400);
            return;
        }
    } else if (contentLength) {
        auto value = parseUnsigned(platform::trimmed(*contentLength));
        if (!value) {
            OVLLogToFileOnly(this, fmt::format("{}: Unable to parse Content-Length header into a valid number", self));
            handleError(400);
            return;
        }
        if (*value != 0) {
            OVLLogToFileOnly(this, fmt::format("{}: Method not expecting request body had non-zero Content-Length", self));
            handleError(400);
            return;
        }
    }
    if (!supportsMethod(method, uri)) {
        handleError(405);
        return;
    }
    // Only GET and HEAD get this far, and neither has a body to read.
    replyToHTTPRequest();
}

void OVLHTTPConnectionBase::replyToHTTPRequest() {
    const std::string& version = request_.version();
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        handleError(505);
        return;
    }
    auto upgrade = request_.header("Upgrade");
    auto connection = request_.header("Connection");
    if (upgrade && connection && platform::equalsIgnoringASCIICase(*upgrade, "websocket") &&
        platform::equalsIgnoringASCIICase(*connection, "Upgrade")) {
        handleError(404);
        return;
    }
    auto response = httpResponseForMethod(request_.method(), request_.uri());
    if (!response) {
        handleError(404);
        return;
    }
    httpResponse_ = std::move(response);
    sendResponseHeadersAndBody();
}

void OVLHTTPConnectionBase::handleError(int status) {
    switch (status) {
        case 400:
            OVLLogToFileOnly(this, fmt::format("HTTP Server: Error 400 - Bad Request ({})", requestDescription()));
            break;
        case 405:
            OVLLogToFileOnly(this, fmt::format("HTTP Server: Error 405 - Method Not Allowed: {} ({})",
                                               OVLCommon::escapedForLog(request_.method(), 32), redactedURI(request_.uri())));
            break;
        case 505:
            OVLLogToFileOnly(this, fmt::format("HTTP Server: Error 505 - Version Not Supported: {} ({})",
                                               OVLCommon::escapedForLog(request_.version(), 32), redactedURI(request_.uri())));
            break;
        default:
            break;
    }
    bool closes = status == 400 || status == 405;
    auto message = OVLHTTPMessage::response(status);
    // A kept-alive error answer has to say that its body is empty, or the client waits
    // for a body that never comes.
    message.setHeader("Content-Length", "0");
    if (closes) message.setHeader("Connection", "close");
    enqueueWrite(preprocessErrorResponse(message), closes ? WriteTag::Final : WriteTag::Complete, true);
}

// ---- sending a response -------------------------------------------------------------

bool OVLHTTPConnectionBase::acceptRanges(uint64_t length) {
    auto header = request_.header("Range");
    if (!header) return false;
    // A stream without an end has no byte positions to name: the whole stream, as a 200.
    if (length == OVLHTTPResponse::kUnboundedLength) return false;
    auto ranges = parseRangeRequest(*header, length);
    if (!ranges) return false;
    // A response that cannot move to a range's start (a ping, a live stream) would send
    // the wrong bytes under a 206; it answers its whole body instead.
    for (const auto& r : *ranges) {
        httpResponse_->setOffset(r.location);
        if (httpResponse_->offset() != r.location) {
            httpResponse_->setOffset(0);
            return false;
        }
    }
    ranges_ = std::move(*ranges);
    return true;
}

void OVLHTTPConnectionBase::sendResponseHeadersAndBody() {
    auto response = httpResponse_;
    if (!response || response->delayResponseHeaders()) return;

    const bool chunked = response->isChunked();
    const uint64_t length = chunked ? 0 : response->contentLength();
    ranges_.clear();
    rangesHeaders_.clear();
    rangeIndex_ = 0;
    closeAfterResponse_ = false;

    bool rangeAnswer = false;
    if (request_.uri().find("mirror/ws") == std::string::npos && !chunked) rangeAnswer = acceptRanges(length);

    auto rokuContentLength = [&] {
        auto roku = config_->rokuSupport;
        auto family = config_->receiverRules ? config_->receiverRules->currentRendererFamily() : std::nullopt;
        return roku && roku() && family && *family == 4;
    };

    OVLHTTPMessage message;
    if (!rangeAnswer) {
        message = OVLHTTPMessage::response(response->status());
        if (chunked) {
            message.setHeader("Transfer-Encoding", "chunked");
        } else {
            message.setHeader("Access-Control-Allow-Origin", "*");
            if (length != OVLHTTPResponse::kUnboundedLength && rokuContentLength())
                message.setHeader("Content-Length", std::to_string(length));
        }
    } else if (ranges_.size() == 1) {
        const auto& r = ranges_.front();
        message = OVLHTTPMessage::response(206);
        message.setHeader("Content-Length", std::to_string(r.length));
        message.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", r.location, r.location + r.length - 1, length));
    } else {
        rangesBoundry_ = freshUUIDString();
        uint64_t total = 0;
        for (const auto& r : ranges_) {
            rangesHeaders_.push_back(fmt::format("\r\n--{}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", rangesBoundry_,
                                                 r.location, r.location + r.length - 1, length));
            total += rangesHeaders_.back().size() + r.length;
        }
        rangesClosing_ = fmt::format("\r\n--{}--\r\n", rangesBoundry_);
        total += rangesClosing_.size();
        message = OVLHTTPMessage::response(206);
        message.setHeader("Content-Type", fmt::format("multipart/byteranges; boundary={}", rangesBoundry_));
        if (rokuContentLength()) {
            message.setHeader("Content-Length", std::to_string(total));
        } else {
            // Without a length only the close can tell the client where the body ends.
            closeAfterResponse_ = true;
        }
    }

    const bool isHead = request_.method() == "HEAD";
    chunked_ = chunked;
    const bool endsWithoutBody = isHead || (!chunked && length == 0);
    // A plain body ends with the close, and so does a multi-range body without a length.
    closesAfterResponse_ = shouldDie() || (!endsWithoutBody && ((!chunked && ranges_.empty()) || closeAfterResponse_));
    if (endsWithoutBody) {
        // An empty body on a kept-alive connection has to be announced as empty, or the
        // client waits for the close.
        if (!isHead && !message.header("Content-Length")) message.setHeader("Content-Length", "0");
        enqueueWrite(preprocessResponse(message), WriteTag::Complete, true);
        sentResponseHeaders_ = true;
        return;
    }
    enqueueWrite(preprocessResponse(message), WriteTag::PartialHeader, true);
    sentResponseHeaders_ = true;

    if (ranges_.empty()) {
        continuePlainBody();
    } else if (ranges_.size() == 1) {
        response->setOffset(ranges_.front().location);
        continueSingleRange();
    } else {
        enqueueWrite(rangesHeaders_.front(), WriteTag::RangesPartHeader, true);
        response->setOffset(ranges_.front().location);
        continueMultiRange();
    }
}

std::optional<OVLHTTPConnectionBase::BodyPiece> OVLHTTPConnectionBase::readBodyPiece(OVLHTTPResponse& response,
                                                                                     uint64_t limit, bool fromFile) {
    // File bodies go from the page cache to the socket without a copy through us.
    if (fromFile) {
        if (auto region = response.fileRegionOfLength(limit)) {
            region->length = std::min(region->length, limit);
            if (region->length > 0) {
                queuedBodyBytes_ += region->length;
                return BodyPiece{{}, region};
            }
        }
    }
    platform::Bytes data = response.readDataOfLength(limit);
    // Never more than asked: a response that ignores the length must not overrun the body.
    if (data.size() > limit) data.resize(limit);
    if (data.empty()) {
        handleEmptyRead();
        return std::nullopt;
    }
    queuedBodyBytes_ += data.size();
    return BodyPiece{std::move(data), std::nullopt};
}

void OVLHTTPConnectionBase::continuePlainBody() {
    auto response = httpResponse_;
    if (!response || dead_ || bodyEnded_) return;
    if (queuedBodyBytes_ > kMaxQueuedBodyBytes - 1) return;
    auto piece = readBodyPiece(*response, kMaxQueuedBodyBytes - queuedBodyBytes_, !chunked_);
    if (!piece) return;
    const bool done = response->isDone();
    const uint64_t n = piece->size();
    if (chunked_) {
        enqueueWrite(fmt::format("{:x}\r\n", n), WriteTag::ChunkSizeLine, true);
        enqueueWrite(std::move(*piece), WriteTag::ChunkBody, false, n);
        if (done) enqueueWrite("\r\n0\r\n\r\n", WriteTag::Complete, true);
        else enqueueWrite("\r\n", WriteTag::ChunkTrailer, true);
    } else {
        enqueueWrite(std::move(*piece), done ? WriteTag::Final : WriteTag::PartialBody, false, n);
    }
}

void OVLHTTPConnectionBase::continueSingleRange() {
    auto response = httpResponse_;
    if (!response || dead_ || bodyEnded_ || ranges_.empty()) return;
    if (queuedBodyBytes_ > kMaxQueuedBodyBytes - 1) return;
    const auto& r = ranges_.front();
    const uint64_t end = r.location + r.length;
    const uint64_t offset = response->offset();
    const uint64_t left = offset < end ? end - offset : 0;
    if (left == 0) return;
    auto piece = readBodyPiece(*response, std::min(left, kMaxQueuedBodyBytes - queuedBodyBytes_), true);
    if (!piece) return;
    const uint64_t n = piece->size();
    enqueueWrite(std::move(*piece), n >= left ? WriteTag::Complete : WriteTag::PartialRangeBody, false, n);
}

void OVLHTTPConnectionBase::continueMultiRange() {
    auto response = httpResponse_;
    if (!response || dead_ || bodyEnded_ || ranges_.empty()) return;
    if (queuedBodyBytes_ > kMaxQueuedBodyBytes - 1) return;
    for (;;) {
        const auto& r = ranges_[rangeIndex_];
        const uint64_t end = r.location + r.length;
        const uint64_t offset = response->offset();
        const uint64_t left = offset < end ? end - offset : 0;
        if (left == 0) {
            ++rangeIndex_;
            if (rangeIndex_ >= ranges_.size()) {
                enqueueWrite(rangesClosing_, closeAfterResponse_ ? WriteTag::Final : WriteTag::Complete, true);
                return;
            }
            enqueueWrite(rangesHeaders_[rangeIndex_], WriteTag::RangesPartHeader, true);
            response->setOffset(ranges_[rangeIndex_].location);
            continue;
        }
        auto piece = readBodyPiece(*response, std::min(left, kMaxQueuedBodyBytes - queuedBodyBytes_), true);
        if (!piece) return;
        const uint64_t n = piece->size();
        enqueueWrite(std::move(*piece), WriteTag::PartialRangesBody, false, n);
        return;
    }
}

void OVLHTTPConnectionBase::limitUnsentBytes(int bytes) {
    if (dead_) return;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

void OVLHTTPConnectionBase::handleEmptyRead() {
    // Nothing yet: the response wakes the connection when it has more.
    if (!httpResponse_->isDone()) return;
    // Done without more data: a chunked body still needs its last chunk; any other body
    // can only end with the close.
    if (chunked_ && ranges_.empty()) enqueueWrite("0\r\n\r\n", WriteTag::Complete, true);
    else disconnectAfterWrites();
}

void OVLHTTPConnectionBase::responseHasAvailableData(const std::shared_ptr<OVLHTTPResponse>& sender) {
    boost::asio::post(socket_.get_executor(),
                      [self = shared_from_this(), sender] { self->handleResponseHasAvailableData(sender); });
}

void OVLHTTPConnectionBase::handleResponseHasAvailableData(const std::shared_ptr<OVLHTTPResponse>& sender) {
    if (dead_) return;
    WriteBatch batch(*this);
    if (!sender || sender != httpResponse_) {
        OVLLogToFileOnly(this, fmt::format("{}: {} - Sender is not current httpResponse", selfDescription(),
                                        "responseHasAvailableData:"));
        return;
    }
    if (!sentResponseHeaders_) sendResponseHeadersAndBody();
    else if (ranges_.size() == 1) continueSingleRange();
    else if (ranges_.size() > 1) continueMultiRange();
    else continuePlainBody();
}

void OVLHTTPConnectionBase::responseDidAbort(const std::shared_ptr<OVLHTTPResponse>& sender) {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this(), sender] {
        if (self->dead_) return;
        if (!sender || sender != self->httpResponse_) {
            OVLLogToFileOnly(self.get(), fmt::format("{}: {} - Sender is not current httpResponse",
                                                  self->selfDescription(), "responseDidAbort:"));
            return;
        }
        self->disconnectAfterWrites();
    });
}

bool OVLHTTPConnectionBase::shouldDie() const {
    auto connection = request_.header("Connection");
    return !(connection && platform::equalsIgnoringASCIICase(*connection, "Keep-Alive"));
}

void OVLHTTPConnectionBase::finishResponse() {
    if (auto response = std::move(httpResponse_)) response->connectionDidClose();
    httpResponse_.reset();
    ranges_.clear();
    rangesHeaders_.clear();
    rangesBoundry_.clear();
    rangesClosing_.clear();
    rangeIndex_ = 0;
    queuedBodyBytes_ = 0;
    if (shouldDie()) {
        disconnect();
        return;
    }
    request_ = OVLHTTPMessage::request();
    numHeaderLines_ = 0;
    sentResponseHeaders_ = false;
    chunked_ = false;
    bodyEnded_ = false;
    idleSince_.store(loopNow().time_since_epoch().count());
    awaitingRequest_.store(true);
    readRequestHead();
}

// ---- the write queue ------------------------------------------------------------------

void OVLHTTPConnectionBase::enqueueWrite(const std::string& text, WriteTag tag, bool timed) {
    enqueueWrite(platform::Bytes(text.begin(), text.end()), tag, timed, 0);
}

void OVLHTTPConnectionBase::enqueueWrite(platform::Bytes data, WriteTag tag, bool timed, uint64_t bodyBytes) {
    enqueueWrite(BodyPiece{std::move(data), std::nullopt}, tag, timed, bodyBytes);
}

void OVLHTTPConnectionBase::enqueueWrite(BodyPiece piece, WriteTag tag, bool timed, uint64_t bodyBytes) {
    if (dead_) return;
    PendingWrite w;
    w.data = std::move(piece.data);
    w.file = piece.file;
    w.tag = tag;
    w.timed = timed;
    w.bodyBytes = bodyBytes;
    w.id = nextWriteId_++;
    // Nothing more is read for a body whose end is queued: a live response must not be
    // asked for more (and pull again) after its last piece.
    if (tag == WriteTag::Complete || tag == WriteTag::Final) bodyEnded_ = true;
    outbox_.push_back(std::move(w));
    schedulePump();
}

void OVLHTTPConnectionBase::schedulePump() {
    // What one handler queues (header and first body piece, a chunk and its lines) goes
    // out in one write once the handler is done.
    if (pumpScheduled_ || writing_ || pumping_ || batching_) return;
    pumpScheduled_ = true;
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->pumpScheduled_ = false;
        self->pumpWrites();
    });
}

void OVLHTTPConnectionBase::pumpWrites() {
    if (writing_ || pumping_ || dead_ || outbox_.empty()) return;
    // Writes go out at once while the socket takes them; what their completion queues (the
    // next body piece, the next kept-alive answer) follows in the same turn, up to a share
    // that leaves the thread to the other connections.
    static constexpr size_t kBytesPerTurn = 4u << 20;
    pumping_ = true;
    size_t written = 0;
    while (!dead_ && !outbox_.empty()) {
        if (written >= kBytesPerTurn) {
            pumping_ = false;
            schedulePump();
            return;
        }
        const ssize_t n = writeSome();
        if (n < 0) break;  // ended
        if (n == 0) {
            // Full: wait until the peer takes some. The deadline counts from the first wait
            // without progress.
            if (writeWaitingSince_.load() == 0) {
                writeWaitingSince_.store(loopNow().time_since_epoch().count());
                updateDeadline();
            }
            writing_ = true;
            socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& e) {
                self->writing_ = false;
                if (self->dead_) return;
                if (e) {
                    self->disconnect();
                    return;
                }
                self->pumpWrites();
            });
            break;
        }
        written += static_cast<size_t>(n);
        if (writeWaitingSince_.load() != 0) {
            writeWaitingSince_.store(0);
            updateDeadline();
        }
        accountWritten(static_cast<size_t>(n));
    }
    pumping_ = false;
    if (!dead_ && outbox_.empty() && disconnectAfterWrites_ && !writing_) disconnect();
}

ssize_t OVLHTTPConnectionBase::writeSome() {
    const PendingWrite& front = outbox_.front();
    ssize_t n;
    if (front.file) {
        off_t offset = static_cast<off_t>(front.file->offset + front.written);
        const size_t remaining = front.size() - front.written;
        // sendfile has no MSG_NOSIGNAL: a peer that is gone would raise SIGPIPE and end the
        // process. The thread that sends files holds the signal back for good (set once, not
        // twice per call) and takes it when it came.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        thread_local const bool pipeSignalHeldBack = pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr) == 0;
        (void)pipeSignalHeldBack;
        do {
            n = ::sendfile(socket_.native_handle(), front.file->fd, &offset, remaining);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EPIPE) {
            const timespec none{};
            ::sigtimedwait(&pipeSignal, nullptr, &none);
            errno = EPIPE;
        }
        // A file that shrank under us ends at 0 bytes: it cannot fill the announced body.
        if (n == 0) {
            disconnect();
            return -1;
        }
    } else {
        // Everything queued in memory goes out in one gathered write; a header followed by
        // a file region is held back for it, so both leave in one segment.
        std::array<iovec, 64> iov;
        size_t count = 0;
        bool fileFollows = false;
        for (const auto& w : outbox_) {
            if (w.file) {
                fileFollows = true;
                break;
            }
            if (count == iov.size()) break;
            iov[count++] = iovec{const_cast<uint8_t*>(w.data.data()) + w.written, w.data.size() - w.written};
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        do {
            n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (fileFollows ? MSG_MORE : 0));
        } while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        disconnect();
        return -1;
    }
    return n;
}

void OVLHTTPConnectionBase::accountWritten(size_t length) {
    // Each piece reports its own completion, in order; what they queue is sent by the
    // caller's loop once this write has been accounted for.
    while (!outbox_.empty()) {
        PendingWrite& front = outbox_.front();
        const size_t remaining = front.size() - front.written;
        if (remaining > 0 && length == 0) break;
        const size_t take = std::min(length, remaining);
        front.written += take;
        length -= take;
        if (front.written < front.size()) break;
        PendingWrite done = std::move(front);
        outbox_.pop_front();
        didWrite(done);
        if (dead_) return;
    }
}

void OVLHTTPConnectionBase::didWrite(const PendingWrite& write) {
    switch (write.tag) {
        case WriteTag::PartialHeader:
        case WriteTag::ChunkSizeLine:
        case WriteTag::RangesPartHeader:
            break;
        case WriteTag::PartialBody:
            queuedBodyBytes_ -= std::min(queuedBodyBytes_, write.bodyBytes);
            continuePlainBody();
            break;
        case WriteTag::ChunkBody:
            queuedBodyBytes_ -= std::min(queuedBodyBytes_, write.bodyBytes);
            break;
        case WriteTag::ChunkTrailer:
            continuePlainBody();
            break;
        case WriteTag::PartialRangeBody:
            queuedBodyBytes_ -= std::min(queuedBodyBytes_, write.bodyBytes);
            continueSingleRange();
            break;
        case WriteTag::PartialRangesBody:
            queuedBodyBytes_ -= std::min(queuedBodyBytes_, write.bodyBytes);
            continueMultiRange();
            break;
        case WriteTag::Complete:
            finishResponse();
            break;
        case WriteTag::Final:
            disconnect();
            break;
    }
}

platform::Clock::time_point OVLHTTPConnectionBase::loopNow() const {
    return config_->timerLoop ? config_->timerLoop->clock().now() : platform::Clock::system().now();
}

std::optional<platform::Clock::time_point> OVLHTTPConnectionBase::writeWaitingSince() const {
    const int64_t since = writeWaitingSince_.load();
    if (since == 0) return std::nullopt;
    return platform::Clock::time_point(platform::Clock::duration(since));
}

void OVLHTTPConnectionBase::updateDeadline() {
    // One deadline per connection: while a write waits, the peer's progress; else while a
    // head is awaited, the head (or kept-alive idle) time-out; else none (a live stream
    // waiting for its next piece).
    int64_t deadline = 0;
    if (const int64_t since = writeWaitingSince_.load(); since != 0) {
        const bool timed = !outbox_.empty() && outbox_.front().timed;
        deadline = since + std::chrono::duration_cast<platform::Clock::duration>(
                               timed ? kWriteHeaderTimeout : kWriteProgressTimeout)
                               .count();
    } else if (headDeadline_ != 0) {
        deadline = headDeadline_;
    }
    deadline_.store(deadline);
}

void OVLHTTPConnectionBase::checkDeadline(platform::Clock::time_point now) {
    const int64_t deadline = deadline_.load();
    if (deadline == 0 || now.time_since_epoch().count() < deadline) return;
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->onDeadline(); });
}

void OVLHTTPConnectionBase::onDeadline() {
    if (dead_) return;
    const int64_t deadline = deadline_.load();
    if (deadline == 0 || loopNow().time_since_epoch().count() < deadline) return;  // moved meanwhile
    if (writeWaitingSince_.load() != 0)
        OVLLogToFileOnly(this, fmt::format("{}: peer took no data in time, closing", selfDescription()));
    disconnect();
}

bool OVLHTTPConnectionBase::mayBeIdle(platform::Clock::time_point now) const {
    if (!awaitingRequest_.load() || evicted_.load() || hasUnreadBytes()) return false;
    const int64_t since = idleSince_.load();
    return since == 0 || now.time_since_epoch().count() - since >=
                             std::chrono::duration_cast<platform::Clock::duration>(kIdleBeforeEviction).count();
}

bool OVLHTTPConnectionBase::hasUnreadBytes() const {
    std::lock_guard lock(closeMutex_);
    int unread = 0;
    return socket_.is_open() && (::ioctl(const_cast<tcp::socket&>(socket_).native_handle(), FIONREAD, &unread) != 0 || unread > 0);
}

void OVLHTTPConnectionBase::stopIfIdle() {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->dead_) return;
        // A request whose bytes have arrived is answered: only a connection with nothing
        // unread from its peer goes.
        if (!self->awaitingRequest_.load()) {
            self->unmarkEvicted();
            return;
        }
        // A peer that sends a line now and then must not keep a place over the cap: what has
        // arrived is read first, and only a whole head keeps the connection.
        if (self->hasUnreadBytes()) {
            self->evictUnlessRequest_ = true;
            return;
        }
        self->disconnect();
    });
}

void OVLHTTPConnectionBase::disconnectAfterWrites() {
    disconnectAfterWrites_ = true;
    bodyEnded_ = true;
    if (outbox_.empty() && !writing_) disconnect();
}

void OVLHTTPConnectionBase::disconnect() {
    if (dead_) return;
    dead_ = true;
    awaitingRequest_.store(false);
    writeWaitingSince_.store(0);
    deadline_.store(0);
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    {
        std::lock_guard lock(closeMutex_);
        socket_.close(ec);
    }
    outbox_.clear();
    die();
}

void OVLHTTPConnectionBase::die() {
    if (auto response = std::move(httpResponse_)) response->connectionDidClose();
    httpResponse_.reset();
    if (auto server = server_.lock()) server->connectionDidDie(shared_from_this());
}

// ---- ranges -------------------------------------------------------------------------------

std::optional<std::vector<OVLHTTPConnectionBase::ByteRange>> OVLHTTPConnectionBase::parseRangeRequest(
    const std::string& header, uint64_t contentLength) {
    size_t eq = header.find('=');
    if (eq == std::string::npos) return std::nullopt;
    if (!platform::equalsIgnoringASCIICase(platform::trimmed(std::string_view(header).substr(0, eq)),
                                           "bytes"))
        return std::nullopt;
    std::string_view spec = platform::trimmed(std::string_view(header).substr(eq + 1));

    std::vector<ByteRange> ranges;
    size_t start = 0;
    for (;;) {
        size_t comma = spec.find(',', start);
        std::string_view piece = platform::trimmed(
            spec.substr(start, comma == std::string_view::npos ? spec.npos : comma - start));
        size_t dash = piece.find('-');
        if (dash == std::string_view::npos) {
            auto n = parseUnsigned(piece);
            if (!n || *n >= contentLength) return std::nullopt;
            ranges.push_back({*n, 1});
        } else {
            std::string_view first = platform::trimmed(piece.substr(0, dash));
            std::string_view last = platform::trimmed(piece.substr(dash + 1));
            if (first.empty() && last.empty()) return std::nullopt;
            if (first.empty()) {
                auto b = parseUnsigned(last);
                // A suffix of zero bytes asks for nothing; answering it would leave an
                // empty range that never completes.
                if (!b || *b == 0 || *b > contentLength) return std::nullopt;
                ranges.push_back({contentLength - *b, *b});
            } else if (last.empty()) {
                auto a = parseUnsigned(first);
                if (!a || *a >= contentLength) return std::nullopt;
                ranges.push_back({*a, contentLength - *a});
            } else {
                auto a = parseUnsigned(first);
                auto b = parseUnsigned(last);
                if (!a || !b || *a > *b || *b >= contentLength) return std::nullopt;
                ranges.push_back({*a, *b - *a + 1});
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (ranges.empty()) return std::nullopt;
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& x, const ByteRange& y) { return x.location < y.location; });
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].location < ranges[i - 1].location + ranges[i - 1].length) return std::nullopt;
    return ranges;
}

// ---- headers ----------------------------------------------------------------------------

std::string OVLHTTPConnectionBase::dateAsString(std::chrono::system_clock::time_point date) const {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string OVLHTTPConnectionBase::preprocessResponse(OVLHTTPMessage& response) {
    response.setHeader("Date", dateAsString(std::chrono::system_clock::now()));
    if (httpResponse_)
        for (auto& [name, value] : httpResponse_->httpHeaders()) response.setHeader(name, value);
    return response.serializedHeader();
}

std::string OVLHTTPConnectionBase::preprocessErrorResponse(OVLHTTPMessage& response) {
    response.setHeader("Date", dateAsString(std::chrono::system_clock::now()));
    if (httpResponse_)
        for (auto& [name, value] : httpResponse_->httpHeaders()) response.setHeader(name, value);
    return response.serializedHeader();
}

// ---- files under the document root ---------------------------------------------------------

std::optional<fs::path> OVLHTTPConnectionBase::filePathForURI(const std::string& uri) {
    const std::string& self = selfDescription();
    auto server = server_.lock();
    std::string root = server ? server->documentRoot() : std::string();
    if (root.empty()) {
        OVLLogToFileOnly(this, fmt::format("{}: No configured document root", self));
        return std::nullopt;
    }
    fs::path rootPath(root);
    if (!rootPath.is_absolute()) {
        OVLLogToFileOnly(this, fmt::format("{}: Document root is invalid file path", self));
        return std::nullopt;
    }
    root = rootPath.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();

    std::string_view path(uri);
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty() || path.front() != '/') return std::nullopt;
    auto decoded = percentDecoded(path);
    if (!decoded) {
        OVLLogToFileOnly(this, fmt::format("{}: Request for file outside document root", self));
        return std::nullopt;
    }
    fs::path full = fs::path(root + *decoded).lexically_normal();
    if (full.string().rfind(root + "/", 0) != 0) {
        OVLLogToFileOnly(this, fmt::format("{}: Request for file outside document root", self));
        return std::nullopt;
    }
    std::error_code ec;
    if (fs::is_directory(full, ec)) {
        for (const auto& name : directoryIndexFileNames()) {
            fs::path candidate = full / name;
            if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) return candidate;
        }
        return std::nullopt;
    }
    return full;
}

namespace {

// Opens `relative` beneath the directory `root` without following any link, so that the
// file opened is the one the path names. -1 with errno; ENOSYS when the path holds a link
// or the kernel cannot open beneath a directory (then the caller resolves it itself).
int openBeneath(int root, const std::string& relative) {
    static constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
#ifdef SYS_openat2
    static std::atomic<bool> noOpenat2{false};
    if (!noOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = kFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
        int fd;
        do {
            fd = static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
        } while (fd < 0 && errno == EAGAIN);
        if (fd >= 0) return fd;
        if (errno != ENOSYS && errno != E2BIG && errno != EPERM) {
            // A link on the way (ELOOP, EXDEV) is resolved by the caller.
            if (errno == ELOOP || errno == EXDEV) errno = ENOSYS;
            return -1;
        }
        noOpenat2.store(true, std::memory_order_relaxed);
    }
#endif
    // Component by component, following no link: a link anywhere goes the long way.
    int dir = ::dup(root);
    if (dir < 0) return -1;
    size_t start = 0;
    for (;;) {
        const size_t slash = relative.find('/', start);
        const std::string name = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const bool last = slash == std::string::npos;
        const int next = ::openat(dir, name.c_str(), (last ? kFlags : O_PATH | O_DIRECTORY | O_CLOEXEC) | O_NOFOLLOW);
        const int error = errno;
        ::close(dir);
        if (next < 0) {
            errno = (error == ELOOP || error == ENOTDIR) ? ENOSYS : error;
            return -1;
        }
        if (last) return next;
        dir = next;
        start = slash + 1;
    }
}

}  // namespace

std::shared_ptr<OVLHTTPResponse> OVLHTTPConnectionBase::httpResponseForMethod(const std::string& method,
                                                                              const std::string& uri) {
    // The usual case in one open beneath the document root's descriptor, one fstat and one
    // probe of the served files; directories and paths through links take the path walk.
    auto server = server_.lock();
    if (!server) return nullptr;
    auto root = server->documentRootDirectory();
    std::string_view path(uri);
    path = path.substr(0, path.find_first_of("?#"));
    if (!root || path.empty() || path.front() != '/') return resolvedFileResponse(method, uri);
    auto decoded = percentDecoded(path);
    if (!decoded) return resolvedFileResponse(method, uri);
    // A path with no "." or ".." component and no empty one is already in its normal form.
    const std::string& asked = *decoded;
    const bool normal = asked.find("//") == std::string::npos && asked.find("/./") == std::string::npos &&
                        asked.find("/../") == std::string::npos && !asked.ends_with("/.") && !asked.ends_with("/..");
    const std::string& rootPath = root->normalPath;
    const std::string full = normal ? rootPath + asked : fs::path(rootPath + asked).lexically_normal().string();
    if (full.size() <= rootPath.size() + 1 || full.compare(0, rootPath.size(), rootPath) != 0 ||
        full[rootPath.size()] != '/' || full.back() == '/')
        return resolvedFileResponse(method, uri);
    const std::string relative = full.substr(rootPath.size() + 1);
    const int fd = openBeneath(root->fd, relative);
    if (fd < 0) {
        if (errno == ENOENT) return nullptr;
        return resolvedFileResponse(method, uri);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool directory = S_ISDIR(st.st_mode);
        ::close(fd);
        return directory ? resolvedFileResponse(method, uri) : nullptr;
    }
    // No link was followed: the file's canonical path is the root's and the rest as asked.
    std::string served = root->canonicalPath + "/" + relative;
    // Only files the system handed out are served.
    if (!config_->servedFiles || !config_->servedFiles->isRegistered(served)) {
        ::close(fd);
        OVLLogToFileOnly(this, fmt::format("{}: Request for a file that was not handed out: {}", selfDescription(),
                                           redactedURI(uri)));
        return nullptr;
    }
    return std::make_shared<OVLFileResponse>(std::move(served), fd, static_cast<uint64_t>(st.st_size),
                                             weak_from_this());
}

std::shared_ptr<OVLHTTPResponse> OVLHTTPConnectionBase::resolvedFileResponse(const std::string&,
                                                                             const std::string& uri) {
    auto path = filePathForURI(uri);
    if (!path) return nullptr;
    auto server = server_.lock();
    if (!server) return nullptr;
    // Only files the system handed out are served, and never through a link that leads
    // out of the document root.
    std::error_code ec;
    fs::path canonical = fs::canonical(*path, ec);
    if (ec || !fs::is_regular_file(canonical, ec)) return nullptr;
    // The root's own resolution is kept per thread for as long as the root is the same path:
    // resolving it again for every request cost as much as the request's own file.
    thread_local std::pair<std::string, fs::path> resolvedRoot;
    const std::string root = server->documentRoot();
    if (resolvedRoot.first != root || resolvedRoot.second.empty()) {
        resolvedRoot = {root, fs::canonical(root, ec)};
        if (ec) resolvedRoot.second.clear();
    }
    const fs::path& canonicalRoot = resolvedRoot.second;
    if (canonicalRoot.empty() || !isWithin(canonical, canonicalRoot)) {
        OVLLogToFileOnly(this, fmt::format("{}: Request for file outside document root", selfDescription()));
        return nullptr;
    }
    if (!config_->servedFiles || !config_->servedFiles->isRegistered(canonical)) {
        OVLLogToFileOnly(this, fmt::format("{}: Request for a file that was not handed out: {}",
                                        selfDescription(), redactedURI(uri)));
        return nullptr;
    }
    return std::make_shared<OVLFileResponse>(canonical.string(), weak_from_this());
}

const std::string& OVLHTTPConnectionBase::selfDescription() const {
    std::call_once(selfDescriptionOnce_, [this] {
        selfDescription_ = fmt::format("{}[{}]", OVLClassNameOf(typeid(*this)), fmt::ptr(this));
    });
    return selfDescription_;
}

}  // namespace orv
