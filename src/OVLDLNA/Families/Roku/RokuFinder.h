#pragma once

#include <cctype>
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
    std::string familyName() const override { return "Roku"; }
    bool playsOn(const OVLRendererDevice& device) const override { return device.mrType() == OVLRendererKind::Roku; }
    // The channel plays the screen from our server and remote media from where it ends up.
    MediaHandOver mediaHandOver(const OVLRendererDevice&) const override { return {"mirror", true}; }
    void adoptRelayPlayer(const DevicePtr& record) override {
        std::string maker = record->manufacturer().value_or("");
        for (auto& c : maker) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (maker.find("roku") != std::string::npos) addRokuDevice(record);
    }
    void setReceiverAppID(const std::string& appID) override { setRokuChannelID(appID); }
    bool takeUPnPFind(UPnPFind kind, const DevicePtr& record) override {
        if (kind != UPnPFind::Roku) return false;
        addRokuDevice(record);
        return true;
    }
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
