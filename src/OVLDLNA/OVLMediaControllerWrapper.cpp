/*
 * Holds the process-wide wrapper provider and factory. Installing a provider also points the
 * renderer-registry link and the current-renderer lookup at it. A null provider passes null to
 * both before the stored provider is cleared.
 */
#include "OVLDLNA/OVLMediaControllerWrapper.h"

#include "OVLDLNA/OVLMediaRenderer.h"
#include "platform/Synchronized.h"

namespace orv {

namespace {
platform::Synchronized<OVLMediaControllerWrapper::Provider> gProvider;
platform::Synchronized<OVLMediaControllerWrapper::Factory> gFactory;
}  // namespace

std::shared_ptr<OVLMediaControllerWrapper> OVLMediaControllerWrapper::defaultWrapper() {
    // Called outside the lock: the provider may create the service manager, which creates
    // the registry through initWithMediaController.
    const Provider provider = gProvider.load();
    return provider ? provider() : nullptr;
}

void OVLMediaControllerWrapper::setDefaultWrapperProvider(Provider provider) {
    if (provider) {
        // The lambdas hold their own copy of the provider, taken before it is moved into gProvider
        // below.
        OVLRendererRegistryLink::setRegistryProvider(
            [provider]() -> std::shared_ptr<OVLRendererRegistryLink> { return provider(); });
        OVLDidlRenderer::setCurrentRendererProvider([provider]() -> std::shared_ptr<OVLDidlRenderer> {
            // Asks the provider on every call, so the current renderer is looked up fresh and
            // comes back null while there is no wrapper.
            auto wrapper = provider();
            return wrapper ? wrapper->currentMediaRenderer() : nullptr;
        });
    } else {
        OVLRendererRegistryLink::setRegistryProvider(nullptr);
        OVLDidlRenderer::setCurrentRendererProvider(nullptr);
    }
    gProvider.store(std::move(provider));
}

std::optional<std::string> OVLMediaControllerWrapper::currentRendererFriendlyName() const {
    const auto renderer = currentMediaRenderer();
    // nullopt only when no renderer is current.
    if (!renderer) return std::nullopt;
    return renderer->friendlyName();
}

std::shared_ptr<OVLMediaControllerWrapper> OVLMediaControllerWrapper::initWithMediaController(
    std::shared_ptr<OVLMediaController> mediaController) {
    const Factory factory = gFactory.load();
    return factory ? factory(std::move(mediaController)) : nullptr;
}

void OVLMediaControllerWrapper::setFactory(Factory factory) { gFactory.store(std::move(factory)); }

}  // namespace orv
