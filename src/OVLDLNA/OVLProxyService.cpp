/*
 * Keeps one process-wide proxy-service factory behind a mutex; create() copies it under the lock,
 * calls the copy unlocked, and yields null when none is set.
 */
#include "OVLDLNA/OVLProxyService.h"

#include <mutex>

namespace orv {

namespace {
std::mutex gMutex;
OVLProxyService::Factory gFactory;
}  // namespace

std::shared_ptr<OVLProxyService> OVLProxyService::create() {
    Factory factory;
    {
        std::lock_guard lock(gMutex);
        factory = gFactory;
    }
    return factory ? factory() : nullptr;
}

void OVLProxyService::setFactory(Factory factory) {
    std::lock_guard lock(gMutex);
    gFactory = std::move(factory);
}

}  // namespace orv
