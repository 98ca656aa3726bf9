#pragma once

#include <memory>
#include <mutex>

#include "OVLDLNA/Proxy/OVLProxyService.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

// Records starts and stops. Like the real relay, a second start while running changes
// nothing and answers true, and a stop while stopped does nothing.
class FakeProxyService final : public OVLProxyService {
public:
    explicit FakeProxyService(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    bool start() override {
        log_->add("proxy.start");
        std::lock_guard lock(mutex_);
        running_ = true;
        return true;
    }
    void stop() override {
        log_->add("proxy.stop");
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    void closeAllConnectionsFromHost(const std::string& host) override { log_->add("closeAllConnectionsFromHost " + host); }
    bool isRunning() const {
        std::lock_guard lock(mutex_);
        return running_;
    }

private:
    std::shared_ptr<CallLog> log_;
    mutable std::mutex mutex_;
    bool running_ = false;
};

}  // namespace orv::fakes
