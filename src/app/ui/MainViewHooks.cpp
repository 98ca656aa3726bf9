#include "app/ui/MainViewHooks.h"

#include "OVLSDK/Orvanelle.h"
#include "app/engine/DMRManager.h"

namespace orv {

void MainViewHooks::reloadDevices() { Orvanelle::reloadDevices(); }

DMRManager& MainViewHooks::receiverManager() {
    if (!receiverManager_) {
        DMRManager::Dependencies inert;
        inert.isHWAcceleratedEncoderAvailable = [] { return false; };
        receiverManager_ = DMRManager::create(std::move(inert));
    }
    return *receiverManager_;
}

}  // namespace orv
