#pragma once

#include <memory>

namespace orv {

class SAMSUNGWSDevice;

// What a Samsung receiver-app device tells the finder that made it.
class WSDeviceDelegate {
public:
    virtual ~WSDeviceDelegate() = default;
    virtual void WSDeviceDetected(const std::shared_ptr<SAMSUNGWSDevice>& device, bool isActive) = 0;
    virtual void WSDeviceRemoved(const std::shared_ptr<SAMSUNGWSDevice>& device) = 0;
    virtual void WSDeviceDidBecomeActive(const std::shared_ptr<SAMSUNGWSDevice>& device) = 0;
};

}  // namespace orv
