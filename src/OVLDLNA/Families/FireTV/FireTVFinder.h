#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Families/FireTV/FireTVDevice.h"
#include "OVLDLNA/Families/ReceiverFamily.h"

namespace orv {

class OVLRendererDevice;
class ZUZDevice;

// The registry of Fire TV devices running the receiver app.
class FireTVFinder : public ReceiverFamily {
public:
    virtual ~FireTVFinder() = default;

    // ReceiverFamily: the app known from DIAL, and the relay's Fire TV players.
    std::string familyName() const override { return "Fire TV"; }
    bool playsOn(const OVLRendererDevice& device) const override {
        const auto alias = device.alias();
        return alias == FireTVDevice::kDialAlias || alias == FireTVDevice::kRelayAlias;
    }
    // The app reached over DIAL plays the screen from our server; a relay player takes it as it is.
    MediaHandOver mediaHandOver(const OVLRendererDevice& device) const override {
        if (device.alias() == FireTVDevice::kDialAlias) return {"mirror", false};
        return {};
    }
    DevicePtr adoptDiscoveredRecord(const DevicePtr& record) override { return FindNativePlayerOnDevice(record); }
    void discoveredRecordRemoved(const std::string& uuid) override { removeDeviceWithDLNAUUID(uuid); }
    // Of the DIAL devices, Amazon's Fire TV models.
    bool takeUPnPFind(UPnPFind kind, const DevicePtr& record) override {
        if (kind != UPnPFind::DIAL || record->manufacturer() != "Amazon" ||
            record->modelName().value_or("").find("AFT") == std::string::npos)
            return false;
        addFireTVDialDevice(record);
        return true;
    }
    bool keepsDialDevice(const std::string& uuid) const override { return isFireTVDialDeviceUUID(uuid); }

    // A Fire TV record for the receiver app's own renderer, null when the finder absorbs the
    // device, else the same device.
    virtual std::shared_ptr<OVLRendererDevice> FindNativePlayerOnDevice(
        const std::shared_ptr<OVLRendererDevice>& device) = 0;
    virtual void removeDeviceWithDLNAUUID(const std::string& uuid) = 0;

    // A player of the cloud relay that is the Fire TV receiver app; the default does nothing.
    virtual void addDeviceFromZUZ(const std::shared_ptr<ZUZDevice>& device) { (void)device; }

    // A Fire TV found by DIAL discovery; the default does nothing.
    virtual void addFireTVDialDevice(const std::shared_ptr<OVLRendererDevice>& record) { (void)record; }
    // Whether a listed device was found under this DIAL uuid.
    virtual bool isFireTVDialDeviceUUID(const std::string& uuid) const {
        (void)uuid;
        return false;
    }
};

}  // namespace orv
