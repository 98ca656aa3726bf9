#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OVLCommon/OVLRendererRegistryLink.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

// The registry as the layers below it see it: a current renderer's name and a record of rechecks.
class FakeRendererRegistryLink : public OVLRendererRegistryLink {
public:
    explicit FakeRendererRegistryLink(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
        : log_(std::move(log)) {}

    void setCurrentRendererFriendlyName(std::optional<std::string> name) {
        std::lock_guard lock(mutex_);
        name_ = std::move(name);
    }
    std::optional<std::string> currentRendererFriendlyName() const override {
        std::lock_guard lock(mutex_);
        return name_;
    }
    void recheckUnsupportedDevices() override { log_->add("recheckUnsupportedDevices"); }

    CallLog& log() { return *log_; }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> name_;
    std::shared_ptr<CallLog> log_;
};

}  // namespace orv::fakes
