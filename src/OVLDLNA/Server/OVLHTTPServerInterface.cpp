/*
 * Keeps one process-wide server factory in a synchronized holder; create copies it out before
 * calling it and answers null while none is set.
 */
#include "OVLDLNA/Server/OVLHTTPServerInterface.h"

#include "platform/Synchronized.h"

namespace orv {

namespace {
platform::Synchronized<OVLHTTPServerInterface::Factory> gFactory;
}  // namespace

std::shared_ptr<OVLHTTPServerInterface> OVLHTTPServerInterface::create() {
    const Factory factory = gFactory.load();
    return factory ? factory() : nullptr;
}

void OVLHTTPServerInterface::setFactory(Factory factory) { gFactory.store(std::move(factory)); }

}  // namespace orv
