#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orv::platform {

// The time source of run loops and timers. Production code reads the monotonic host
// clock; tests inject a ManualClock and move it forward instead of sleeping.
class Clock {
public:
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;

    // Host clock time as CLOCK_MONOTONIC nanoseconds, the unit of the media path.
    uint64_t nowNanos() const { return static_cast<uint64_t>(now().time_since_epoch().count()); }

    // The process-wide monotonic clock.
    static Clock& system();
};

class SystemClock final : public Clock {
public:
    time_point now() const override;
};

// A clock that moves only when told to. Safe to read from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(time_point start = time_point(std::chrono::seconds(1000)));
    time_point now() const override;
    void advance(duration d);
    void set(time_point t);

private:
    std::atomic<int64_t> nanos_;
};

}  // namespace orv::platform
