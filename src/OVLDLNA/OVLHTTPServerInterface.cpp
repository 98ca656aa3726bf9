/*
 * Keeps one process-wide factory under gMutex. create copies it under the lock and calls the copy
 * after release, so a factory that itself calls setFactory cannot deadlock, and it returns null
 * when no factory is installed.
 */
#include "OVLDLNA/OVLHTTPServerInterface.h"

#include <mutex>

namespace orv {

namespace {
std::mutex gMutex;
OVLHTTPServerInterface::Factory gFactory;
}  // namespace

std::shared_ptr<OVLHTTPServerInterface> OVLHTTPServerInterface::create() {
    Factory factory;
    {
        std::lock_guard lock(gMutex);
        factory = gFactory;
    }
    return factory ? factory() : nullptr;
}

void OVLHTTPServerInterface::setFactory(Factory factory) {
    std::lock_guard lock(gMutex);
    gFactory = std::move(factory);
}

}  // namespace orv
