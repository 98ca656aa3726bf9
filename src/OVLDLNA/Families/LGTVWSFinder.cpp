/*
 * Keeps one provider function under a mutex; onlyInstance copies it under the lock and calls it
 * outside, yielding null while none is set.
 */
#include "OVLDLNA/Families/LGTVWSFinder.h"

#include <mutex>

namespace orv {

namespace {
std::mutex gMutex;
LGTVWSFinder::Provider gProvider;
}  // namespace

std::shared_ptr<LGTVWSFinder> LGTVWSFinder::onlyInstance() {
    Provider provider;
    {
        std::lock_guard lock(gMutex);
        provider = gProvider;
    }
    return provider ? provider() : nullptr;
}

void LGTVWSFinder::setOnlyInstanceProvider(Provider provider) {
    std::lock_guard lock(gMutex);
    gProvider = std::move(provider);
}

}  // namespace orv
