#pragma once

#include <memory>
#include <optional>
#include <string>

namespace orv {

class OVLRendererDevice;

// What the families tell the registry and ask it. Changes come on the main loop; the look-ups
// (currentDevice, rendererDeviceWithHost, currentRendererHost) take the registry's own lock
// and may come from any thread: the receiver apps' server asks on the network thread. A
// family holds it without owning it, because the registry holds the families.
class RegistryPort {
public:
    using DevicePtr = std::shared_ptr<OVLRendererDevice>;

    virtual ~RegistryPort() = default;

    // Files a record, or replaces the listed one of the same uuid.
    virtual void addMediaRenderer(const DevicePtr& device) = 0;
    virtual void removeDeviceWithUUID(const std::string& uuid) = 0;
    // Has the UPnP kit forget the record and whatever else it stands for (`uuidsKnownToUPnP`), so
    // a later search describes them afresh; their loss comes back as removeDeviceWithUUID.
    virtual void removeDeviceFromPlt(const DevicePtr& device) = 0;
    // Has the UPnP kit look for a renderer now instead of at its next search: the renderer
    // `uuid` described again from `location` when both are known, else a search.
    virtual void lookUpRendererNow(const std::optional<std::string>& uuid, const std::optional<std::string>& location) = 0;
    virtual DevicePtr currentDevice() const = 0;
    virtual bool setCurrentDeviceWithUUID(const std::string& uuid, bool silentInit) = 0;
    virtual void unsetCurrentDevice(bool unused) = 0;
    virtual DevicePtr rendererDeviceWithHost(const std::string& host) const = 0;
    // The host of the current renderer's record; empty without one.
    virtual std::optional<std::string> currentRendererHost() const = 0;
};

}  // namespace orv
