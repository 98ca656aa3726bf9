#pragma once

#include <memory>
#include <string>

namespace orv {

class OVLRendererDevice;

// What the pipeline asks the receiver manager about the current receiver. The receiver
// manager (DMRManager) lives in the engine above; the application's root hands it to whoever
// asks.
class CurrentReceiverSource {
public:
    virtual ~CurrentReceiverSource() = default;

    virtual std::string currentDeviceAlias() const = 0;
    virtual bool isCurrentDeviceCMAF() const = 0;
    virtual bool isCurrentDeviceHLS() const = 0;
    virtual std::shared_ptr<OVLRendererDevice> currentDevice() const = 0;
    // Codec codes as MediaConverter numbers them.
    virtual bool doesCurrentDeviceSupportCodec(int codec, float fps, int height) const = 0;
};

}  // namespace orv
