#pragma once

#include <memory>
#include <string>

#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/pipeline/CaptureEngine.h"
#include "app/engine/MirroringEngine.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"
#include "platform/UserDefaults.h"

namespace orv::fakes {

// What a live mirroring engine needs around it in a test: a main loop on virtual time, the
// facade's published values and one receiver record.
struct LiveEngineRig {
    LiveEngineRig(const std::string& name, const std::string& alias, bool cmaf)
        : device(std::make_shared<OVLRendererDevice>()), alias_(alias), cmaf_(cmaf) {
        device->setFriendlyName(name);
        device->setAlias(alias);
    }
    LiveEngineRig(const LiveEngineRig&) = delete;
    LiveEngineRig& operator=(const LiveEngineRig&) = delete;

    // Everything but playMedia and makePipeline, which each test gives its own.
    MirroringEngine::Dependencies dependencies() {
        MirroringEngine::Dependencies deps;
        deps.mainLoop = &mainLoop;
        deps.notificationCenter = &platform::NotificationCenter::defaultCenter();
        deps.currentDevice = [this] { return device; };
        deps.currentDeviceAlias = [this] { return alias_; };
        deps.isCurrentDeviceCMAF = [this] { return cmaf_; };
        deps.transportState = &transportState;
        deps.trackPosition = &trackPosition;
        deps.qualityTier = &qualityTier;
        deps.deviceCount = &deviceCount;
        deps.duration = [] { return 0.0; };
        deps.stopMedia = [](const MirroringEngine::Device&) {};
        deps.maxCaptureResolutionForDisplay = CaptureEngine::maxCaptureResolutionForDisplay;
        deps.isHardwareSuitableFor1080pStream = CaptureEngine::isHardwareSuitableFor1080pStream;
        return deps;
    }
    // As above, playing and stopping through the SDK facade, as the application does.
    MirroringEngine::Dependencies dependenciesThroughFacade() {
        auto deps = dependencies();
        deps.playMedia = [](const std::string& url, const MirroringEngine::Device& device) {
            Orvanelle_DevicesAndMedia::playMediaFromExtension(url, device, false);
        };
        deps.stopMedia = [](const MirroringEngine::Device& device) { Orvanelle_DevicesAndMedia::stopMediaOnDevice(device); };
        return deps;
    }

    // Passes a real renderer's reports on to the engine, as the facade does: playing is 1,
    // stopped 3, and the position. True, so that it can lead a wait's condition.
    bool follow(const OVLRendererDeviceState& state) {
        if (state.transportState() == OVLRendererTransportState::Playing) transportState.set(1);
        else if (state.transportState() == OVLRendererTransportState::Stopped) transportState.set(3);
        trackPosition.set(state.trackPosition());
        return true;
    }

    platform::ManualRunLoop mainLoop;
    platform::Observable<int32_t> transportState{3}, qualityTier{4}, deviceCount{0};
    platform::Observable<double> trackPosition{0};
    std::shared_ptr<OVLRendererDevice> device;

private:
    std::string alias_;
    bool cmaf_;
};

}  // namespace orv::fakes
