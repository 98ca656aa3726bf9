#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Families/LG/OVLLGTVWSDeviceControl.h"
#include "OVLDLNA/Families/ReceiverFamily.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLModel/OVLRendererDevice.h"

namespace orv {

class OVLRendererDevice;
class ZUZDevice;

// The registry of LG webOS TVs; devices are matched by host.
class LGTVWSFinder : public ReceiverFamily {
public:
    virtual ~LGTVWSFinder() = default;

    // ReceiverFamily: the app's records, also while the TV's DLNA side prepares the media.
    std::string familyName() const override { return "LG"; }
    bool playsOn(const OVLRendererDevice& device) const override {
        return OVLReceiverKinds::kind(device.alias()).receiverApp == OVLReceiverKinds::ReceiverApp::LG;
    }
    bool reportsStopItself() const override { return true; }
    // A TV driven as a DLNA renderer: its receiver-app side waits until this stops.
    void dlnaRendererStarting(const DevicePtr& device) override {
        if (device->alias() == "LGDLNATV") initStarted(device);
    }
    // The app keeps playing unless told itself; any record of ours forgets it renders.
    void senderStoppedMedia(const DevicePtr& device) override {
        const auto type = device->mrType();
        if (type != OVLRendererKind::UPnPRenderer && type != OVLRendererKind::Chromecast &&
            OVLReceiverKinds::kindIgnoringCase(device->alias().value_or("")).receiverApp ==
                OVLReceiverKinds::ReceiverApp::LG)
            stopMediaOnDevice(device);
        if (dynamic_cast<OVLLGTVWSDeviceControl*>(device.get())) playStopped(device);
    }
    DevicePtr adoptDiscoveredRecord(const DevicePtr& record) override { return FindNativePlayerOnDevice(record); }
    std::optional<bool> doesSupportCMAF(const OVLRendererDevice& device) override {
        if (OVLReceiverKinds::kind(device.alias()).receiverApp != OVLReceiverKinds::ReceiverApp::LG) return std::nullopt;
        auto record = deviceWithHost(device.host().value_or(""));
        auto* lg = dynamic_cast<OVLLGTVWSDeviceControl*>(record.get());
        return lg ? std::optional<bool>(lg->doesSupportCMAF()) : std::nullopt;
    }
    void startFamily() override { startWebOSSearch(); }
    void reloadFamilyDevices() override { resetDeviceList(); }

    // SSDP search for LG sets.
    virtual void startWebOSSearch() = 0;
    void pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override = 0;
    void seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>& device) override = 0;
    void stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override = 0;
    // The defaults do nothing (and answer no).
    virtual void resumeMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) { (void)device; }
    virtual void getPositionFromDevice(const std::shared_ptr<OVLRendererDevice>& device) { (void)device; }
    // Whether the receiver app is known installed on the TV of that record's host; an
    // undetermined TV is asked, and answers later through the registry.
    virtual bool isAppInstalledInDevice(const std::shared_ptr<OVLRendererDevice>& device) {
        (void)device;
        return false;
    }
    // Clears the device being rendered to and adds a pending device to the registry.
    virtual void playStopped(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    virtual std::shared_ptr<OVLRendererDevice> deviceWithHost(const std::string& host) = 0;
    // The receiver-app record with the device's host (taking over its DLNA uuid, current
    // flag and model description), else the same device.
    virtual std::shared_ptr<OVLRendererDevice> FindNativePlayerOnDevice(
        const std::shared_ptr<OVLRendererDevice>& device) = 0;
    // Withdraws the finder's devices from the registry, empties it and searches again.
    virtual void resetDeviceList() = 0;

    // A DLNA renderer is starting for this LG TV; the default does nothing.
    virtual void initStarted(const std::shared_ptr<OVLRendererDevice>& device) { (void)device; }

    // A player of the cloud relay that is an LG TV; the default does nothing.
    virtual void addDeviceFromZUZ(const std::shared_ptr<ZUZDevice>& device) { (void)device; }
};

}  // namespace orv
