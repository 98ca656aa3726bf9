#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Families/FamilyDeviceList.h"
#include "OVLDLNA/Families/FireTV/FireTVDevice.h"
#include "OVLDLNA/Families/FireTV/FireTVFinder.h"

namespace orv {

// The Fire TVs known from DIAL, from the receiver app's DLNA renderer and from the cloud
// relay, merged into one device per friendly name.
class FireTVFinderImpl : public FireTVFinder,
                         public FireTVDeviceDelegate,
                         public std::enable_shared_from_this<FireTVFinderImpl> {
public:
    using DevicePtr = std::shared_ptr<OVLRendererDevice>;
    static constexpr const char* kReceiverModelName = "Orvanelle FireTV DLNA DMR";
    static constexpr const char* kReceiverDialName = "tv.orvano.mirror";
    static constexpr const char* kReceiverAlias = "FireTVOVL";

    struct Services {
        // What each device is made with; its loop (required) is also where registry changes go.
        FireTVDevice::Environment device;
    };

    static std::shared_ptr<FireTVFinderImpl> create(Services services);

    // FireTVFinder
    void addFireTVDialDevice(const DevicePtr& record) override;
    DevicePtr FindNativePlayerOnDevice(const DevicePtr& device) override;
    void addDeviceFromZUZ(const std::shared_ptr<ZUZDevice>& device) override;
    void removeDeviceWithDLNAUUID(const std::string& uuid) override;
    bool isFireTVDialDeviceUUID(const std::string& uuid) const override;
    void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                   const DevicePtr& device) override;
    std::optional<bool> claimEnvelope(const std::string& peer, const ReceiverEnvelope& envelope) override;
    std::optional<bool> claimEnvelopeByHost(const std::string& peer, const ReceiverEnvelope& envelope) override;

    // FireTVDeviceDelegate
    void FireTVDeviceDetected(const std::shared_ptr<FireTVDevice>& device, bool isActive) override;
    void FireTVDeviceRemoved(const std::shared_ptr<FireTVDevice>& device) override;
    void FireTVDeviceDidBecomeActive(const std::shared_ptr<FireTVDevice>& device) override;

    std::shared_ptr<FireTVDevice> deviceWithUUID(const std::string& uuid) const;
    std::shared_ptr<FireTVDevice> deviceWithHost(const std::string& host) const;
    std::shared_ptr<FireTVDevice> deviceWithFriendlyName(const std::string& name) const;
    std::vector<std::shared_ptr<FireTVDevice>> fireTVDevices() const;
    void resetDeviceList();

private:
    explicit FireTVFinderImpl(Services services);
    platform::RunLoop& mainLoop() const;
    void removeFromRegistry(const std::string& uuid);
    // Only the TV itself speaks for its device.
    bool deliver(const std::string& peer, const std::shared_ptr<FireTVDevice>& device,
                 const std::optional<platform::ValueDictionary>& message);

    // A record rebuilt for a TV whose app introduced itself over a connection still open.
    void takeOverIntroduction(FireTVDevice& device);

    Services services_;
    FamilyDeviceList<FireTVDevice> fireTVDevices_;
    // Hosts whose app had introduced itself when their record was dropped: the app, still
    // running, never says "connected" again on that connection.
    static constexpr size_t kMaxIntroducedHosts = 16;
    mutable std::mutex introducedMutex_;
    std::vector<std::string> introducedHosts_;
};

}  // namespace orv
