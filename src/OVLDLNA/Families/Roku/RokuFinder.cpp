/*
 * Keeps one process-wide Roku finder provider in a synchronized slot; onlyInstance calls it on
 * each request and returns null until one is set.
 */
#include "OVLDLNA/Families/Roku/RokuFinder.h"

#include "platform/Synchronized.h"

namespace orv {

namespace {
platform::Synchronized<RokuFinder::Provider> gProvider;
}  // namespace

std::shared_ptr<RokuFinder> RokuFinder::onlyInstance() {
    const Provider provider = gProvider.load();
    return provider ? provider() : nullptr;
}

void RokuFinder::setOnlyInstanceProvider(Provider provider) { gProvider.store(std::move(provider)); }

}  // namespace orv
