/*
 * Keeps one mutex-guarded, process-wide renderer provider; lookups call it, or return null when
 * unset.
 */
#include "OVLModel/OVLDidlRenderer.h"

#include <mutex>

namespace orv {

namespace {
std::mutex gProviderMutex;
OVLDidlRenderer::Provider gProvider;
}  // namespace

std::shared_ptr<OVLDidlRenderer> OVLDidlRenderer::currentRenderer() {
    Provider provider;
    {
        std::lock_guard lock(gProviderMutex);
        // Called after the lock drops, so a provider may replace itself without deadlock.
        provider = gProvider;
    }
    return provider ? provider() : nullptr;
}

void OVLDidlRenderer::setCurrentRendererProvider(Provider provider) {
    std::lock_guard lock(gProviderMutex);
    gProvider = std::move(provider);
}

}  // namespace orv
