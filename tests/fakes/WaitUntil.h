#pragma once

#include <chrono>
#include <thread>

namespace orv::fakes {

// Polls `condition` in real time until it holds or `limit` has passed, and answers its last
// value. Only for what has no virtual clock: other processes, real sockets, real devices.
template <class F>
bool waitUntil(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5),
               std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

}  // namespace orv::fakes
