#include "OVLDLNA/Registry/OVLUPnPServiceWrapper.h"

#include "platform/Synchronized.h"

namespace orv {

namespace {
platform::Synchronized<OVLUPnPServiceWrapper::Factory> gFactory;
}  // namespace

std::shared_ptr<OVLUPnPServiceWrapper> OVLUPnPServiceWrapper::create() {
    const Factory factory = gFactory.load();
    return factory ? factory() : nullptr;
}

void OVLUPnPServiceWrapper::setFactory(Factory factory) { gFactory.store(std::move(factory)); }

}  // namespace orv
