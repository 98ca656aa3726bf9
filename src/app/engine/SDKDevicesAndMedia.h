#pragma once

#include "app/engine/DMRDevicesAndMedia.h"

namespace orv {

// The receiver manager's view of the SDK's devices-and-media singleton.
class SDKDevicesAndMedia final : public DMRDevicesAndMedia {
public:
    std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) override;
    bool doesSupportCMAF(const Device& device) override;
    void installRokuPlayerOnDevice(const Device& device) override;
    std::shared_ptr<void> observeDeviceCount(std::function<void()> onChange) override;
};

}  // namespace orv
