#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Families/Dial/DialDevice.h"
#include "OVLDLNA/Families/FamilyDeviceList.h"
#include "OVLDLNA/Families/RegistryPort.h"

namespace orv {

namespace platform {
class RunLoop;
}

// The DIAL devices discovery found, at most one per uuid. Fire TVs among them go to the
// receiver registry; the others stay here.
class DialFinder : public DialDeviceDelegate, public std::enable_shared_from_this<DialFinder> {
public:
    using DevicePtr = std::shared_ptr<OVLRendererDevice>;

    struct Services {
        // Required: registry changes run here.
        platform::RunLoop* mainLoop = nullptr;
        // Where Fire TVs are filed; null: nowhere.
        RegistryPort* registry = nullptr;
        // The receiver app's DIAL application name.
        std::function<std::string()> dialAppName;
    };

    static std::shared_ptr<DialFinder> create(Services services);

    // A DIAL record from discovery, wrapped and stored in place of one with the same uuid.
    void addDialDevice(const DevicePtr& record);

    void dialDeviceDetected(const std::shared_ptr<DialDevice>& device, bool isActive) override;
    void dialDeviceDidBecomeActive(const std::shared_ptr<DialDevice>& device) override;
    void dialDeviceRemoved(const std::shared_ptr<DialDevice>& device) override;

    std::shared_ptr<DialDevice> deviceWithUUID(const std::string& uuid) const;
    std::shared_ptr<DialDevice> deviceWithFriendlyName(const std::string& name) const;
    std::vector<std::shared_ptr<DialDevice>> activeDevices() const;
    std::vector<std::shared_ptr<DialDevice>> dialDevices() const;
    void resetDeviceList();

private:
    explicit DialFinder(Services services);
    platform::RunLoop& mainLoop() const;

    Services services_;
    FamilyDeviceList<DialDevice> dialDevices_;
};

}  // namespace orv
