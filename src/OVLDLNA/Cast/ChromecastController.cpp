#include "OVLDLNA/Cast/ChromecastController.h"

#include <mutex>

namespace orv {

namespace {
std::mutex gMutex;
ChromecastController::Provider gProvider;
}  // namespace

std::shared_ptr<ChromecastController> ChromecastController::sharedInstance() {
    Provider provider;
    {
        std::lock_guard lock(gMutex);
        provider = gProvider;
    }
    return provider ? provider() : nullptr;
}

void ChromecastController::setSharedInstanceProvider(Provider provider) {
    std::lock_guard lock(gMutex);
    gProvider = std::move(provider);
}

}  // namespace orv
