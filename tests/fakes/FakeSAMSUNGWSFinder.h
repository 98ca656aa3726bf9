#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinder.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

// Records its creation, which is what starts the Samsung finder's work.
class FakeSAMSUNGWSFinder final : public SAMSUNGWSFinder {
public:
    explicit FakeSAMSUNGWSFinder(std::shared_ptr<CallLog> log) : log_(std::move(log)) {
        log_->add("samsung.create");
    }
    void pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>&) override {
        log_->add("samsung.pause");
    }
    void seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>&) override {
        log_->add("samsung.seek " + std::to_string(seconds));
    }
    void installSamsungAppOnDevice(const std::shared_ptr<OVLRendererDevice>&) override {
        log_->add("samsung.install");
    }
    // Always nullptr whatever the UUID, and not logged.
    std::shared_ptr<OVLRendererDevice> deviceWithDLNAUUID(const std::string&) override { return nullptr; }
    std::shared_ptr<OVLRendererDevice> FindNativePlayerOnDevice(
        const std::shared_ptr<OVLRendererDevice>& device) override {
        // Logged, then the input is returned unchanged, so callers go on with the same device.
        log_->add("samsung.FindNativePlayerOnDevice");
        return device;
    }
    void WSDeviceRemoved(const std::shared_ptr<OVLRendererDevice>&) override { log_->add("samsung.WSDeviceRemoved"); }
    void resetDeviceList() override { log_->add("samsung.resetDeviceList"); }
    // Logged apart from construction, so a test can tell creation and start apart.
    void start() override { log_->add("samsung.start"); }

    void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                   const std::shared_ptr<OVLRendererDevice>&) override {
        // A missing content type is logged as "-".
        log_->add("samsung.playMedia " + url + " " + contentType.value_or("-"));
    }

private:
    std::shared_ptr<CallLog> log_;
};

}  // namespace orv::fakes
