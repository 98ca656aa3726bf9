/*
 * Holds one process-wide provider function behind a synchronized slot, so onlyInstance returns
 * whatever finder it builds, or null when none was set.
 */
#include "OVLDLNA/Families/LG/LGTVWSFinder.h"

#include "platform/Synchronized.h"

namespace orv {

namespace {
platform::Synchronized<LGTVWSFinder::Provider> gProvider;
}  // namespace

std::shared_ptr<LGTVWSFinder> LGTVWSFinder::onlyInstance() {
    const Provider provider = gProvider.load();
    return provider ? provider() : nullptr;
}

void LGTVWSFinder::setOnlyInstanceProvider(Provider provider) { gProvider.store(std::move(provider)); }

}  // namespace orv
