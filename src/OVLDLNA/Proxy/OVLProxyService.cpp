/*
 * Keeps one process-wide factory in a synchronized slot; create() calls whichever factory was
 * stored last, or returns null while none is set.
 */
#include "OVLDLNA/Proxy/OVLProxyService.h"

#include "platform/Synchronized.h"

namespace orv {

namespace {
platform::Synchronized<OVLProxyService::Factory> gFactory;
}  // namespace

std::shared_ptr<OVLProxyService> OVLProxyService::create() {
    const Factory factory = gFactory.load();
    return factory ? factory() : nullptr;
}

void OVLProxyService::setFactory(Factory factory) { gFactory.store(std::move(factory)); }

}  // namespace orv
