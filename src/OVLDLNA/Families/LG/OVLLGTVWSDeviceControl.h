#pragma once

namespace orv {

// What the SDK's facade asks of an LG receiver-app record (LGTVWSDevice implements it);
// a record that implements it is an LG receiver-app device.
class OVLLGTVWSDeviceControl {
public:
    virtual ~OVLLGTVWSDeviceControl() = default;
    // The TV's webOS version is known and above 3.49.
    virtual bool doesSupportCMAF() const = 0;
    // Opens the TV store page of the receiver app when the app is missing.
    virtual void launchAppStoreIfNotInstalled() = 0;
};

}  // namespace orv
