#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OVLCommon/OVLPortScanner.h"
#include "OVLDLNA/Registry/UPnPEnginePort.h"

namespace orv {

class OVLMediaController;

// The UPnP discovery and control engine as the service manager drives it, and as the
// registry asks it (over its media controller).
class OVLUPnPServiceWrapper : public OVLPortScannerDelegate, public UPnPEnginePort {
public:
    ~OVLUPnPServiceWrapper() override = default;

    virtual void start() = 0;
    virtual void stop() = 0;
    void searchForRenderers() override = 0;
    virtual void lookForKnownDevices() = 0;
    virtual void stopLookingForRenderers() = 0;
    // The media controller the registry is made over.
    virtual std::shared_ptr<OVLMediaController> mediaController() const = 0;
    // Inspects the description at `url` of a device found by the port scanner (uuid without
    // its "uuid:" prefix); reports nothing back.
    void inspectDeviceFromPortScannerWithUUID(const std::string& uuid, const std::string& url) override = 0;
    // Keeps the device for inspection at the next start, without waiting for SSDP.
    virtual void rememberUPnPDeviceWithUUID(const std::optional<std::string>& /*uuid*/,
                                            const std::optional<std::string>& /*location*/,
                                            const std::optional<std::string>& /*modelName*/,
                                            const std::optional<std::string>& /*friendlyName*/) {}

    std::shared_ptr<UPnPDeviceData> findDeviceData(const std::string& uuid) override;
    void forgetDeviceWithUUID(const std::string& uuid) override;
    void forgetAllRenderers() override;
    void runOnMediaControllerQueue(std::function<void()> work) override;
    void rememberUPnPDevice(const std::string& uuid, const std::string& location, const std::string& modelName,
                            const std::string& friendlyName) override {
        rememberUPnPDeviceWithUUID(uuid, location, modelName, friendlyName);
    }
    void inspectDevice(const std::string& uuid, const std::string& descriptionURL) override {
        inspectDeviceFromPortScannerWithUUID(uuid, descriptionURL);
    }
};

}  // namespace orv
