#include "platform/Clock.h"

namespace orv::platform {

Clock& Clock::system() {
    // Never destroyed: threads of queues that outlive main() still read it during exit.
    static SystemClock& clock = *new SystemClock();
    return clock;
}

Clock::time_point SystemClock::now() const {
    return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
}

ManualClock::ManualClock(time_point start) : nanos_(start.time_since_epoch().count()) {}

Clock::time_point ManualClock::now() const { return time_point(duration(nanos_.load())); }

void ManualClock::advance(duration d) { nanos_.fetch_add(d.count()); }

void ManualClock::set(time_point t) { nanos_.store(t.time_since_epoch().count()); }

}  // namespace orv::platform
