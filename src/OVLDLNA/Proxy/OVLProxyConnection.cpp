/*
 * Serves one receiver connection as a proxy: it reads one GET or HEAD request, maps its path to an
 * upstream URL, and streams the origin's answer back with rewritten DLNA headers. Upstream
 * callbacks are posted onto the socket's executor, where a generation number drops those of a
 * cancelled download. Body bytes go through a chunk queue written one chunk at a time; past the
 * queue limits the download is cancelled and later resumed by Range from filePosition_. A
 * repeating monitor tick watches for a stalled receiver, a stalled origin and a busy run loop, and
 * closing ends in the idempotent doClose().
 */
#include "OVLDLNA/Proxy/OVLProxyConnection.h"

#include <strings.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Server/OVLHTTPMessage.h"
#include "OVLDLNA/Server/OVLRemoteAddressPolicy.h"
#include "OVLDLNA/Proxy/OVLProxyContext.h"
#include "OVLDLNA/Proxy/OVLProxyServiceImpl.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererDevice.h"
#include "platform/StringHelpers.h"
#include "platform/URLResolution.h"

namespace orv {

using boost::asio::ip::tcp;

namespace {

// Header names are compared without regard to case, as HTTP requires; headerValue, removeHeader
// and setHeader all match through this.
bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Returns the value of the first header with this name; later duplicates are ignored. An empty
// result means the header is absent, which differs from a present header with an empty value.
std::optional<std::string> headerValue(const OVLProxyConnection::Headers& headers, const char* name) {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return v;
    return std::nullopt;
}

// Drops every header of this name, in any spelling, and keeps the rest in their order.
void removeHeader(OVLProxyConnection::Headers& headers, const char* name) {
    headers.erase(std::remove_if(headers.begin(), headers.end(), [name](const auto& h) { return sameName(h.first, name); }),
                  headers.end());
}

// Replaces the value of the first header of this name in place, keeping its spelling and position,
// and removes any later duplicates; if none exists the header is appended with the given spelling.
// E.g. "Range: a" and "range: b" with a new value "c" leave a single "Range: c".
void setHeader(OVLProxyConnection::Headers& headers, const char* name, std::string value) {
    auto first = std::find_if(headers.begin(), headers.end(), [name](const auto& h) { return sameName(h.first, name); });
    if (first == headers.end()) {
        headers.emplace_back(name, std::move(value));
        return;
    }
    first->second = std::move(value);
    headers.erase(std::remove_if(first + 1, headers.end(), [name](const auto& h) { return sameName(h.first, name); }),
                  headers.end());
}

// Only http and https targets are accepted upstream; openConnectionForHTTPMessage answers 404 for
// any other scheme.
bool isHttpScheme(boost::urls::scheme id) { return id == boost::urls::scheme::http || id == boost::urls::scheme::https; }

// Loopback and link-local hosts may be fetched only when the media URL itself named one.
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Builds a response head: the status line with the message class's reason phrase, each header as
// "name: value" with CRLF, and the empty line that ends the head. E.g. 405 with Allow gives the
// status line, "Allow: GET, HEAD", then a blank line.
std::string serialise(int status, const OVLProxyConnection::Headers& headers) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, OVLHTTPMessage::reasonPhrase(status));
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    return out;
}

}  // namespace

// Runs work on the socket's executor holding only a weak reference while queued, so work posted
// for a connection that has since been destroyed is dropped. Timer and HTTP-client callbacks reach
// the connection's state through this.
template <class F>
void OVLProxyConnection::onStrand(F work) {
    boost::asio::post(asyncSocket_.get_executor(), [weak = weak_from_this(), work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

// The service's configuration, HTTP client and shared byte total are taken once here; the peer
// address is read from the socket and left empty when it cannot be read.
OVLProxyConnection::OVLProxyConnection(tcp::socket socket, std::shared_ptr<OVLProxyServiceImpl> service)
    : asyncSocket_(std::move(socket)),
      proxyService_(service),
      config_(service->config()),
      http_(service->http()),
      totalEnqueued_(service->totalEnqueued()),
      requestingHost_([this] {
          boost::system::error_code ec;
          auto peer = asyncSocket_.remote_endpoint(ec);
          return ec ? std::string() : peer.address().to_string();
      }()) {}

// Bytes still counted as queued are given back to the service-wide total so that limit is not held
// by a destroyed connection; doClose() zeroes the count, so nothing is given back twice.
OVLProxyConnection::~OVLProxyConnection() {
    if (urlConnection_) urlConnection_->cancel();
    headerTimer_.cancel();
    timerSource_.cancel();
    if (bytesCurrentlyEnqueued_) *totalEnqueued_ -= bytesCurrentlyEnqueued_;
    OVLLogMessage(this, fmt::format("{} Deallocated.", description()));
}

// Atomically moves a connection that has not read a request yet to evicted. This and the exchange
// in onRequestRead race on phase_, so exactly one wins; a request read after eviction is then
// dropped.
bool OVLProxyConnection::claimIfAwaitingRequest() {
    int expected = kAwaitingRequest;
    return phase_.compare_exchange_strong(expected, kEvicted);
}

// Claims a connection only when it has read its request and a write to the receiver is in progress
// (writeStartedTicks_ not kNoWrite); the compare-exchange lets the claim succeed once.
bool OVLProxyConnection::claimAnswered() {
    int expected = kRequested;
    return writeStartedTicks_.load() != kNoWrite && phase_.compare_exchange_strong(expected, kEvicted);
}

// The clock time at which the pending write began, rebuilt from the stored ticks; empty when no
// write is in flight or the request phase has moved on.
std::optional<platform::Clock::time_point> OVLProxyConnection::answerWaitingSince() const {
    const int64_t ticks = writeStartedTicks_.load();
    if (ticks == kNoWrite || phase_.load() != kRequested) return std::nullopt;
    return platform::Clock::time_point(platform::Clock::duration(ticks));
}

// Posted so the close runs on the executor with the other state changes; the reason is set first
// so doClose() logs it.
void OVLProxyConnection::evict() {
    onStrand([](OVLProxyConnection& c) {
        c.closureReason_ = "Given up for a new connection";
        c.doClose();
    });
}

std::string OVLProxyConnection::description() const {
    return fmt::format("[OVLProxyConnection {}] (pos={})", fmt::ptr(this), filePosition_);
}

// proxyURL_ and reqURL_ are read and written under mutex_, unlike the state used only on the
// executor.
std::string OVLProxyConnection::proxyURL() const {
    std::lock_guard lock(mutex_);
    return proxyURL_;
}

void OVLProxyConnection::setProxyURL(std::string url) {
    std::lock_guard lock(mutex_);
    proxyURL_ = std::move(url);
}

std::string OVLProxyConnection::reqURL() const {
    std::lock_guard lock(mutex_);
    return reqURL_;
}

// A fixed byte sequence queued after a Shoutcast head; built once as a function-local static and
// shared by every connection.
const std::vector<uint8_t>& OVLProxyConnection::dummyID3v2Header() {
    static const std::vector<uint8_t> header{0x49, 0x44, 0x33, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    return header;
}

// ---------------------------------------------------------------- the receiver's request

bool OVLProxyConnection::open() {
    // The monitor first fires after monitorDelay, then a repeating timer takes over at
    // monitorInterval. Its handle is stored in timerSource_ on the executor, or cancelled at once
    // if the connection closed meanwhile, so doClose() and the destructor cancel whichever timer
    // is current.
    std::weak_ptr<OVLProxyConnection> weak = weak_from_this();
    auto& loop = *config_->timerLoop;
    timerSource_ = loop.scheduleAfter(config_->monitorDelay, [weak, &loop, interval = config_->monitorInterval] {
        auto self = weak.lock();
        if (!self) return;
        self->onStrand([](OVLProxyConnection& c) { c.monitorTick(); });
        auto repeating = loop.scheduleRepeating(interval, [weak] {
            if (auto s = weak.lock()) s->onStrand([](OVLProxyConnection& c) { c.monitorTick(); });
        });
        self->onStrand([repeating](OVLProxyConnection& c) {
            if (c.closed_) repeating.cancel();
            else c.timerSource_ = repeating;
        });
    });
    // If no request head has been read within requestHeaderTimeout, closing the socket aborts the
    // pending read; onRequestRead then sees operation_aborted and records the header time-out.
    headerTimer_ = loop.scheduleAfter(config_->requestHeaderTimeout, [weak] {
        if (auto self = weak.lock())
            self->onStrand([](OVLProxyConnection& c) {
                if (c.requestRead_ || c.closed_) return;
                boost::system::error_code ignored;
                c.asyncSocket_.close(ignored);
            });
    });
    onStrand([](OVLProxyConnection& c) {
        // The read keeps the connection alive: it writes into readBuffer_ until it completes,
        // also when the socket was closed under it.
        boost::asio::async_read_until(
            c.asyncSocket_, boost::asio::dynamic_buffer(c.readBuffer_, c.config_->maxRequestHeaderBytes), "\r\n\r\n",
            [self = c.shared_from_this()](const boost::system::error_code& ec, size_t n) { self->onRequestRead(ec, n); });
    });
    // Always answers true; failures show up later through the read and timer callbacks.
    return true;
}

// Called once the head ends with an empty line or the read fails; a head longer than
// maxRequestHeaderBytes makes the read fail and the connection closes.
void OVLProxyConnection::onRequestRead(const boost::system::error_code& ec, size_t bytes) {
    if (closed_) return;
    headerTimer_.cancel();
    int awaiting = kAwaitingRequest;
    // Errors skip the exchange so they are reported and closed below whatever phase_ holds.
    if (!ec && !phase_.compare_exchange_strong(awaiting, kRequested)) return;  // given up: evict() closes it
    if (ec) {
        OVLLogMessage(this, fmt::format("{} Socket disconnected with error: {}", description(), ec.message()));
        // operation_aborted arrives here when the header timer closed the socket under the read.
        closureReason_ = ec == boost::asio::error::operation_aborted ? "Request header timed out" : ec.message();
        if (auto service = proxyService_.lock()) service->closeProxyConnection(shared_from_this());
        else doClose();
        return;
    }
    requestRead_ = true;
    OVLHTTPMessage request = OVLHTTPMessage::request();
    // Only the head is parsed; any bytes read past its end stay in readBuffer_.
    const std::string header = readBuffer_.substr(0, bytes);
    readBuffer_.erase(0, bytes);
    size_t start = 0;
    bool valid = true;
    // Each CRLF-separated line is appended until the message rejects one, including the empty line
    // that closes the head; start steps over the two CRLF bytes each time.
    while (valid && start < header.size()) {
        size_t end = header.find("\r\n", start);
        if (end == std::string::npos) end = header.size();
        valid = request.appendLine(std::string_view(header).substr(start, end - start));
        start = end + 2;
    }
    OVLLogMessage(this, fmt::format("{} {} {}", description(), request.method(), OVLCommon::URLForLog(request.uri())));
    if (!valid || !request.isHeaderComplete()) {
        OVLLogMessage(this, fmt::format("{} Header incomplete", description()));
        closeBecause("Header incomplete");
        return;
    }
    // Fetching media needs no more; anything else would have the origin act on a receiver's word.
    if (request.method() != "GET" && request.method() != "HEAD") {
        OVLLogMessage(this, fmt::format("{} Method not allowed. Sending 405 response.", description()));
        sendResponseWithCode(405, {{"Allow", "GET, HEAD"}});
        return;
    }
    // Icy metadata is sent to the receiver only when it asked with exactly "icy-metadata: 1"; any
    // other value or no header leaves it off.
    useIcyProtocol_ = request.header("icy-metadata") == std::optional<std::string>("1");
    httpMethod_ = request.method();
    if (urlConnection_) OVLLogMessage(this, "FIXME: the support for pipelined requests is unstable");
    // The disconnect watch starts only when an upstream fetch was set up; an invalid URL has
    // already been answered with 404 and closes through the queue.
    if (openConnectionForHTTPMessage(request.method(), request.uri(), request.headers())) watchForDisconnect();
}

// Nothing more is read as a request; reading on only tells when the receiver goes away.
void OVLProxyConnection::watchForDisconnect() {
    // A read without error just re-arms the watch. End of stream is only logged, and an abort
    // comes from closing the socket and is ignored; other errors close the connection through the
    // service.
    asyncSocket_.async_read_some(boost::asio::buffer(watchBuffer_),
                                 [weak = weak_from_this()](const boost::system::error_code& ec, size_t) {
                                     auto self = weak.lock();
                                     if (!self || self->closed_) return;
                                     if (!ec) return self->watchForDisconnect();
                                     if (ec == boost::asio::error::eof) {
                                         OVLLogMessage(self.get(), "Read stream closed on socket.");
                                         return;
                                     }
                                     if (ec == boost::asio::error::operation_aborted) return;
                                     OVLLogMessage(self.get(), fmt::format("Socket disconnected with error: {}", ec.message()));
                                     self->closureReason_ = ec.message();
                                     if (auto service = self->proxyService_.lock())
                                         service->closeProxyConnection(self);
                                 });
}

// Two path forms are accepted: "/proxy/<token>" resolves through the service's context for that
// token, which is kept in context_ for the header choices later, while any other path must be a
// mangled URL the service issued. E.g. "/proxy/abc/x" or "/" gives no URL and the receiver gets
// 404.
std::optional<std::string> OVLProxyConnection::URLFromProxyPath(const std::string& target) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    std::vector<std::string> components;
    for (auto segment : parsed->segments()) components.emplace_back(segment);
    if (components.empty() || (components.size() == 1 && components[0].empty())) return std::nullopt;
    if (components[0] == "proxy") {
        if (components.size() != 2) return std::nullopt;
        auto service = proxyService_.lock();
        context_ = service ? service->contextForToken(components[1]) : nullptr;
        if (!context_) return std::nullopt;
        return context_->URL();
    }
    auto service = proxyService_.lock();
    return service ? service->issuedMangledURLForTarget(target) : std::nullopt;
}

// A request is a stream when its context is a Shoutcast one or the upstream URL ends with ";" plus
// the Shoutcast default filename; such requests lose their Range and go upstream as GET.
bool OVLProxyConnection::isStreamRequest() const {
    static const std::string kStreamSuffix =
        ";" + OVLMediaItem::defaultFilenameForAppType(OVLAppType::Shoutcast).value_or("shoutcast.mp3");
    if (context_ && context_->applicationType() == static_cast<int32_t>(OVLAppType::Shoutcast)) return true;
    return upstreamURL_.size() >= kStreamSuffix.size() &&
           upstreamURL_.compare(upstreamURL_.size() - kStreamSuffix.size(), kStreamSuffix.size(), kStreamSuffix) == 0;
}

// The method argument is not read; the receiver's method is already in httpMethod_.
bool OVLProxyConnection::openConnectionForHTTPMessage(const std::string&, const std::string& target,
                                                      Headers headers) {
    {
        std::lock_guard lock(mutex_);
        reqURL_ = target;
    }
    auto url = URLFromProxyPath(target);
    auto parsed = url ? boost::urls::parse_uri(*url) : boost::system::result<boost::urls::url_view>();
    if (!url || !parsed || !isHttpScheme(parsed->scheme_id()) || parsed->host().empty()) {
        OVLLogMessage(this, fmt::format("{} Invalid URL. Sending 404 response.", description()));
        sendResponseWithCode(404);
        return false;
    }
    upstreamURL_ = *url;
    // A local upstream URL lets this connection's fetches, redirects included, reach local
    // addresses; otherwise every request is sent with refuseLocalTargets set.
    allowLocalTargets_ = OVLRemoteAddressPolicy::isLocalURL(upstreamURL_);
    // Announces the start with the proxy URL the receiver used, built from proxyURL() and the
    // request target.
    config_->gateway->Post(OVL_PROXY_CONNECTION_STARTED_NOTIFICATION, shared_from_this(), true,
                           {{OVLProxyConnectionURLKey, proxyURL() + target}});
    // Any earlier download of this connection is cancelled before the new one starts.
    closeConnectionToExternalServer();

    // A receiver's HEAD goes upstream as HEAD, except for streams, which are always fetched with
    // GET.
    std::string upstreamMethod = httpMethod_;
    if (isStreamRequest()) {
        removeHeader(headers, "Range");
        removeHeader(headers, "X-REMOVED");
        upstreamMethod = "GET";
    } else {
        removeHeader(headers, "X-REMOVED");
        // Range is parsed only while not throttling; its start becomes filePosition_, from which
        // body bytes count on and from which a resume restarts.
        if (!throttling_) {
            if (auto range = headerValue(headers, "Range")) {
                bool multiple = false;
                if (parseRange(*range, filePosition_, rangeTo_, multiple)) {
                    if (multiple)
                        OVLLogMessage(this, "WARNING: MULTIPLE RANGES REQUESTED! This is very rare and therefore "
                                            "unhandled by the proxy");
                    OVLLogMessage(this, fmt::format("Requested range {}-{}", filePosition_, rangeTo_));
                }
            }
        }
    }
    // Credentials the receiver sent are meant for us, never for the origin.
    for (const char* name : {"Cookie", "Authorization", "Proxy-Authorization"}) removeHeader(headers, name);
    // No request body is ever passed on, so none may be announced.
    removeHeader(headers, "Content-Length");
    removeHeader(headers, "Transfer-Encoding");
    removeHeader(headers, "Expect");
    // The upstream always sees this proxy's user agent in place of the receiver's.
    setHeader(headers, "User-Agent", kUserAgent);
    auto request = URLRequestWithURL(upstreamURL_, headers, upstreamMethod);
    // Up to three restarts are allowed for time-outs, lost connections and stalled downloads.
    retryCounter_ = 3;
    openConnectionWithRequest(request);
    return true;
}

// Reads only the first range of a bytes list; each side is read as digits up to the first
// non-digit, and an empty side gives 0. E.g. "bytes=100-199, 300-" gives from 100, to 199 and
// multiple true; "bytes=500-" gives to 0, which resumeExternalConnection sends as an open end.
bool OVLProxyConnection::parseRange(const std::string& value, uint64_t& from, uint64_t& to, bool& multiple) {
    const auto equals = value.find('=');
    if (equals == std::string::npos) return false;
    const auto unit = platform::trimmed(std::string_view(value).substr(0, equals));
    // The unit must be "bytes" in any case; other units make the header be ignored.
    if (unit.size() != 5 || strncasecmp(unit.data(), "bytes", 5) != 0) return false;
    const std::string list(platform::trimmed(std::string_view(value).substr(equals + 1)));
    if (list.empty()) return false;
    multiple = list.find(',') != std::string::npos;
    const std::string first = list.substr(0, list.find(','));
    const auto dash = first.find('-');
    if (dash == std::string::npos) return false;
    auto number = [](std::string_view text) -> uint64_t {
        text = platform::trimmed(text);
        uint64_t n = 0;
        for (char c : text) {
            if (c < '0' || c > '9') break;
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        return n;
    };
    from = number(std::string_view(first).substr(0, dash));
    to = number(std::string_view(first).substr(dash + 1));
    return true;
}

// ---------------------------------------------------------------- the upstream download

OVLProxyConnection::UpstreamRequest OVLProxyConnection::URLRequestWithURL(const std::string& url,
                                                                         const Headers& headers,
                                                                         const std::string& method) const {
    // The Host header is set to the URL's host, with its port when the URL names one, since the
    // receiver's Host named this proxy; a URL that does not parse keeps the headers as given.
    UpstreamRequest request{url, method, headers};
    if (auto parsed = boost::urls::parse_uri(url)) {
        std::string host(parsed->encoded_host());
        if (parsed->has_port()) host = fmt::format("{}:{}", host, std::string(parsed->port()));
        setHeader(request.headers, "Host", host);
    }
    return request;
}

// Starts a fresh fetch: throttling is cleared, the request is kept as urlRequest_ (whose headers
// and method every redirect hop reuses) and as effectiveURLRequest_ (the current target, used by
// retries and resumes), and the redirect count restarts at zero.
void OVLProxyConnection::openConnectionWithRequest(const UpstreamRequest& request) {
    throttling_ = false;
    urlRequest_ = request;
    effectiveURLRequest_ = request;
    redirects_ = 0;
    startUpstream(request);
}

// Each start bumps generation_ and every callback carries the value it started with, so events of
// a replaced or cancelled download are dropped on the executor.
void OVLProxyConnection::startUpstream(const UpstreamRequest& request) {
    if (urlConnection_) urlConnection_->cancel();
    const uint64_t generation = ++generation_;
    platform::HttpRequest http;
    http.url = request.url;
    http.method = request.method;
    http.headers = request.headers;
    // Redirects are followed here, so each hop gets its own Host header, counts against
    // kMaxRedirects and is a new request with the same local-target rule.
    http.followRedirects = false;
    http.connectTimeout = std::chrono::seconds(10);
    http.idleTimeout = std::chrono::seconds(10);
    http.timeout = std::chrono::milliseconds(0);
    http.refuseLocalTargets = !allowLocalTargets_;
    http.allowHTTP09 = true;  // Shoutcast servers answer "ICY 200 OK"

    std::weak_ptr<OVLProxyConnection> weak = weak_from_this();
    // Every client event is moved onto the executor; a destroyed connection drops it.
    auto post = [weak](auto work) {
        if (auto self = weak.lock()) self->onStrand(std::move(work));
    };
    platform::HttpStreamEvents events;
    events.onResponse = [post, generation](const platform::HttpResponseHead& head) {
        // A redirect head is handed to onUpstreamRedirect and answers false; any other head is
        // passed to onUpstreamResponse and answers true.
        if (auto location = platform::redirectLocation(head)) {
            post([generation, status = head.status, location = *location, from = head.url](OVLProxyConnection& c) {
                c.onUpstreamRedirect(generation, status, location, from);
            });
            return false;
        }
        post([generation, head](OVLProxyConnection& c) { c.onUpstreamResponse(generation, head); });
        return true;
    };
    events.onData = [post, generation](platform::Bytes data) {
        post([generation, data = std::move(data)](OVLProxyConnection& c) mutable {
            c.onUpstreamData(generation, std::move(data));
        });
    };
    events.onComplete = [post, generation](platform::HttpResponse response) {
        post([generation, response = std::move(response)](OVLProxyConnection& c) {
            c.onUpstreamComplete(generation, response);
        });
    };
    // Without an HTTP client the failure goes through the same completion path as any other,
    // ending in a 500 or a close.
    if (!http_) {
        platform::HttpResponse failed;
        failed.error = "No HTTP client";
        events.onComplete(std::move(failed));
        return;
    }
    urlConnection_ = http_->stream(std::move(http), std::move(events));
}

// A relative Location is resolved against the URL that answered, or against the current request's
// URL when the head names none. Too many hops or an unsupported target end the fetch through
// onUpstreamComplete as a failure.
void OVLProxyConnection::onUpstreamRedirect(uint64_t generation, int status, const std::string& location,
                                            const std::string& from) {
    if (generation != generation_ || closed_ || !urlRequest_) return;
    const auto step = platform::followRedirect(status, from.empty() ? effectiveURLRequest_->url : from, location,
                                               redirects_, kMaxRedirects);
    if (step.outcome != platform::RedirectStep::Outcome::Follow) {
        platform::HttpResponse failure;
        failure.error = step.outcome == platform::RedirectStep::Outcome::TooMany
                            ? "Too many redirects"
                            : "Redirect to an unsupported location";
        failure.failure = platform::HttpResponse::Failure::Other;
        onUpstreamComplete(generation, failure);
        return;
    }
    // Each hop reuses the first request's headers and method, with Host set for the new URL.
    effectiveURLRequest_ = URLRequestWithURL(step.url, urlRequest_->headers, urlRequest_->method);
    const int redirects = redirects_;
    startUpstream(*effectiveURLRequest_);
    redirects_ = redirects;
}

void OVLProxyConnection::onUpstreamResponse(uint64_t generation, const platform::HttpResponseHead& head) {
    if (generation != generation_ || closed_) return;
    if (expectingResume_) {
        // The rest of the body must start exactly where the receiver's copy stops.
        expectingResume_ = false;
        const std::string expected = fmt::format("bytes {}-", filePosition_);
        const auto range = head.header("Content-Range");
        // E.g. with filePosition_ 1000 the answer must be 206 with a Content-Range starting "bytes
        // 1000-"; a 200 or another start would splice the wrong bytes into the receiver's copy, so
        // the connection instead closes after what is already queued.
        if (head.status != 206 || !range || range->rfind(expected, 0) != 0) {
            OVLLogMessage(this, fmt::format("{} The remote server did not resume at byte {} (status {})", description(),
                                            filePosition_, head.status));
            closeConnectionToExternalServer();
            markToClose("Remote server cannot resume");
            sendDataToRequester();
        }
        return;
    }
    // Once the head has gone to the receiver later heads are ignored; before that, a restarted
    // fetch rebuilds response_.
    if (responseSent_) return;
    buildResponseHeader(head);
}

// Content type and DLNA features come from the context's media item and renderer when there is
// one, else from the URL's name. The item's type is mapped for the device; when the capabilities
// offer both a type and features they are used, otherwise the mapped type goes with the item's
// DLNA_PN only when mapping left the type unchanged.
void OVLProxyConnection::buildResponseHeader(const platform::HttpResponseHead& head) {
    std::optional<std::string> fileName;
    std::optional<std::string> itemType;
    std::optional<std::string> itemDLNA;
    std::shared_ptr<OVLRendererDevice> device;
    if (context_) {
        device = context_->requestingRendererDevice();
        if (auto item = context_->mediaItem()) {
            fileName = item->filename();
            if (auto resource = item->mainResource()) {
                if (auto t = resource->contentType(); t && !t->empty()) itemType = t;
                if (auto pn = resource->DLNA_PN(); pn && !pn->empty()) itemDLNA = pn;
            }
        }
    } else if (isStreamRequest()) {
        // For a stream the whole URL is used as the name for the type lookup.
        fileName = upstreamURL_;
    } else if (auto parsed = boost::urls::parse_uri(upstreamURL_)) {
        fileName = std::string(parsed->path());
    }

    const auto& capabilities = *config_->capabilities;
    std::optional<std::string> type;
    std::optional<std::string> features;
    if (itemType) {
        const std::string mapped = device ? capabilities.mappedContentType(*itemType, *device) : *itemType;
        std::string offeredType;
        std::optional<std::string> offeredFeatures;
        if (device) capabilities.getContentType(&offeredType, &offeredFeatures, mapped, *device);
        if (!offeredType.empty() && offeredFeatures) {
            type = offeredType;
            features = offeredFeatures;
        } else {
            type = mapped;
            if (mapped == *itemType && itemDLNA) features = itemDLNA;
            else features = OVLMediaItem::dlnaExtensionsForContentType(mapped);
        }
    } else if (fileName) {
        const std::string mapped = device ? capabilities.mappedPath(*fileName, *device) : *fileName;
        type = OVLCommon::GetMIMETypeForFileAtPath(mapped);
        features = OVLMediaItem::dlnaExtensionsForFileAtPath(mapped);
    }

    Headers headers;
    // Upstream headers are copied with duplicates folded into one: the first spelling is kept and
    // the last value wins.
    for (const auto& [name, value] : head.headers) setHeader(headers, name.c_str(), value);
    if (type) setHeader(headers, "Content-type", *type);
    if (features && !features->empty()) setHeader(headers, "contentFeatures.dlna.org", *features);
    else removeHeader(headers, "contentFeatures.dlna.org");
    setHeader(headers, "transferMode.dlna.org", "Streaming");
    setHeader(headers, "Connection", "Keep-Alive");
    setHeader(headers, "Date", OVLCommon::dateAsString(std::chrono::system_clock::now()));
    removeHeader(headers, "Etag");
    // The body goes on as the plain bytes the client decoded, ended by closing.
    removeHeader(headers, "Transfer-Encoding");
    // Ranges are advertised only when the answer carries a length.
    if (headerValue(headers, "Content-length")) setHeader(headers, "Accept-Ranges", "bytes");
    else removeHeader(headers, "Accept-Ranges");

    // A head without a status is sent as 200.
    const std::string text = serialise(head.status ? head.status : 200, headers);
    icyHeaderFromStatus_.clear();
    if (head.statusLine.rfind("ICY ", 0) == 0) {
        // The client parsed the Shoutcast header; the receiver may want it as it came.
        std::string icy = head.statusLine + "\r\n";
        // Each header is written as "name:value", without a space after the colon.
        for (const auto& [name, value] : head.headers) icy += name + ":" + value + "\r\n";
        icyHeaderFromStatus_ = bytesOf(icy + "\r\n");
    }
    // An upstream HEAD has no body to wait for, so its head is queued and sent at once; for GET
    // the head waits in response_ until the first body bytes show whether a Shoutcast head goes
    // instead.
    if (urlRequest_ && urlRequest_->method == "HEAD") {
        enqueueDataChunk(OVLProxyDataChunk::headerChunkWithData(bytesOf(text)), true);
        OVLLogMessage(this, fmt::format("{} Response: {}", description(), OVLCommon::escapedForLog(text, 2048)));
        responseSent_ = true;
    } else {
        response_ = bytesOf(text);
    }
}

// Splits a chunk that starts with "ICY " at the first empty line: header takes everything up to
// and including the CRLF pair, remainder the rest. E.g. "ICY 200 OK", "icy-name:x", an empty line
// and then "AB" give remainder "AB". Without the terminator the whole chunk becomes header and
// remainder is empty.
bool OVLProxyConnection::tryExtractShoutcastResponseFromChunk(const std::vector<uint8_t>& chunk,
                                                              std::vector<uint8_t>& header,
                                                              std::vector<uint8_t>& remainder) {
    static const std::string kICY = "ICY ";
    if (chunk.size() < 4 || !std::equal(kICY.begin(), kICY.end(), chunk.begin())) return false;
    OVLLogMessage(nullptr, "Shoutcast response detected.");
    static const std::string kEnd = "\r\n\r\n";
    auto end = std::search(chunk.begin() + 4, chunk.end(), kEnd.begin(), kEnd.end());
    if (end == chunk.end()) {
        OVLLogMessage(nullptr, "ERROR! Shoutcast response header does not end in this chunk!");
        header = chunk;
        remainder.clear();
        return true;
    }
    header.assign(chunk.begin(), end + 4);
    remainder.assign(end + 4, chunk.end());
    return true;
}

void OVLProxyConnection::onUpstreamData(uint64_t generation, std::vector<uint8_t> data) {
    // During a resume, data waits for onUpstreamResponse to confirm the range start; anything
    // before that is dropped.
    if (generation != generation_ || closed_ || expectingResume_) return;
    if (responseSent_) {
        // Once marked to close, further bytes are dropped and the queue only drains toward
        // closing.
        if (shouldCloseConnection_) return sendDataToRequester();
        enqueueDataChunk(OVLProxyDataChunk::bodyChunkWithData(std::move(data)), true);
        return;
    }
    // A Shoutcast header may come in pieces: it is split off once it is whole.
    if (!pendingIcy_.empty() || (data.size() >= 4 && std::equal(data.begin(), data.begin() + 4, "ICY "))) {
        pendingIcy_.insert(pendingIcy_.end(), data.begin(), data.end());
        static const std::string kEnd = "\r\n\r\n";
        const bool whole = std::search(pendingIcy_.begin(), pendingIcy_.end(), kEnd.begin(), kEnd.end()) != pendingIcy_.end();
        // Bytes keep collecting until the empty line arrives or maxRequestHeaderBytes is reached;
        // what has collected is then handled as one chunk.
        if (!whole && pendingIcy_.size() < config_->maxRequestHeaderBytes) return;
        data = std::move(pendingIcy_);
        pendingIcy_.clear();
    }
    std::vector<uint8_t> icyHeader;
    std::vector<uint8_t> body;
    bool icy = false;
    // When the client already parsed an ICY status line, the head rebuilt from it is used and all
    // the data is body.
    if (!icyHeaderFromStatus_.empty()) {
        OVLLogMessage(this, "Shoutcast response detected.");
        icy = true;
        icyHeader = icyHeaderFromStatus_;
        body = std::move(data);
    } else {
        icy = tryExtractShoutcastResponseFromChunk(data, icyHeader, body);
        if (!icy) body = std::move(data);
    }
    // The Shoutcast head goes to the receiver only when it asked for icy metadata; otherwise the
    // HTTP head built from the upstream answer is sent.
    if (icy && useIcyProtocol_) {
        enqueueDataChunk(OVLProxyDataChunk::headerChunkWithData(icyHeader), false);
    } else {
        OVLLogMessage(this, fmt::format("{} Response: {}", description(),
                                        OVLCommon::escapedForLog(std::string(response_.begin(), response_.end()), 2048)));
        enqueueDataChunk(OVLProxyDataChunk::headerChunkWithData(response_), false);
    }
    responseSent_ = true;
    // A receiver's HEAD that went upstream as GET, as streams do, gets only the head and closes
    // once that is written.
    if (httpMethod_ == "HEAD") {
        markToClose("Closing after sending HTTP header");
        sendDataToRequester();
        return;
    }
    // After a Shoutcast head the fixed ID3v2 bytes come first, queued as a header chunk so they do
    // not move filePosition_.
    if (icy) enqueueDataChunk(OVLProxyDataChunk::headerChunkWithData(dummyID3v2Header()), false);
    // With no body bytes in this first chunk, the queued head is still sent now.
    if (!body.empty()) enqueueDataChunk(OVLProxyDataChunk::bodyChunkWithData(std::move(body)), true);
    else sendDataToRequester();
}

// Events of a replaced download are ignored; the finished stream is released before the outcome is
// handled.
void OVLProxyConnection::onUpstreamComplete(uint64_t generation, const platform::HttpResponse& response) {
    if (generation != generation_ || closed_) return;
    urlConnection_.reset();
    if (response.transportOk()) {
        // An answer without a body (an error status, an empty file) still reaches the receiver.
        if (!responseSent_ && !response_.empty()) {
            enqueueDataChunk(OVLProxyDataChunk::headerChunkWithData(response_), false);
            responseSent_ = true;
        }
        // A finished download closes the connection once the queue has been written.
        didFinishLoading_ = true;
        markToClose("Finished loading data");
        sendDataToRequester();
        return;
    }
    OVLLogMessage(this, fmt::format("{} An error occurred while trying to get {} : {} ({})", description(),
                                    OVLCommon::URLForLog(effectiveURLRequest_ ? effectiveURLRequest_->url : upstreamURL_),
                                    response.error, static_cast<int>(response.failure)));
    // A time-out or a dropped connection is retried, from where the body stopped.
    if ((response.failure == platform::HttpResponse::Failure::TimedOut ||
         response.failure == platform::HttpResponse::Failure::ConnectionLost) &&
        retryCounter_ > 0) {
        restartConnection();
        return;
    }
    if (responseSent_) {
        // The receiver keeps what arrived; a status inside the body would corrupt it.
        markToClose(response.error);
        sendDataToRequester();
        return;
    }
    // A failure before any head reached the receiver is answered with a 500.
    sendResponseWithCode(500);
}

// Sending a status always ends the connection: it is marked to close, throttling is cleared so
// enqueueDataChunk keeps the chunk, and the queue closes the socket once the head is written.
void OVLProxyConnection::sendResponseWithCode(int code, const Headers& headers) {
    const std::string text = serialise(code, headers);
    markToClose(fmt::format("Sent {} response", code));
    throttling_ = false;
    responseSent_ = true;
    enqueueDataChunk(OVLProxyDataChunk::headerChunkWithData(bytesOf(text)), true);
}

// ---------------------------------------------------------------- the queue and the receiver side

void OVLProxyConnection::enqueueDataChunk(OVLProxyDataChunk chunk, bool startSending) {
    // Chunks are dropped while closed or throttled; a throttled download was cancelled, and its
    // bytes are fetched again from filePosition_ when it resumes.
    if (closed_) return;
    if (throttling_) return;
    // Each chunk records the position it starts at; only body chunks move filePosition_ and the
    // byte counters.
    chunk.setPosition(filePosition_);
    const uint64_t length = chunk.length();
    const bool body = chunk.type() == OVLProxyDataChunk::Body;
    dataChunks_.push_back(std::move(chunk));
    if (body) {
        receivedBytesCounter_ += length;
        bytesCurrentlyEnqueued_ += length;
        bytesReceived_ += length;
        filePosition_ += length;
        const uint64_t total = (*totalEnqueued_ += length);
        // E.g. with pauseThreshold 1000 and 900 bytes queued, a 200-byte chunk makes 1100 and
        // cancels the download; the same happens when the total over all connections passes
        // totalBufferLimit. The chunk itself stays queued.
        if (bytesCurrentlyEnqueued_ > config_->pauseThreshold || total > config_->totalBufferLimit) {
            OVLLogMessage(this, fmt::format("{} Queue full.", description()));
            throttling_ = true;
            closeConnectionToExternalServer();
        }
    }
    if (startSending) sendDataToRequester();
}

// Writes one chunk at a time: the front chunk moves to currentDataChunk_ and the next is taken
// only from the write's completion. With nothing left and the download finished or marked to
// close, the connection closes through the service.
void OVLProxyConnection::sendDataToRequester() {
    if (closed_) return;
    if (dataChunks_.empty() && !currentDataChunk_ && (shouldCloseConnection_ || didFinishLoading_)) {
        if (auto service = proxyService_.lock()) service->closeProxyConnection(shared_from_this());
        else doClose();
        return;
    }
    if (currentDataChunk_ || dataChunks_.empty()) return;
    currentDataChunk_ = std::move(dataChunks_.front());
    dataChunks_.pop_front();
    const uint64_t length = currentDataChunk_->length();
    if (currentDataChunk_->type() == OVLProxyDataChunk::Body) {
        bytesCurrentlyEnqueued_ -= length;
        *totalEnqueued_ -= length;
        // The download resumes when this connection's queue falls below resumeThreshold; the
        // service-wide total is not checked here, and a connection marked to close is not resumed.
        if (bytesCurrentlyEnqueued_ < config_->resumeThreshold && throttling_ && !shouldCloseConnection_) {
            retryCounter_ = 3;
            resumeExternalConnection();
        }
    }
    // The start time serves monitorTick's stall check; its ticks serve claimAnswered and
    // answerWaitingSince.
    writeStartedAt_ = config_->timerLoop->clock().now();
    writeStartedTicks_ = writeStartedAt_.time_since_epoch().count();
    boost::asio::async_write(
        asyncSocket_, boost::asio::buffer(currentDataChunk_->data()),
        [weak = weak_from_this()](const boost::system::error_code& ec, size_t) {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            if (ec) {
                OVLLogMessage(self.get(), fmt::format("Socket disconnected with error: {}", ec.message()));
                self->closureReason_ = ec.message();
                if (auto service = self->proxyService_.lock()) service->closeProxyConnection(self);
                else self->doClose();
                return;
            }
            // kNoWrite marks that no write is in flight, which makes claimAnswered and
            // answerWaitingSince refuse.
            self->writeStartedTicks_ = kNoWrite;
            if (self->currentDataChunk_ && self->currentDataChunk_->type() == OVLProxyDataChunk::Body) {
                self->totalBytesSent_ += self->currentDataChunk_->length();
                self->sentBytesCounter_ += self->currentDataChunk_->length();
                if (self->localConnectionStalledWarningShown_) {
                    OVLLogMessage(self.get(), "Sending data to the MediaRenderer is working again.");
                    self->localConnectionStalledWarningShown_ = false;
                }
            }
            self->currentDataChunk_.reset();
            self->sendDataToRequester();
        });
}

// Logs only on a change between stalled and working, so each state is reported once.
void OVLProxyConnection::setLocalStall(bool stalled) {
    if (stalled && !localConnectionStalledWarningShown_) {
        OVLLogMessage(this, "There seems to be a problem with sending data to the MediaRenderer.");
        localConnectionStalledWarningShown_ = true;
    } else if (!stalled && localConnectionStalledWarningShown_) {
        OVLLogMessage(this, "Connection to the MediaRenderer is working again!");
        localConnectionStalledWarningShown_ = false;
    }
}

// Runs each monitorInterval on the executor; the counters it reads and resets measure one
// interval.
void OVLProxyConnection::monitorTick() {
    if (closed_) return;
    const auto now = config_->timerLoop->clock().now();
    // A write pending for stalledReceiverTimeout or longer closes the connection.
    if (currentDataChunk_ && now - writeStartedAt_ >= config_->stalledReceiverTimeout) {
        OVLLogMessage(this, fmt::format("{} The MediaRenderer stopped reading.", description()));
        closeBecause("The MediaRenderer stopped reading");
        return;
    }
    // On the third tick in a row without body bytes sent, the receiver side is reported stalled
    // and the queue is nudged, which may also close a finished connection.
    if (sentBytesCounter_ == 0) {
        ++noTransferCounter_;
        if (noTransferCounter_ > 2) {
            setLocalStall(true);
            sendDataToRequester();
            if (closed_) return;
        }
    } else {
        noTransferCounter_ = 0;
        setLocalStall(false);
    }

    // The origin counts as stalled when nothing arrived since the last tick or no head has been
    // sent, unless the download finished, is throttled or is closing. The first stalled tick only
    // warns; the next one restarts the fetch while retries remain.
    const bool stalled = !didFinishLoading_ && !throttling_ && !shouldCloseConnection_ &&
                         (receivedBytesCounter_ == 0 || !responseSent_);
    if (stalled) {
        if (internetConnectionStalledWarningShown_) {
            restartConnection();
        } else {
            OVLLogMessage(this, responseSent_ ? "There seems to be a problem downloading data from the remote server!"
                                              : "Didn't receive a response from the remote server. Still waiting.");
            internetConnectionStalledWarningShown_ = true;
        }
    } else if (internetConnectionStalledWarningShown_) {
        OVLLogMessage(this, "Connection to the remote server is working again!");
        internetConnectionStalledWarningShown_ = false;
    }

    OVLLogMessage(this, fmt::format("{} DL {:.2f}kB/s, UL {:.2f}kB/s [sent: {} bytes, buffer: {} bytes ({} chunks)]",
                                    description(), static_cast<double>(receivedBytesCounter_ >> 10) / 2.0,
                                    static_cast<double>(sentBytesCounter_ >> 10) / 2.0, totalBytesSent_,
                                    bytesCurrentlyEnqueued_, dataChunks_.size()));
    // Reset here so the next tick counts only its own interval.
    receivedBytesCounter_ = 0;
    sentBytesCounter_ = 0;

    // Probes ioContext: the posted task sets the state back to 0; if it is still 1 at the next
    // tick the task has not run, which is logged once, and state 2 then waits for the late task
    // before probing again.
    if (runLoopState_ == 0) {
        runLoopState_ = 1;
        boost::asio::post(*config_->ioContext, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->onStrand([](OVLProxyConnection& c) { c.runLoopState_ = 0; });
        });
    } else if (runLoopState_ == 1) {
        OVLLogMessage(this, "Networking run loop didn't respond!");
        runLoopState_ = 2;
    }
}

// ---------------------------------------------------------------- upstream control and closing

void OVLProxyConnection::closeConnectionToExternalServer() {
    // Bumping generation_ first makes events already posted for the old download drop out;
    // clearing urlRequest_ also makes a pending redirect be ignored.
    ++generation_;
    if (urlConnection_) urlConnection_->cancel();
    urlConnection_.reset();
    urlRequest_.reset();
}

void OVLProxyConnection::restartConnection() {
    // Before the head reached the receiver the current request is simply repeated.
    if (retryCounter_ == 0 || !effectiveURLRequest_) return;
    --retryCounter_;
    // Bytes already passed on are never fetched again: a restart after the body began
    // continues from the position reached.
    if (responseSent_) {
        closeConnectionToExternalServer();
        resumeExternalConnection();
        return;
    }
    // Copied because openConnectionWithRequest overwrites effectiveURLRequest_ from its argument.
    const UpstreamRequest request = *effectiveURLRequest_;
    closeConnectionToExternalServer();
    openConnectionWithRequest(request);
}

// E.g. filePosition_ 5000 with rangeTo_ 0 gives "bytes=5000-", and with rangeTo_ 9999 gives
// "bytes=5000-9999". expectingResume_ makes the next head be checked against that start before any
// data passes.
void OVLProxyConnection::resumeExternalConnection() {
    if (!effectiveURLRequest_) return;
    const std::string range =
        fmt::format("bytes={}-{}", filePosition_, rangeTo_ ? std::to_string(rangeTo_) : std::string());
    OVLLogMessage(this, fmt::format("{} Resuming download. Range: {}", description(), range));
    UpstreamRequest request = *effectiveURLRequest_;
    setHeader(request.headers, "Range", range);
    expectingResume_ = true;
    openConnectionWithRequest(request);
}

// Only marks the connection; the close happens when sendDataToRequester finds the queue empty.
void OVLProxyConnection::markToClose(std::string reason) {
    shouldCloseConnection_ = true;
    closureReason_ = std::move(reason);
}

// Closes now, through the service when it is still alive so it can drop the connection, else
// directly.
void OVLProxyConnection::closeBecause(std::string reason) {
    closureReason_ = std::move(reason);
    if (auto service = proxyService_.lock()) service->closeProxyConnection(shared_from_this());
    else doClose();
}

// Posted so doClose() runs on the executor whatever thread calls this.
void OVLProxyConnection::close() {
    onStrand([](OVLProxyConnection& c) { c.doClose(); });
}

void OVLProxyConnection::doClose() {
    // Idempotent: the first call cancels both timers and the download, closes the socket and gives
    // queued bytes back to the shared total.
    if (closed_) return;
    closed_ = true;
    timerSource_.cancel();
    headerTimer_.cancel();
    closeConnectionToExternalServer();
    boost::system::error_code ignored;
    asyncSocket_.shutdown(tcp::socket::shutdown_both, ignored);
    asyncSocket_.close(ignored);
    *totalEnqueued_ -= bytesCurrentlyEnqueued_;
    // The bytes were just given back to the shared total; zeroing them keeps the destructor from
    // giving them back again.
    bytesCurrentlyEnqueued_ = 0;
    dataChunks_.clear();
    OVLLogMessage(this, fmt::format("{} Connection closed. Reason: {}. Downloaded: {} bytes, uploaded: {} bytes",
                                    description(), closureReason_, filePosition_, totalBytesSent_));
}

}  // namespace orv
