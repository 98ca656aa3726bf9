/*
 * Implements the base hooks' two out-of-line methods: a device reload that does nothing while the
 * SDK is unset or expired, and a receiver manager made on first use.
 */
#include "app/ui/MainViewHooks.h"

#include "OVLSDK/OrvanellePrivate.h"
#include "app/engine/DMRManager.h"

namespace orv {

void MainViewHooks::reloadDevices() {
    if (auto sdk = sdk_.lock()) sdk->reloadDevices();
}

DMRManager& MainViewHooks::receiverManager(platform::UserDefaults& settings) {
    // The manager is built once, so later calls return the same one and ignore their settings
    // argument.
    if (!receiverManager_) {
        DMRManager::Dependencies inert;
        inert.isHWAcceleratedEncoderAvailable = [] { return false; };
        inert.userDefaults = &settings;
        inertCentre_ = std::make_shared<platform::NotificationCenter>();
        inert.center = inertCentre_.get();
        receiverManager_ = DMRManager::create(std::move(inert));
    }
    return *receiverManager_;
}

}  // namespace orv
