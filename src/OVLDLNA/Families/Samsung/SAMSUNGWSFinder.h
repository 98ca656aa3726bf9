#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Families/ReceiverFamily.h"
#include "OVLDLNA/Families/Samsung/OVLSAMSUNGWSDeviceControl.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLModel/OVLRendererDevice.h"

namespace orv {

class OVLRendererDevice;

// The registry of Samsung TVs running the receiver app; its work begins at start().
class SAMSUNGWSFinder : public ReceiverFamily {
public:
    virtual ~SAMSUNGWSFinder() = default;

    // ReceiverFamily: the app's records, the relay's Samsung players among them.
    std::string familyName() const override { return "Samsung"; }
    bool playsOn(const OVLRendererDevice& device) const override {
        const auto alias = device.alias();
        return alias == "SamsungTVNative" || alias == "SamsungTVNative_Manual";
    }
    MediaHandOver mediaHandOver(const OVLRendererDevice&) const override { return {"mirror/ws", false}; }
    DevicePtr adoptDiscoveredRecord(const DevicePtr& record) override { return FindNativePlayerOnDevice(record); }
    void discoveredRecordRemoved(const std::string& uuid) override {
        if (auto native = deviceWithDLNAUUID(uuid)) WSDeviceRemoved(native);
    }
    void installOnDevice(const DevicePtr& device) override { installSamsungAppOnDevice(device); }
    std::optional<bool> doesSupportCMAF(const OVLRendererDevice& device) override {
        if (OVLReceiverKinds::kind(device.alias()).receiverApp != OVLReceiverKinds::ReceiverApp::Samsung)
            return std::nullopt;
        auto record = deviceWithDLNAUUID(device.getDLNAUUID().value_or(""));
        auto* samsung = dynamic_cast<OVLSAMSUNGWSDeviceControl*>(record.get());
        return samsung ? std::optional<bool>(samsung->doesSupportCMAF()) : std::nullopt;
    }
    void startFamily() override { start(); }
    void reloadFamilyDevices() override { resetDeviceList(); }

    void pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override = 0;
    void seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>& device) override = 0;
    // Stops the media playing on the device; the default does nothing.
    void stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override { (void)device; }
    // Opens the receiver app's store page on the TV at the device's host and waits for the app.
    virtual void installSamsungAppOnDevice(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    virtual std::shared_ptr<OVLRendererDevice> deviceWithDLNAUUID(const std::string& uuid) = 0;
    // The receiver-app record that stands for the device, else the same device.
    virtual std::shared_ptr<OVLRendererDevice> FindNativePlayerOnDevice(
        const std::shared_ptr<OVLRendererDevice>& device) = 0;
    // Drops the receiver-app record from the finder and from the registry.
    virtual void WSDeviceRemoved(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    virtual void resetDeviceList() = 0;
    // The SDK start: fetches the receiver-app support list once; the default does nothing.
    virtual void start() {}
};

}  // namespace orv
