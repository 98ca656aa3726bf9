#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace orv {

class OVLMoviePlayerObserver;
class OVLRendererDevice;

// A holder of receiver records that nothing reads, and a forwarder to the movie-player
// observer's no-argument hand-off.
class OVLDeviceManager {
public:
    // `observer` is the root's, which outlives this.
    explicit OVLDeviceManager(OVLMoviePlayerObserver& observer) : observer_(observer) {}
    OVLDeviceManager(const OVLDeviceManager&) = delete;
    OVLDeviceManager& operator=(const OVLDeviceManager&) = delete;

    void playOnCurrentRenderer();
    std::vector<std::shared_ptr<OVLRendererDevice>> rendererDevices() const;
    void setRendererDevices(std::vector<std::shared_ptr<OVLRendererDevice>> devices);

private:
    OVLMoviePlayerObserver& observer_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<OVLRendererDevice>> rendererDevices_;
};

}  // namespace orv
