#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/engine/AnalyticsSink.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

namespace orv {

// The web-analytics tracker: usage events and timings go to one sink. Without a
// configured HTTPS endpoint it stays off and drops what it is given.
class AnalyticsTracker {
public:
    static constexpr const char* kEndpointKey = "analyticsEndpoint";
    static constexpr const char* kClientIdKey = "analyticsClientID";

    AnalyticsTracker() = default;
    AnalyticsTracker(const AnalyticsTracker&) = delete;
    AnalyticsTracker& operator=(const AnalyticsTracker&) = delete;

    // Builds the HTTPS sink from the endpoint setting unless a sink was set already.
    void activate(const std::string& trackingId, std::shared_ptr<platform::HttpClient> http,
                  platform::UserDefaults& defaults);
    void setSink(std::shared_ptr<AnalyticsSink> sink);
    bool isActive() const;

    void sendEvent(const std::string& category, const std::string& action, const std::string& label, int64_t value);
    void sendTiming(const std::string& category, const std::string& variable, int64_t milliseconds,
                    const std::string& label);

private:
    void send(AnalyticsHit hit);

    mutable std::mutex mutex_;
    std::string trackingId_;
    std::shared_ptr<AnalyticsSink> sink_;
};

}  // namespace orv
