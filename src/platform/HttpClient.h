#pragma once

#include <atomic>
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
    // Asked before every connection (redirects included) with the numeric address it
    // would go to; false refuses it and the request fails.
    std::function<bool(const std::string& address)> allowAddress;
    // When set, body bytes go here as they arrive (with the status of the answer) instead
    // of into the response; false aborts the transfer. Runs on the client's worker thread.
    std::function<bool(const Bytes& chunk, int status)> onData;
    // Set to true from any thread to abort the request; it then fails.
    std::shared_ptr<std::atomic<bool>> cancelled;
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

// Asynchronous HTTP requests (the URL-session stand-in). The completion runs on the
// client's own worker thread, never on the caller's loop: callers post to their loop.
class HttpClient {
public:
    using Completion = std::function<void(HttpResponse)>;
    virtual ~HttpClient() = default;
    virtual void send(HttpRequest request, Completion completion) = 0;

    // The process-wide client on libcurl; tests may replace it.
    static std::shared_ptr<HttpClient> shared();
    static void setShared(std::shared_ptr<HttpClient> client);
};

}  // namespace orv::platform
