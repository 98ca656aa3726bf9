/*
 * Stands in for the Fire TV finder: it logs each call, prefixed "firetv.", into the shared call
 * log. Its native-player lookup hands the device back unchanged, or yields null when the test sets
 * `absorb`.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Families/FireTV/FireTVFinder.h"
#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

class FakeFireTVFinder final : public FireTVFinder {
public:
    explicit FakeFireTVFinder(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    // Answers the device itself unless the test makes the finder absorb devices.
    std::shared_ptr<OVLRendererDevice> FindNativePlayerOnDevice(
        const std::shared_ptr<OVLRendererDevice>& device) override {
        log_->add("firetv.FindNativePlayerOnDevice");
        return absorb ? nullptr : device;
    }
    void removeDeviceWithDLNAUUID(const std::string& uuid) override { log_->add("firetv.removeDeviceWithDLNAUUID " + uuid); }
    void addDeviceFromZUZ(const std::shared_ptr<ZUZDevice>& device) override {
        log_->add("firetv.addDeviceFromZUZ " + device->remoteID());
    }
    bool absorb = false;

    void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                   const std::shared_ptr<OVLRendererDevice>&) override {
        // A missing content type is logged as "-", so "firetv.playMedia u -" means none was given.
        log_->add("firetv.playMedia " + url + " " + contentType.value_or("-"));
    }

private:
    std::shared_ptr<CallLog> log_;
};

}  // namespace orv::fakes
