#pragma once

#include <memory>
#include <string>

#include "OVLDLNA/Families/LGTVWSFinder.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

class FakeLGTVWSFinder final : public LGTVWSFinder {
public:
    explicit FakeLGTVWSFinder(std::shared_ptr<CallLog> log) : log_(std::move(log)) { log_->add("lg.create"); }
    void startWebOSSearch() override { log_->add("lg.startWebOSSearch"); }
    void pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>&) override { log_->add("lg.pause"); }
    void seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>&) override {
        log_->add("lg.seek " + std::to_string(seconds));
    }
    void stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>&) override { log_->add("lg.stop"); }
    void playStopped(const std::shared_ptr<OVLRendererDevice>&) override { log_->add("lg.playStopped"); }
    std::shared_ptr<OVLRendererDevice> deviceWithHost(const std::string&) override { return nullptr; }

private:
    std::shared_ptr<CallLog> log_;
};

}  // namespace orv::fakes
