#include "OVLDLNA/Cast/ChromecastController.h"

#include "platform/Synchronized.h"

namespace orv {

namespace {
platform::Synchronized<ChromecastController::Provider> gProvider;
}  // namespace

std::shared_ptr<ChromecastController> ChromecastController::sharedInstance() {
    const Provider provider = gProvider.load();
    return provider ? provider() : nullptr;
}

void ChromecastController::setSharedInstanceProvider(Provider provider) {
    gProvider.store(std::move(provider));
}

}  // namespace orv
