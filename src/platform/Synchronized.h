#pragma once

#include <mutex>
#include <utility>

namespace orv::platform {

// A value that any thread may read or replace. Reads hand out a copy, so an installed
// function is called outside the lock and may itself reach the code that installed it.
template <class T>
class Synchronized {
public:
    Synchronized() = default;
    Synchronized(const Synchronized&) = delete;
    Synchronized& operator=(const Synchronized&) = delete;

    T load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void store(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace orv::platform
