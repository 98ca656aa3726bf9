/*
 * Stores the installed state factory in a synchronized slot; create() loads a copy and calls it,
 * returning null when none has been set.
 */
#include "OVLDLNA/OVLRendererDeviceState.h"

#include "platform/Synchronized.h"

namespace orv {

namespace {
platform::Synchronized<OVLRendererDeviceState::Factory> gFactory;
}  // namespace

std::shared_ptr<OVLRendererDeviceState> OVLRendererDeviceState::create() {
    const Factory factory = gFactory.load();
    return factory ? factory() : nullptr;
}

void OVLRendererDeviceState::setFactory(Factory factory) { gFactory.store(std::move(factory)); }

}  // namespace orv
