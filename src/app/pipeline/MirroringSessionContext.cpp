/*
 * Forwards questions and settings about the current receiver device to the source from
 * receivers(); with no source or no current device, each answer falls back to a default alias or
 * to false.
 */
#include "app/pipeline/MirroringSessionContext.h"

#include "OVLModel/OVLRendererDevice.h"
#include "app/pipeline/CurrentReceiverSource.h"

namespace orv {

namespace {
// The answers of a receiver manager that knows no receiver yet.
constexpr const char* kDefaultAlias = "SamsungTV";
}  // namespace

std::string MirroringSessionContext::currentDeviceAlias() const {
    auto* source = receivers();
    return source ? source->currentDeviceAlias() : kDefaultAlias;
}

bool MirroringSessionContext::isCurrentDeviceCMAF() const {
    auto* source = receivers();
    return source && source->isCurrentDeviceCMAF();
}

bool MirroringSessionContext::isCurrentDeviceHLS() const {
    auto* source = receivers();
    return source && source->isCurrentDeviceHLS();
}

bool MirroringSessionContext::setCurrentDevicePlaybackAccelerationMarginSec(double seconds) {
    auto* source = receivers();
    const auto device = source ? source->currentDevice() : nullptr;
    // False tells the caller the margin went nowhere: without a source or a current device nothing
    // is set.
    if (!device) return false;
    device->setPlaybackAccelerationMarginSec(seconds);
    return true;
}

bool MirroringSessionContext::setCurrentDevicePlaybackURL(const std::string& url) {
    auto* source = receivers();
    const auto device = source ? source->currentDevice() : nullptr;
    // True only when a current device exists and itself accepts the URL.
    return device && device->setPlaybackURL(url);
}

}  // namespace orv
