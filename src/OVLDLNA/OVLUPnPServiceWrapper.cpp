/*
 * Keeps one process-wide UPnP service-wrapper factory behind a mutex; create() copies it under the
 * lock, calls the copy unlocked, or returns null without one.
 */
#include "OVLDLNA/OVLUPnPServiceWrapper.h"

#include <mutex>

namespace orv {

namespace {
std::mutex gMutex;
OVLUPnPServiceWrapper::Factory gFactory;
}  // namespace

std::shared_ptr<OVLUPnPServiceWrapper> OVLUPnPServiceWrapper::create() {
    Factory factory;
    {
        std::lock_guard lock(gMutex);
        factory = gFactory;
    }
    return factory ? factory() : nullptr;
}

void OVLUPnPServiceWrapper::setFactory(Factory factory) {
    std::lock_guard lock(gMutex);
    gFactory = std::move(factory);
}

}  // namespace orv
