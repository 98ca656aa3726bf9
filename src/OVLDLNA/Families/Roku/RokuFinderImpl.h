#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Families/FamilyDeviceList.h"
#include "OVLDLNA/Families/Roku/RokuDevice.h"
#include "OVLDLNA/Families/Roku/RokuFinder.h"
#include "OVLDLNA/Families/RegistryPort.h"

namespace orv {

// The Roku players found, at most one device per uuid; those that answer are offered to the
// receiver registry, and commands reach the device with the same uuid.
class RokuFinderImpl : public RokuFinder,
                       public RokuDeviceDelegate,
                       public std::enable_shared_from_this<RokuFinderImpl> {
public:
    using DevicePtr = std::shared_ptr<OVLRendererDevice>;

    struct Services {
        // What each device is made with (its loop, required, is also where registry changes go).
        RokuDevice::Environment device;
        // Where answering players are filed; null: nowhere.
        RegistryPort* registry = nullptr;
        // The application delegate's `rokuDeviceDidBecomeActive:`, with the device's uuid.
        std::function<void(const std::string&)> deviceDidBecomeActive;
    };

    static std::shared_ptr<RokuFinderImpl> create(Services services);

    // RokuFinder
    void setRokuChannelID(const std::string& channelID) override;
    std::string rokuChannelID() const;
    void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                   const DevicePtr& device) override;
    void pauseMediaOnDevice(const DevicePtr& device) override;
    void resumeMediaOnDevice(const DevicePtr& device);
    void seekMedia(uint64_t seconds, const DevicePtr& device) override;
    void stopMediaOnDevice(const DevicePtr& device) override;
    void getPositionFromDevice(const DevicePtr& device);
    void installPlayerOnDevice(const DevicePtr& device) override;
    void addRokuDevice(const DevicePtr& device) override;
    void resetDeviceList() override;

    // RokuDeviceDelegate
    void rokuDeviceDetected(const std::shared_ptr<RokuDevice>& device, bool isActive) override;
    void rokuDeviceDidBecomeActive(const std::shared_ptr<RokuDevice>& device) override;
    void rokuDeviceDidBecomeLost(const std::shared_ptr<RokuDevice>& device) override;

    void addDevice(const std::shared_ptr<RokuDevice>& device);
    void removeDevice(const std::shared_ptr<RokuDevice>& device);
    std::shared_ptr<RokuDevice> deviceWithUUID(const std::string& uuid) const;
    std::vector<std::shared_ptr<RokuDevice>> activeDevices() const;
    std::vector<std::shared_ptr<RokuDevice>> rokuDevices() const;

private:
    explicit RokuFinderImpl(Services services);
    platform::RunLoop& mainLoop() const;
    // The device of the same uuid as `device`, or null after logging `notFound`.
    std::shared_ptr<RokuDevice> target(const DevicePtr& device, const char* notFound) const;

    Services services_;
    mutable std::mutex mutex_;  // guards the channel id
    std::string rokuChannelID_;
    FamilyDeviceList<RokuDevice> rokuDevices_;
};

}  // namespace orv
