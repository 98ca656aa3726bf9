/*
 * Turns each analytics hit into one GET request on the configured endpoint and hands it to the
 * platform HTTP client. urlForHit builds the query string. The completion in send only logs
 * failures; it never retries.
 */
#include "app/engine/HttpAnalyticsSink.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"

namespace orv {

namespace {

// Percent-encodes everything outside the unreserved set, so a value holding '&', '=' or '?' cannot
// split into extra query parameters.
std::string escaped(const std::string& value) { return boost::urls::encode(value, boost::urls::unreserved_chars); }

}  // namespace

HttpAnalyticsSink::HttpAnalyticsSink(std::string endpoint, std::string clientId,
                                     std::shared_ptr<platform::HttpClient> http)
    : endpoint_(std::move(endpoint)), clientId_(std::move(clientId)), http_(std::move(http)) {}

std::string HttpAnalyticsSink::urlForHit(const AnalyticsHit& hit) const {
    const bool timing = hit.type == AnalyticsHit::Type::Timing;
    std::string url = endpoint_;
    url += endpoint_.find('?') == std::string::npos ? '?' : '&';
    // A timing hit puts category, action, label and value under utc, utv, utl and utt; any other
    // hit type puts them under ec, ea, el and ev. The numeric value is formatted as it is, without
    // escaping.
    url += fmt::format("v=1&tid={}&cid={}&t={}&{}={}&{}={}&{}={}&{}={}", escaped(hit.trackingId), escaped(clientId_),
                       timing ? "timing" : "event", timing ? "utc" : "ec", escaped(hit.category),
                       timing ? "utv" : "ea", escaped(hit.action), timing ? "utl" : "el", escaped(hit.label),
                       timing ? "utt" : "ev", hit.value);
    return url;
}

void HttpAnalyticsSink::send(const AnalyticsHit& hit) {
    // With no HTTP client the hit is dropped without a log line.
    if (!http_) return;
    platform::HttpRequest request;
    request.url = urlForHit(hit);
    request.maxResponseBytes = 64 * 1024;
    // Only the action text is captured, so the completion holds nothing of the hit itself.
    const std::string action = hit.action;
    http_->send(std::move(request), [action](platform::HttpResponse response) {
        if (response.isSuccess()) return;
        // A transport failure has no HTTP status to show, so its error text is logged instead.
        OVLLogMessage(nullptr, response.transportOk()
                                   ? fmt::format("WARNING: Analytics event \"{}\" not sent: HTTP {}", action, response.status)
                                   : fmt::format("WARNING: Analytics event \"{}\" not sent: {}", action, response.error));
    });
}

}  // namespace orv
