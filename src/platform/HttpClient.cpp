/*
 * Looks up response headers regardless of case, and gives HttpClient a default stream built on
 * send: the whole body is gathered first, then replayed through the streaming callbacks.
 */
#include "platform/HttpClient.h"

#include <strings.h>

#include <algorithm>
#include <atomic>

namespace orv::platform {

// Returns the first name that matches ignoring ASCII case; later duplicates are never seen.
std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

std::optional<std::string> HttpResponseHead::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

namespace {
struct WholeBodyTransfer final : HttpTransfer {
    std::atomic<bool> cancelled{false};
    void cancel() override { cancelled = true; }
};
}  // namespace

std::shared_ptr<HttpTransfer> HttpClient::stream(HttpRequest request, HttpStreamEvents events) {
    auto transfer = std::make_shared<WholeBodyTransfer>();
    // Raises the size limit to at least 1 GiB, since the whole body is held in memory first.
    // cancel only suppresses callbacks; the send itself keeps running.
    request.maxResponseBytes = std::max<size_t>(request.maxResponseBytes, 1u << 30);
    send(std::move(request), [transfer, events = std::move(events)](HttpResponse response) {
        if (transfer->cancelled) return;
        if (response.transportOk()) {
            HttpResponseHead head{response.status, {}, response.headers, response.effectiveUrl};
            // onResponse returning false ends the transfer with no onData and no onComplete.
            if (events.onResponse && !events.onResponse(head)) return;
            if (transfer->cancelled) return;
            if (!response.body.empty() && events.onData) events.onData(std::move(response.body));
            // The body has already gone out through onData, so onComplete receives the status and
            // headers with an empty body.
            response.body.clear();
        }
        if (!transfer->cancelled && events.onComplete) events.onComplete(std::move(response));
    });
    return transfer;
}

}  // namespace orv::platform
