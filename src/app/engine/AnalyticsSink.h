#pragma once

#include <cstdint>
#include <string>

namespace orv {

// One usage record handed to the web-analytics tracker's sink.
struct AnalyticsHit {
    enum class Type { Event = 0, Timing = 1 };
    Type type = Type::Event;
    std::string trackingId;
    std::string category;
    std::string action;  // the event's action, or the timing's variable
    std::string label;
    int64_t value = 0;   // the event's value, or the timing in milliseconds

    bool operator==(const AnalyticsHit&) const = default;
};

// Where the tracker's hits go: an HTTPS endpoint in the application, a recorder in tests.
class AnalyticsSink {
public:
    virtual ~AnalyticsSink() = default;
    virtual void send(const AnalyticsHit& hit) = 0;
};

}  // namespace orv
