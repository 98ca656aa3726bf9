#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace orv {

class OVLRendererDevice;

// A holder of receiver records that nothing reads, and a forwarder to the movie-player
// observer's no-argument hand-off.
class OVLDeviceManager {
public:
    static OVLDeviceManager& instance();
    OVLDeviceManager(const OVLDeviceManager&) = delete;
    OVLDeviceManager& operator=(const OVLDeviceManager&) = delete;

    void playOnCurrentRenderer();
    std::vector<std::shared_ptr<OVLRendererDevice>> rendererDevices() const;
    void setRendererDevices(std::vector<std::shared_ptr<OVLRendererDevice>> devices);

private:
    OVLDeviceManager() = default;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<OVLRendererDevice>> rendererDevices_;
};

}  // namespace orv
