/*
 * Holds the Roku finder provider in a mutex-guarded global; onlyInstance copies it under the lock
 * and calls it after the lock is released, returning null while none is set.
 */
#include "OVLDLNA/Families/RokuFinder.h"

#include <mutex>

namespace orv {

namespace {
std::mutex gMutex;
RokuFinder::Provider gProvider;
}  // namespace

std::shared_ptr<RokuFinder> RokuFinder::onlyInstance() {
    Provider provider;
    {
        std::lock_guard lock(gMutex);
        // Copied so that the provider runs without gMutex held; a provider that set the provider
        // again would otherwise deadlock on the non-recursive mutex.
        provider = gProvider;
    }
    return provider ? provider() : nullptr;
}

void RokuFinder::setOnlyInstanceProvider(Provider provider) {
    std::lock_guard lock(gMutex);
    gProvider = std::move(provider);
}

}  // namespace orv
