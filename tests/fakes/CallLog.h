#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orv::fakes {

// One ordered record of calls shared by several fakes, so a test sees the order in which
// the services were driven. Safe from any thread.
class CallLog {
public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace orv::fakes
