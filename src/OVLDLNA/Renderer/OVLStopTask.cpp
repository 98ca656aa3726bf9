#include "OVLDLNA/Renderer/OVLStopTask.h"

#include "OVLModel/OVLRendererDevice.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Families/LG/LGTVWSFinder.h"
#include "OVLDLNA/Families/Roku/RokuFinder.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinder.h"
#include "OVLDLNA/Families/Relay/ZUZFinder.h"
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
    if (kind == OVLRendererKind::Roku) {
        if (services.rokuSupport && services.rokuSupport()) {
            if (auto roku = services.finders.roku) roku->stopMediaOnDevice(device);
            onStopResult();
        } else {
            finishTask();
        }
        return;
    }
    if (device->alias() == "LGTVNative") {
        if (auto lg = services.finders.lg) lg->stopMediaOnDevice(device);
        onStopResultLGNative();
        return;
    }
    if (services.samsungNativeSupport && services.samsungNativeSupport() && kind == OVLRendererKind::ReceiverApp) {
        if (auto samsung = services.finders.samsung) samsung->stopMediaOnDevice(device);
        onStopResult();
        return;
    }
    if (kind == OVLRendererKind::CloudRelay) {
        if (auto zuz = services.finders.zuz) zuz->stopMediaOnDevice(device);
        onStopResult();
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
