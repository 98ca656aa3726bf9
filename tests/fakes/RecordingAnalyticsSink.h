/*
 * Keeps every analytics hit it is sent, in order, under a mutex, so a test thread can read a copy
 * through hits() while the engine sends from another thread.
 */
#pragma once

#include <mutex>
#include <vector>

#include "app/engine/AnalyticsSink.h"

namespace orv::fakes {

class RecordingAnalyticsSink final : public AnalyticsSink {
public:
    void send(const AnalyticsHit& hit) override {
        std::lock_guard lock(mutex_);
        hits_.push_back(hit);
    }
    std::vector<AnalyticsHit> hits() const {
        std::lock_guard lock(mutex_);
        return hits_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<AnalyticsHit> hits_;
};

}  // namespace orv::fakes
