/*
 * Keeps one process-wide provider function for the finder; each lookup calls it afresh, and yields
 * null while no provider has been set.
 */
#include "OVLDLNA/Families/FireTV/FireTVFinder.h"

#include "platform/Synchronized.h"

namespace orv {

namespace {
platform::Synchronized<FireTVFinder::Provider> gProvider;
}  // namespace

std::shared_ptr<FireTVFinder> FireTVFinder::onlyInstance() {
    // Storing an empty provider makes later lookups return null again.
    const Provider provider = gProvider.load();
    return provider ? provider() : nullptr;
}

void FireTVFinder::setOnlyInstanceProvider(Provider provider) { gProvider.store(std::move(provider)); }

}  // namespace orv
