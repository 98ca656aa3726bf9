/*
 * Keeps what receivers report they play in a two-level dictionary, keyed first by the device's
 * cache name and then by capability type (codecs, containers or protocols). Update calls resolve
 * the device's name and write the list under the mutex. Lookups resolve the same name, read back a
 * copy and turn it into strings or codec objects. The dictionary is loaded once from the stored
 * resource at construction and is written back only by writeCache.
 */
#include "OVLModel/OVLPlayerCapabilitiesCache.h"

#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLPlayerDevice.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLCommon/OVLResourceManager.h"
#include "OVLModel/OVLCodec.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"

namespace orv {

namespace {

// Keeps the order of the strings; an empty input gives an empty array.
platform::ValueArray toValueArray(const std::vector<std::string>& strings) {
    platform::ValueArray array;
    array.reserve(strings.size());
    for (const auto& s : strings) array.emplace_back(s);
    return array;
}

}  // namespace

// Without a stored resource the cache starts empty rather than absent, so that what
// receivers report is kept for this run at least.
OVLPlayerCapabilitiesCache::OVLPlayerCapabilitiesCache(
    std::shared_ptr<const OVLRendererCapabilitiesManager> capabilities)
    : capabilities_(std::move(capabilities)) {
    auto stored = OVLResourceManager::sharedResourceManager().propertyListWithContentsOfResource(kResourceName);
    // A stored resource that is not a dictionary is ignored, which leaves the cache empty, as when
    // nothing is stored.
    if (stored && stored->isDictionary()) cache_ = *stored->dictionary();
}

std::string OVLPlayerCapabilitiesCache::playerDeviceName(const OVLPlayerDevice& device) const {
    switch (device.deviceType()) {
    case OVLPlayerDeviceType::Local:
        return "iDevice";
    case OVLPlayerDeviceType::Renderer:
        break;
    default:
        return "Unknown";
    }
    // Resolution may store the alias in the record, hence the non-const record.
    auto* renderer = dynamic_cast<const OVLRendererDevice*>(&device);
    // A device that reports the renderer type but is not an OVLRendererDevice is named like any
    // unknown device.
    if (!renderer) return "Unknown";
    // Without a capabilities manager, every renderer maps to the one "Unsupported" entry and
    // shares its lists.
    if (!capabilities_) return "Unsupported";
    auto alias = capabilities_->aliasForRendererDevice(const_cast<OVLRendererDevice&>(*renderer));
    return alias ? *alias : "Unsupported";
}

std::string OVLPlayerCapabilitiesCache::keyPathForPlayerDeviceWithName(const std::string& name,
                                                                       const std::string& capsType) {
    // Joins the two with a dot, e.g. name "Unsupported" and kCodecs give "Unsupported.codecs".
    return fmt::format("{}.{}", name, capsType);
}

void OVLPlayerCapabilitiesCache::setCacheValue(platform::Value value, const std::string& name,
                                               const std::string& capsType) {
    std::lock_guard lock(mutex_);
    // An existing dictionary entry is updated in place, so the device's other capability lists
    // survive. A missing entry, or one that is not a dictionary, is replaced by a fresh dictionary
    // that holds only this list.
    platform::Value* entry = cache_.find(name);
    if (entry && entry->isDictionary()) {
        entry->dictionary()->set(capsType, std::move(value));
    } else {
        platform::ValueDictionary fresh;
        fresh.set(capsType, std::move(value));
        cache_.set(name, std::move(fresh));
    }
}

std::optional<platform::Value> OVLPlayerCapabilitiesCache::cachedValueForPlayerDeviceWithName(
    const std::string& name, const std::string& capsType) const {
    std::lock_guard lock(mutex_);
    const platform::Value* entry = cache_.find(name);
    // A name entry that is not a dictionary reads as absent rather than failing.
    if (!entry || !entry->isDictionary()) return std::nullopt;
    const platform::Value* value = entry->dictionary()->find(capsType);
    if (!value) return std::nullopt;
    // Returns a copy, so the caller holds nothing inside the dictionary once the lock is released.
    return *value;
}

std::optional<std::vector<std::string>> OVLPlayerCapabilitiesCache::stringsForPlayerDevice(
    const OVLPlayerDevice& device, const std::string& capsType) const {
    auto value = cachedValueForPlayerDeviceWithName(playerDeviceName(device), capsType);
    // An absent value or one that is not an array gives nullopt. An array gives a vector even when
    // empty, and elements that are not strings are dropped, e.g. ["a", 3, "b"] gives {"a", "b"}.
    if (!value || !value->isArray()) return std::nullopt;
    std::vector<std::string> strings;
    for (const auto& item : *value->array())
        if (const std::string* s = item.string()) strings.push_back(*s);
    return strings;
}

std::vector<const OVLCodec*> OVLPlayerCapabilitiesCache::codecsForPlayerDevice(const OVLPlayerDevice& device) const {
    auto strings = stringsForPlayerDevice(device, kCodecs);
    // A missing list becomes an empty one, so this answers an empty codec vector where containers
    // and protocols answer nullopt.
    return OVLCodec::codecsArrayWithArray(strings.value_or(std::vector<std::string>{}));
}

std::optional<std::vector<std::string>> OVLPlayerCapabilitiesCache::containersForPlayerDevice(
    const OVLPlayerDevice& device) const {
    return stringsForPlayerDevice(device, kContainers);
}

std::optional<std::vector<std::string>> OVLPlayerCapabilitiesCache::protocolsForPlayerDevice(
    const OVLPlayerDevice& device) const {
    return stringsForPlayerDevice(device, kProtocols);
}

void OVLPlayerCapabilitiesCache::updateCodecs(const std::vector<std::string>& codecs, const OVLPlayerDevice& device) {
    const std::string name = playerDeviceName(device);
    // The logged name shows which cache entry the codecs are stored under.
    OVLLogMessage(this, fmt::format("PLAYER DEVICE NAME: {}", name));
    setCacheValue(toValueArray(codecs), name, kCodecs);
}

void OVLPlayerCapabilitiesCache::updateContainers(const std::vector<std::string>& containers,
                                                  const OVLPlayerDevice& device) {
    setCacheValue(toValueArray(containers), playerDeviceName(device), kContainers);
}

void OVLPlayerCapabilitiesCache::updateProtocols(const std::vector<std::string>& protocols,
                                                 const OVLPlayerDevice& device) {
    setCacheValue(toValueArray(protocols), playerDeviceName(device), kProtocols);
}

bool OVLPlayerCapabilitiesCache::writeCache() const {
    // The dictionary is copied under the lock and handed on after the lock is released. The
    // resource manager call therefore never holds the mutex, and updates made during it are not
    // part of this write.
    platform::ValueDictionary copy;
    {
        std::lock_guard lock(mutex_);
        copy = cache_;
    }
    return OVLResourceManager::sharedResourceManager().updateResource(kResourceName, platform::Value(std::move(copy)));
}

}  // namespace orv
