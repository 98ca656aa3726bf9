#include "OVLModel/OVLReceiverRegistryAccess.h"

#include "platform/Synchronized.h"

namespace orv {

namespace {
platform::Synchronized<OVLReceiverRegistryAccess::Provider> gProvider;
}  // namespace

std::shared_ptr<OVLReceiverRegistryAccess> OVLReceiverRegistryAccess::registry() {
    // Called outside the lock: the provider may create the registry.
    const Provider provider = gProvider.load();
    return provider ? provider() : nullptr;
}

void OVLReceiverRegistryAccess::setProvider(Provider provider) { gProvider.store(std::move(provider)); }

}  // namespace orv
