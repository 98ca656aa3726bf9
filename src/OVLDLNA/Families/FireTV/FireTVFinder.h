#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv {

class OVLRendererDevice;
class ZUZDevice;

// The registry of Fire TV devices running the receiver app.
class FireTVFinder {
public:
    using Provider = std::function<std::shared_ptr<FireTVFinder>()>;

    virtual ~FireTVFinder() = default;

    // Has the family's receiver play the media at `url`; the default does nothing.
    virtual void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                           const std::shared_ptr<OVLRendererDevice>& device) {
        (void)url, (void)contentType, (void)device;
    }

    // The one finder, created on first use by the installed provider (the family
    // connector's, or a test's); null without one.
    static std::shared_ptr<FireTVFinder> onlyInstance();
    static void setOnlyInstanceProvider(Provider provider);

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
