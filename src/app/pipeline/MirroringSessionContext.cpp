#include "app/pipeline/MirroringSessionContext.h"

#include "OVLCommon/OVLRendererDevice.h"
#include "app/engine/DMRManager.h"

namespace orv {

std::string MirroringSessionContext::currentDeviceAlias() const {
    return DMRManager::sharedInstance().currentDeviceAlias();
}

bool MirroringSessionContext::isCurrentDeviceCMAF() const { return DMRManager::sharedInstance().isCurrentDeviceCMAF(); }

bool MirroringSessionContext::isCurrentDeviceHLS() const { return DMRManager::sharedInstance().isCurrentDeviceHLS(); }

bool MirroringSessionContext::setCurrentDevicePlaybackAccelerationMarginSec(double seconds) {
    const auto device = DMRManager::sharedInstance().currentDevice();
    if (!device) return false;
    device->setPlaybackAccelerationMarginSec(seconds);
    return true;
}

bool MirroringSessionContext::setCurrentDevicePlaybackURL(const std::string& url) {
    const auto device = DMRManager::sharedInstance().currentDevice();
    return device && device->setPlaybackURL(url);
}

}  // namespace orv
