/*
 * Holds the process-wide information dictionary behind a mutex. It is seeded with the build's
 * name, identifier and version, and the accessors read, replace or remove entries on it.
 */
#include "app/engine/MainBundle.h"

#include <utility>

namespace orv {

using platform::Value;
using platform::ValueDictionary;

MainBundle::MainBundle()
    : info_(ValueDictionary{
          {kBundleNameKey, "Orvanelle"},
          {kBundleIdentifierKey, "org.orvanelle.Orvanelle"},
          {kShortVersionKey, ORV_VERSION},
          {kBundleVersionKey, ORV_VERSION},
      }) {}

MainBundle& MainBundle::main() {
    // A function-local static, built once on the first call; the language makes that first
    // construction thread-safe.
    static MainBundle bundle;
    return bundle;
}

Value MainBundle::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return info_[key];
}

std::string MainBundle::stringForKey(const std::string& key) const {
    Value v = objectForKey(key);
    // Any non-string value, such as a number, gives an empty string rather than a conversion.
    return v.isString() ? *v.string() : std::string();
}

void MainBundle::setValue(const std::string& key, Value value) {
    std::lock_guard lock(mutex_);
    if (value.isNull()) info_.remove(key);
    else info_.set(key, std::move(value));
}

}  // namespace orv
