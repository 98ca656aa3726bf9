#pragma once

#include <chrono>
#include <thread>

namespace orv::fakes {

// How long a wait for something that is bound to happen holds out: far longer than a machine
// with every core busy needs, so that only a fault ends it. A wait returns as soon as its
// condition holds, and a fault that shows as a wrong value or an error still fails at once.
inline constexpr std::chrono::seconds kPatience{120};

// Polls `condition` in real time until it holds or `limit` has passed, and answers its last
// value. Only for what has no virtual clock: other processes, real sockets, real devices.
template <class F>
bool waitUntil(F condition, std::chrono::milliseconds limit = kPatience,
               std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

// Calls `search` once a second (a datagram may be lost) until `found` holds or `limit` has
// passed, and answers whether it held.
template <class Search, class F>
bool searchUntil(Search search, F found, std::chrono::milliseconds limit = kPatience) {
    auto last = std::chrono::steady_clock::time_point();
    return waitUntil(
        [&] {
            if (std::chrono::steady_clock::now() - last >= std::chrono::seconds(1)) {
                search();
                last = std::chrono::steady_clock::now();
            }
            return found();
        },
        limit, std::chrono::milliseconds(100));
}

// Moves virtual clocks on with real time, never ahead of it (the peers' own timers run in real
// time), until `done` holds or `limit` has passed. `advance(step)` moves the clocks by `step`
// (zero between two ticks of the real clock) and runs what is due.
template <class Advance, class F>
bool followRealTimeUntil(Advance advance, F done, std::chrono::milliseconds limit = kPatience,
                         std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    milliseconds moved{0};
    for (;;) {
        const auto real = duration_cast<milliseconds>(steady_clock::now() - start);
        advance(real - moved);
        moved = real;
        if (done()) return true;
        if (real >= limit) return false;
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace orv::fakes
