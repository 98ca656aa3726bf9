#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv {

class OVLRendererDevice;

// The operations of the SDK's devices-and-media singleton that the receiver manager uses,
// named as the facade names them, so the facade can stand behind it.
class DMRDevicesAndMedia {
public:
    using Device = std::shared_ptr<OVLRendererDevice>;

    virtual ~DMRDevicesAndMedia() = default;
    // Detected receivers whose alias is in the list; of several records of one TV, the one
    // whose alias comes earlier in the list.
    virtual std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) = 0;
    virtual bool doesSupportCMAF(const Device& device) = 0;
    virtual void installRokuPlayerOnDevice(const Device& device) = 0;
    // Calls `onChange` after every change of "deviceCount"; the observation lasts as long as
    // the returned holder.
    virtual std::shared_ptr<void> observeDeviceCount(std::function<void()> onChange) = 0;
};

}  // namespace orv
