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

// The cloud-relay client. At its first start it reconnects the remembered relay sessions in
// extension mode and forgets them otherwise.
class ZUZFinder : public ReceiverFamily {
public:
    virtual ~ZUZFinder() = default;

    // ReceiverFamily
    std::string familyName() const override { return "Cloud relay"; }
    bool playsOn(const OVLRendererDevice& device) const override {
        return device.mrType() == OVLRendererKind::CloudRelay;
    }
    void startFamily() override { start(); }
    void stopFamily() override { disconnectWS(); }
    void reloadFamilyDevices() override { reloadDevices(); }

    // Joins the relay session as observer and sender; remembers it unless in extension mode.
    // Stops the media playing on the device; the default does nothing.
    void stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override { (void)device; }
    virtual void connectToDeviceWithSessionID(const std::string& sessionID) = 0;
    // Adds every known relay device that has a uuid and is not on the local network to the
    // registry again.
    virtual void reloadDevices() = 0;
    // Opens the relay connection (SDK start; again after disconnectWS); the default does nothing.
    virtual void start() {}
    // Closes the relay connection (SDK stop); the default does nothing.
    virtual void disconnectWS() {}
};

}  // namespace orv
