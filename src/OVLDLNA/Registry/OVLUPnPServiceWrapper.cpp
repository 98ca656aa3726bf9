/*
 * Implements the registry's engine-port calls by forwarding each one to the media controller.
 * Without a controller, lookups return null, forget calls do nothing, and queued work runs on the
 * caller's thread.
 */
#include "OVLDLNA/Registry/OVLUPnPServiceWrapper.h"

#include "OVLDLNA/Registry/OVLMediaController.h"
#include "platform/SerialQueue.h"

namespace orv {

std::shared_ptr<UPnPDeviceData> OVLUPnPServiceWrapper::findDeviceData(const std::string& uuid) {
    auto controller = mediaController();
    return controller ? controller->FindDeviceData(uuid) : nullptr;
}

void OVLUPnPServiceWrapper::forgetDeviceWithUUID(const std::string& uuid) {
    if (auto controller = mediaController()) controller->RemoveDeviceWithUUID(uuid);
}

void OVLUPnPServiceWrapper::forgetAllRenderers() {
    if (auto controller = mediaController()) controller->ForgetAllRenderers();
}

void OVLUPnPServiceWrapper::runOnMediaControllerQueue(std::function<void()> work) {
    // The fallback runs `work` synchronously, before this call returns.
    if (auto controller = mediaController()) controller->queue().post(std::move(work));
    else work();
}

}  // namespace orv
