#pragma once

#include <memory>
#include <string>

namespace orv {

class OVLRendererDevice;

// What a mirroring session asks the receiver manager about the current receiver. The receiver
// manager (DMRManager) lives in the engine above; it installs itself when it is created.
class CurrentReceiverSource {
public:
    virtual ~CurrentReceiverSource() = default;

    virtual std::string currentDeviceAlias() const = 0;
    virtual bool isCurrentDeviceCMAF() const = 0;
    virtual bool isCurrentDeviceHLS() const = 0;
    virtual std::shared_ptr<OVLRendererDevice> currentDevice() const = 0;
    // Codec codes as MediaConverter numbers them.
    virtual bool doesCurrentDeviceSupportCodec(int codec, float fps, int height) const = 0;

    // Null while there is no receiver manager.
    static CurrentReceiverSource* installed();
    // The source must stay alive until it is replaced or uninstalled (nullptr).
    static void install(CurrentReceiverSource* source);
};

}  // namespace orv
