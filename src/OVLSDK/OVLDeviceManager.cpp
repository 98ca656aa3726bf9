/*
 * Guards the receiver list with one mutex; reading returns a copy of the pointers, and setting
 * replaces the whole list.
 */
#include "OVLSDK/OVLDeviceManager.h"

#include "OVLSDK/OVLMoviePlayerObserver.h"

namespace orv {

void OVLDeviceManager::playOnCurrentRenderer() { observer_.transferPlaybackToCurrentRenderer(); }

std::vector<std::shared_ptr<OVLRendererDevice>> OVLDeviceManager::rendererDevices() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a caller can iterate without the lock while another thread replaces the
    // list.
    return rendererDevices_;
}

void OVLDeviceManager::setRendererDevices(std::vector<std::shared_ptr<OVLRendererDevice>> devices) {
    std::lock_guard lock(mutex_);
    rendererDevices_ = std::move(devices);
}

}  // namespace orv
