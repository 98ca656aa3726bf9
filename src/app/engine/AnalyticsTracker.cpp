/*
 * Keeps one sink and a tracking id under a mutex. activate builds an HTTPS sink from the endpoint
 * setting and a stored or newly made client id. sendEvent and sendTiming fill an AnalyticsHit,
 * which send stamps with the current tracking id and hands to the sink. Until a sink is set, every
 * hit is dropped, and setSink can replace the sink at any time.
 */
#include "app/engine/AnalyticsTracker.h"

#include <fmt/format.h>

#include <random>

#include "OVLCommon/OVLLogger.h"
#include "app/engine/HttpAnalyticsSink.h"

namespace orv {

namespace {

// A random, stable identifier for this installation; it names no person.
std::string clientId(platform::UserDefaults& defaults) {
    // A stored non-empty id is reused, so the id stays the same across launches; an empty stored
    // value counts as none and is replaced.
    if (auto stored = defaults.stringForKey(AnalyticsTracker::kClientIdKey); stored && !stored->empty()) return *stored;
    std::random_device rd;
    std::uniform_int_distribution<uint32_t> dist;
    // Six draws from the full uint32_t range are masked to the width of their hex group, e.g. &
    // 0xfff keeps at most three digits after the fixed 4, and the zero-padded widths give every
    // group a fixed length.
    const std::string id = fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:08x}{:04x}", dist(rd), dist(rd) & 0xffff,
                                       dist(rd) & 0xfff, (dist(rd) & 0x3fff) | 0x8000, dist(rd), dist(rd) & 0xffff);
    // Written back before returning, so later launches read this id instead of drawing a new one.
    defaults.setString(AnalyticsTracker::kClientIdKey, id);
    return id;
}

}  // namespace

void AnalyticsTracker::activate(const std::string& trackingId, std::shared_ptr<platform::HttpClient> http,
                                platform::UserDefaults& defaults) {
    {
        std::lock_guard lock(mutex_);
        // The tracking id is updated on every call, even when a sink already exists, so hits sent
        // afterwards carry the newest id.
        trackingId_ = trackingId;
        // An existing sink, whether from setSink or an earlier activate, is kept, and the settings
        // are not read.
        if (sink_) return;
    }
    const std::string endpoint = defaults.stringForKey(kEndpointKey).value_or("");
    if (endpoint.empty()) {
        OVLLogMessage(nullptr, fmt::format("Analytics is off: no \"{}\" setting", kEndpointKey));
        return;
    }
    if (endpoint.rfind("https://", 0) != 0) {
        OVLLogMessage(nullptr, fmt::format("WARNING: Analytics is off: \"{}\" must be an https:// URL", kEndpointKey));
        return;
    }
    if (!http) {
        OVLLogMessage(nullptr, "WARNING: Analytics is off: no HTTP client");
        return;
    }
    // clientId runs only here, so no id is made or stored while analytics is off.
    setSink(std::make_shared<HttpAnalyticsSink>(endpoint, clientId(defaults), std::move(http)));
}

void AnalyticsTracker::setSink(std::shared_ptr<AnalyticsSink> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

bool AnalyticsTracker::isActive() const {
    std::lock_guard lock(mutex_);
    return sink_ != nullptr;
}

void AnalyticsTracker::sendEvent(const std::string& category, const std::string& action, const std::string& label,
                                 int64_t value) {
    send(AnalyticsHit{AnalyticsHit::Type::Event, {}, category, action, label, value});
}

void AnalyticsTracker::sendTiming(const std::string& category, const std::string& variable, int64_t milliseconds,
                                  const std::string& label) {
    send(AnalyticsHit{AnalyticsHit::Type::Timing, {}, category, variable, label, milliseconds});
}

void AnalyticsTracker::send(AnalyticsHit hit) {
    std::shared_ptr<AnalyticsSink> sink;
    {
        std::lock_guard lock(mutex_);
        // The sink and id are copied under the lock and the sink is called after it is released,
        // so a slow sink blocks no other caller, and the copy keeps the sink alive if setSink
        // replaces it meanwhile.
        sink = sink_;
        hit.trackingId = trackingId_;
    }
    if (sink) sink->send(hit);
}

}  // namespace orv
