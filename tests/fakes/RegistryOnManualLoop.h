/*
 * Builds the real OVLMediaControllerWrapper with service hooks that accept every renderer and
 * report no limits, and pairs it with a ManualRunLoop that the test runs itself. The destructor
 * drops the registry first and then drains the loop.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLModel/OVLRendererDevice.h"
#include "platform/ManualRunLoop.h"
#include "platform/RunLoop.h"

namespace orv::fakes {

// The real receiver registry with every kind of receiver supported.
inline std::shared_ptr<OVLMediaControllerWrapper> makeRegistryWithAllKinds() {
    OVLMediaControllerWrapper::Services s;
    s.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
    s.isMediaRendererSupportLimited = [] { return false; };
    s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
    return OVLMediaControllerWrapper::create(nullptr, s);
}

// That registry on a manual main loop.
struct RegistryOnManualLoop {
    platform::ManualRunLoop mainLoop;
    std::shared_ptr<OVLMediaControllerWrapper> registry;

    RegistryOnManualLoop() {
        registry = makeRegistryWithAllKinds();
    }
    ~RegistryOnManualLoop() {
        // The registry goes first and the loop runs afterwards, so anything queued while it is
        // released still runs before `mainLoop` is destroyed.
        registry.reset();
        mainLoop.runUntilIdle();
    }
    std::vector<std::string> uuids() const {
        std::vector<std::string> out;
        // A device without a uuid is listed as "?".
        for (const auto& d : registry->rendererDevices()) out.push_back(d->uuid().value_or("?"));
        return out;
    }
};

}  // namespace orv::fakes
