#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Value.h"

namespace orv::platform {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds timeout{30000};  // whole transfer
    bool followRedirects = true;
    size_t maxResponseBytes = 64u << 20;  // every received body has a size limit
    // Ends a transfer that received nothing for this long; 0: never. Streams, which may
    // run for hours, set `timeout` to 0 and rely on this instead.
    std::chrono::milliseconds idleTimeout{0};
    // Refuses to connect to loopback, link-local and unspecified addresses and to this
    // machine's own addresses, whatever name led there, so that a remote URL or its
    // redirects cannot reach this machine's services.
    bool refuseLocalTargets = false;
    // The one IP address this request may reach, for URLs taken from a device's answer:
    // the URL and every redirect followed must name it as an IP literal (see addressOfURL),
    // nothing is sent on a connection to any other address, new or pooled, whatever the
    // client makes of the URL, and no proxy is used. Empty: any.
    std::string onlyAddress;
    // Takes an answer without a status line (HTTP/0.9, as Shoutcast servers give) as a
    // 200 whose body is everything received.
    bool allowHTTP09 = false;
};

struct HttpResponse {
    int status = 0;  // 0 when no answer arrived
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    std::string error;  // transport failure text; empty when an answer arrived
    std::string effectiveUrl;
    // Why no answer arrived, for callers that tell a time-out from a lost connection.
    enum class Failure { None, TimedOut, ConnectionLost, Other };
    Failure failure = Failure::None;

    bool transportOk() const { return error.empty(); }
    bool isSuccess() const { return transportOk() && status >= 200 && status < 300; }
    // Case-insensitive header lookup.
    std::optional<std::string> header(const std::string& name) const;
    std::string bodyText() const { return std::string(body.begin(), body.end()); }
};

// One response of a streamed transfer as soon as its header is complete.
struct HttpResponseHead {
    int status = 0;
    std::string statusLine;  // as received, "HTTP/1.1 200 OK" or a Shoutcast "ICY 200 OK"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string url;  // the URL this response answers
    std::optional<std::string> header(const std::string& name) const;
};

// What a streamed transfer reports, on the client's worker thread. Nothing is reported
// after the transfer was cancelled or a response was refused.
struct HttpStreamEvents {
    // Each final response (each hop, when redirects are not followed); false ends the
    // transfer there without any further report.
    std::function<bool(const HttpResponseHead&)> onResponse;
    // Body pieces in the order and sizes they arrive; no body limit applies.
    std::function<void(Bytes)> onData;
    // The end: status and error as for send(), with an empty body.
    std::function<void(HttpResponse)> onComplete;
};

class HttpTransfer {
public:
    virtual ~HttpTransfer() = default;
    // Ends the transfer; callable from any thread, also after it ended.
    virtual void cancel() = 0;
};

// Asynchronous HTTP requests (the URL-session stand-in). The completion runs on the
// client's own worker thread, never on the caller's loop: callers post to their loop.
class HttpClient {
public:
    using Completion = std::function<void(HttpResponse)>;
    virtual ~HttpClient() = default;
    virtual void send(HttpRequest request, Completion completion) = 0;
    // Reports the answer while it arrives. The default runs send() and reports the whole
    // body as one piece (enough for fakes).
    virtual std::shared_ptr<HttpTransfer> stream(HttpRequest request, HttpStreamEvents events);
};

}  // namespace orv::platform
