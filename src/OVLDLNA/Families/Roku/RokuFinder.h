#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Families/ReceiverFamily.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLModel/OVLRendererDevice.h"

namespace orv {

class OVLRendererDevice;

// The registry of Roku players. Commands for a device it does not know by uuid do nothing.
class RokuFinder : public ReceiverFamily {
public:
    virtual ~RokuFinder() = default;

    // ReceiverFamily
    bool playsOn(const OVLRendererDevice& device) const override { return device.mrType() == OVLRendererKind::Roku; }
    void installOnDevice(const DevicePtr& device) override { installPlayerOnDevice(device); }
    void localAddressChanged() override { resetDeviceList(); }

    // Channel id of the receiver channel, used by installPlayerOnDevice.
    virtual void setRokuChannelID(const std::string& channelID) = 0;
    void pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override = 0;
    void seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>& device) override = 0;
    // Stops the media playing on the device; the default does nothing.
    void stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override { (void)device; }
    virtual void installPlayerOnDevice(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    // Wraps a record from UPnP discovery as a Roku player and starts its channel check.
    virtual void addRokuDevice(const std::shared_ptr<OVLRendererDevice>& device) = 0;
    virtual void resetDeviceList() = 0;
};

}  // namespace orv
