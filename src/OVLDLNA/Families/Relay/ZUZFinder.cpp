/*
 * Keeps one process-wide provider for the relay client; onlyInstance calls it and answers null
 * while no provider is stored.
 */
#include "OVLDLNA/Families/Relay/ZUZFinder.h"

#include "platform/Synchronized.h"

namespace orv {

namespace {
platform::Synchronized<ZUZFinder::Provider> gProvider;
}  // namespace

std::shared_ptr<ZUZFinder> ZUZFinder::onlyInstance() {
    const Provider provider = gProvider.load();
    return provider ? provider() : nullptr;
}

void ZUZFinder::setOnlyInstanceProvider(Provider provider) { gProvider.store(std::move(provider)); }

}  // namespace orv
