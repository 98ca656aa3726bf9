/*
 * Keeps one process-wide provider; defaultHLSHandler copies it out, then calls it, giving null
 * when none is installed.
 */
#include "OVLDLNA/OVLHLSHandler.h"

#include "platform/Synchronized.h"

namespace orv {

namespace {
// Created with new and never deleted, so it is not destroyed at exit and stays usable from code
// running during static destruction.
platform::Synchronized<OVLHLSHandler::Provider>& gProvider =
    *new platform::Synchronized<OVLHLSHandler::Provider>();
}  // namespace

std::shared_ptr<OVLHLSHandler> OVLHLSHandler::defaultHLSHandler() {
    const Provider provider = gProvider.load();
    return provider ? provider() : nullptr;
}

void OVLHLSHandler::setDefaultHLSHandlerProvider(Provider provider) { gProvider.store(std::move(provider)); }

}  // namespace orv
