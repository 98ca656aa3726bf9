#include "app/engine/MainBundle.h"

#include <mutex>

namespace orv {

using platform::Value;
using platform::ValueDictionary;

namespace {

std::mutex gMutex;

ValueDictionary initialInfo() {
    return ValueDictionary{
        {MainBundle::kBundleNameKey, "Orvanelle"},
        {MainBundle::kBundleIdentifierKey, "org.orvanelle.Orvanelle"},
        {MainBundle::kShortVersionKey, ORV_VERSION},
        {MainBundle::kBundleVersionKey, ORV_VERSION},
    };
}

ValueDictionary& info() {
    static ValueDictionary dictionary = initialInfo();
    return dictionary;
}

}  // namespace

Value MainBundle::objectForInfoDictionaryKey(const std::string& key) {
    std::lock_guard lock(gMutex);
    return info()[key];
}

std::string MainBundle::stringForInfoDictionaryKey(const std::string& key) {
    Value v = objectForInfoDictionaryKey(key);
    return v.isString() ? *v.string() : std::string();
}

void MainBundle::setInfoDictionaryValue(const std::string& key, Value value) {
    std::lock_guard lock(gMutex);
    if (value.isNull()) info().remove(key);
    else info().set(key, std::move(value));
}

#ifdef ORV_TESTING
void MainBundle::resetForTesting() {
    std::lock_guard lock(gMutex);
    info() = initialInfo();
}
#endif

}  // namespace orv
