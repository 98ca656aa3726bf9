/*
 * Holds the Samsung finder provider in a mutex-guarded global; onlyInstance copies it under the
 * lock, calls it after the lock is released, and returns null while no provider is set.
 */
#include "OVLDLNA/Families/SAMSUNGWSFinder.h"

#include <mutex>

namespace orv {

namespace {
std::mutex gMutex;
SAMSUNGWSFinder::Provider gProvider;
}  // namespace

std::shared_ptr<SAMSUNGWSFinder> SAMSUNGWSFinder::onlyInstance() {
    Provider provider;
    {
        std::lock_guard lock(gMutex);
        provider = gProvider;
    }
    return provider ? provider() : nullptr;
}

void SAMSUNGWSFinder::setOnlyInstanceProvider(Provider provider) {
    std::lock_guard lock(gMutex);
    gProvider = std::move(provider);
}

}  // namespace orv
