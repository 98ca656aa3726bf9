/*
 * Installs a test receiver manager over fake devices and media, then makes the given device
 * current; dropReceiverManager resets it.
 */
#include "fakes/CurrentReceiver.h"

#include "fakes/TestReceiverManager.h"

namespace orv::fakes {

void makeCurrentReceiver(const std::shared_ptr<OVLRendererDevice>& device) {
    installTestReceiverManager(std::make_shared<FakeDevicesAndMedia>());
    DMRManager::sharedInstance().setCurrentDevice(device);
}

void dropReceiverManager() { DMRManager::resetForTesting(); }

}  // namespace orv::fakes
