#pragma once

#include <memory>
#include <string>

#include "app/engine/AnalyticsSink.h"
#include "platform/HttpClient.h"

namespace orv {

// Sends each hit as one GET to the configured HTTPS endpoint. Only a 2xx answer counts
// as sent; a failure is logged and the hit dropped.
class HttpAnalyticsSink final : public AnalyticsSink {
public:
    HttpAnalyticsSink(std::string endpoint, std::string clientId, std::shared_ptr<platform::HttpClient> http);

    void send(const AnalyticsHit& hit) override;

    // The request URL for a hit; every query value is escaped on its own.
    std::string urlForHit(const AnalyticsHit& hit) const;

private:
    std::string endpoint_;
    std::string clientId_;
    std::shared_ptr<platform::HttpClient> http_;
};

}  // namespace orv
