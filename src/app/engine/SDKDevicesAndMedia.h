/*
 * Adapts the SDK's devices-and-media object to the DMRDevicesAndMedia interface that the receiver
 * manager uses, holding it by reference.
 */
#pragma once

#include "app/engine/DMRDevicesAndMedia.h"

namespace orv {

class Orvanelle_DevicesAndMedia;

// The receiver manager's view of the SDK's devices-and-media object.
class SDKDevicesAndMedia final : public DMRDevicesAndMedia {
public:
    explicit SDKDevicesAndMedia(Orvanelle_DevicesAndMedia& media) : media_(media) {}
    std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) override;
    bool doesSupportCMAF(const Device& device) override;
    void installRokuPlayerOnDevice(const Device& device) override;
    std::shared_ptr<void> observeDeviceCount(std::function<void()> onChange) override;

private:
    // A reference, not ownership: the SDK object must outlive this adapter.
    Orvanelle_DevicesAndMedia& media_;
};

}  // namespace orv
