#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace orv {

class OVLMoviePlayerObserver;
class OVLRendererDevice;

// The SDK's device manager, a member of the SDK root (`OVLSDKRoot::deviceManager()`), never a
// process singleton. It keeps a list of receiver records that nothing in the system reads, and
// `playOnCurrentRenderer` forwards to the movie-player observer's no-argument hand-off, which
// does nothing.
class OVLDeviceManager {
public:
    // `observer` is the root's; the root declares it first, so it outlives this.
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
