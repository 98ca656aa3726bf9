#include "OVLDLNA/Renderer/OVLStopTask.h"

#include "OVLModel/OVLRendererDevice.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Families/ReceiverFamily.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"

namespace orv {

void OVLStopTask::start() {
    OVLMediaRendererTask::start();
    incrementTaskState();
    auto renderer = mediaRenderer();
    auto device = renderer ? renderer->rendererDevice() : nullptr;
    if (!device) {
        finishTask();
        return;
    }
    const auto& services = renderer->services();
    const auto kind = device->mrType();
    if (kind == OVLRendererKind::Chromecast) {
        // With the feature off nothing is sent; the task ends at once so the queue moves on.
        if (services.chromecastSupport && services.chromecastSupport()) {
            if (auto cast = services.chromecastController) cast->stop();
            onStopResult();
        } else {
            finishTask();
        }
        return;
    }
    if (auto family = services.finders.playing(*device)) {
        family->stopMediaOnDevice(device);
        if (family->reportsStopItself()) onStopResultLGNative();
        else onStopResult();
        return;
    }
    // A receiver whose family is switched off, or that no family plays on, is sent nothing.
    if (services.finders.owner(*device) || kind != OVLRendererKind::UPnPRenderer) {
        finishTask();
        return;
    }
    renderer->stop(shared_from_this());
}

void OVLStopTask::onStopResult() {
    stopActionResponseTimer();
    auto renderer = mediaRenderer();
    if (auto device = renderer ? renderer->rendererDevice() : nullptr) device->setPlaybackURL(std::nullopt);
    if (renderer && renderer->services().copyState) renderer->services().copyState(2);
    finishTask();
}

void OVLStopTask::onStopResultLGNative() {
    stopActionResponseTimer();
    finishTask();
}

}  // namespace orv
