#include "OVLDLNA/OVLHLSHandler.h"

#include <mutex>

namespace orv {

namespace {
std::mutex gMutex;
OVLHLSHandler::Provider& gProvider = *new OVLHLSHandler::Provider();
}  // namespace

std::shared_ptr<OVLHLSHandler> OVLHLSHandler::defaultHLSHandler() {
    Provider provider;
    {
        std::lock_guard lock(gMutex);
        provider = gProvider;
    }
    return provider ? provider() : nullptr;
}

void OVLHLSHandler::setDefaultHLSHandlerProvider(Provider provider) {
    std::lock_guard lock(gMutex);
    gProvider = std::move(provider);
}

}  // namespace orv
