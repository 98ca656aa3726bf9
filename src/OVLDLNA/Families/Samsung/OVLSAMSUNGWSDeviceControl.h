#pragma once

namespace orv {

// What the SDK's facade asks of a Samsung receiver-app record (SAMSUNGWSDevice implements it).
class OVLSAMSUNGWSDeviceControl {
public:
    virtual ~OVLSAMSUNGWSDeviceControl() = default;
    // What the receiver app reported.
    virtual bool doesSupportCMAF() const = 0;
};

}  // namespace orv
