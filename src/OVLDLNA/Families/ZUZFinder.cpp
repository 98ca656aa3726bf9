/*
 * Keeps one process-wide provider under a mutex. onlyInstance returns whatever it yields, or null
 * when none is set.
 */
#include "OVLDLNA/Families/ZUZFinder.h"

#include <mutex>

namespace orv {

namespace {
std::mutex gMutex;
ZUZFinder::Provider gProvider;
}  // namespace

std::shared_ptr<ZUZFinder> ZUZFinder::onlyInstance() {
    Provider provider;
    {
        std::lock_guard lock(gMutex);
        provider = gProvider;
    }
    // The provider is called outside the lock.
    return provider ? provider() : nullptr;
}

void ZUZFinder::setOnlyInstanceProvider(Provider provider) {
    std::lock_guard lock(gMutex);
    gProvider = std::move(provider);
}

}  // namespace orv
