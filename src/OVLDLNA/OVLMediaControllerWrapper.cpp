#include "OVLDLNA/OVLMediaControllerWrapper.h"

#include <mutex>

namespace orv {

namespace {
std::mutex gMutex;
OVLMediaControllerWrapper::Provider gProvider;
OVLMediaControllerWrapper::Factory gFactory;
}  // namespace

std::shared_ptr<OVLMediaControllerWrapper> OVLMediaControllerWrapper::defaultWrapper() {
    Provider provider;
    {
        std::lock_guard lock(gMutex);
        provider = gProvider;
    }
    // Called outside the lock: the provider may create the service manager, which creates
    // the registry through initWithMediaController.
    return provider ? provider() : nullptr;
}

void OVLMediaControllerWrapper::setDefaultWrapperProvider(Provider provider) {
    std::lock_guard lock(gMutex);
    gProvider = std::move(provider);
}

std::shared_ptr<OVLMediaControllerWrapper> OVLMediaControllerWrapper::initWithMediaController(
    std::shared_ptr<OVLMediaController> mediaController) {
    Factory factory;
    {
        std::lock_guard lock(gMutex);
        factory = gFactory;
    }
    return factory ? factory(std::move(mediaController)) : nullptr;
}

void OVLMediaControllerWrapper::setFactory(Factory factory) {
    std::lock_guard lock(gMutex);
    gFactory = std::move(factory);
}

}  // namespace orv
