#pragma once

#include <functional>
#include <memory>

namespace orv {

class OVLRendererDevice;

// What the capability database asks of the receiver registry, which lives in a higher
// layer and installs itself here at start.
class OVLReceiverRegistryAccess {
public:
    using Provider = std::function<std::shared_ptr<OVLReceiverRegistryAccess>()>;

    virtual ~OVLReceiverRegistryAccess() = default;

    // The installed registry, or null while there is none.
    static std::shared_ptr<OVLReceiverRegistryAccess> registry();
    static void setProvider(Provider provider);

    virtual std::shared_ptr<OVLRendererDevice> currentDevice() const = 0;
    // Offers the devices refused earlier as unsupported again.
    virtual void recheckUnsupportedDevices() = 0;
};

}  // namespace orv
