#include "OVLCommon/OVLRendererRegistryLink.h"

#include "platform/Synchronized.h"

namespace orv {

namespace {
platform::Synchronized<OVLRendererRegistryLink::Provider> gProvider;
}  // namespace

std::shared_ptr<OVLRendererRegistryLink> OVLRendererRegistryLink::registry() {
    // Called outside the lock: the provider may create the registry.
    const Provider provider = gProvider.load();
    return provider ? provider() : nullptr;
}

void OVLRendererRegistryLink::setRegistryProvider(Provider provider) { gProvider.store(std::move(provider)); }

}  // namespace orv
