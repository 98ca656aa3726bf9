#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orv {

class UPnPDeviceData;

// What the registry asks of the UPnP engine it reports the engine's renderers for.
class UPnPEnginePort {
public:
    virtual ~UPnPEnginePort() = default;

    // The engine's data of a renderer by uuid; null when it no longer knows it.
    virtual std::shared_ptr<UPnPDeviceData> findDeviceData(const std::string& uuid) = 0;
    virtual void forgetDeviceWithUUID(const std::string& uuid) = 0;
    virtual void forgetAllRenderers() = 0;
    // Runs `work` on the media controller's serial queue, or at once without one.
    virtual void runOnMediaControllerQueue(std::function<void()> work) = 0;
    virtual void searchForRenderers() = 0;
    virtual void rememberUPnPDevice(const std::string& uuid, const std::string& location, const std::string& modelName,
                                    const std::string& friendlyName) = 0;
    // Fetches a device's description again, so that it comes back when it answers.
    virtual void inspectDevice(const std::string& uuid, const std::string& descriptionURL) = 0;
};

}  // namespace orv
