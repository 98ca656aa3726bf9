/*
 * Keeps the process-wide provider of the finder in a synchronized slot; onlyInstance calls that
 * provider on each call and yields null while none is set.
 */
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinder.h"

#include "platform/Synchronized.h"

namespace orv {

namespace {
platform::Synchronized<SAMSUNGWSFinder::Provider> gProvider;
}  // namespace

std::shared_ptr<SAMSUNGWSFinder> SAMSUNGWSFinder::onlyInstance() {
    const Provider provider = gProvider.load();
    return provider ? provider() : nullptr;
}

void SAMSUNGWSFinder::setOnlyInstanceProvider(Provider provider) { gProvider.store(std::move(provider)); }

}  // namespace orv
