/*
 * Maps each codec, container name and protocol to the set of player devices reporting it, and
 * keeps registered devices in the user's remembered preference order, persisted as UUIDs in the
 * settings store. One recursive mutex guards this state, so locked methods may call each other and
 * the helpers that expect the lock held. Capability queries turn a device set back into that
 * order. Filtering writes passing items into a list's device list, which query search then narrows
 * into its search list. Resource choice sorts resources by size and bit rate and takes the first a
 * device decodes, or picks photos by DLNA size tag.
 */
#include "OVLModel/OVLMediaFiltering.h"

#include "OVLCommon/OVLCommon.h"

#include <fmt/format.h>

#include <algorithm>

#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLStringAdditions.h"
#include "OVLModel/OVLCodec.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLModelException.h"
#include "platform/UserDefaults.h"

namespace orv {

namespace {

// Renders values as "(a, b)"; an empty vector gives "()". Used for log text.
std::string joined(const std::vector<std::string>& values) {
    std::string out = "(";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i];
    return out + ")";
}

// Null entries print as "(null)" instead of being dereferenced.
std::string devicesText(const std::vector<OVLMediaFiltering::DevicePtr>& devices) {
    std::vector<std::string> texts;
    for (const auto& d : devices) texts.push_back(d ? d->description() : "(null)");
    return joined(texts);
}

// The tag of JPEG_LRG is LRG; a text that does not split into exactly two parts has none.
std::optional<std::string> sizeTag(const std::optional<std::string>& dlnaPN) {
    if (!dlnaPN) return std::nullopt;
    size_t first = dlnaPN->find('_');
    // Exactly one underscore is required: "JPEG_LRG" gives "LRG", while "JPEG" and "A_B_C" give no
    // tag and "JPEG_" gives an empty one.
    if (first == std::string::npos || dlnaPN->find('_', first + 1) != std::string::npos) return std::nullopt;
    return dlnaPN->substr(first + 1);
}

// 0: same; negative: a first; positive: b first.
int compareResources(const OVLMediaItemResource& a, const OVLMediaItemResource& b) {
    // Keys in order: wider wins, then taller, then lower bit rate. Example: 1920 against 1280 wide
    // returns -1, so the 1920 one sorts first whatever its bit rate.
    if (a.width() != b.width()) return a.width() > b.width() ? -1 : 1;
    if (a.height() != b.height()) return a.height() > b.height() ? -1 : 1;
    if (a.bitrate() != b.bitrate()) return a.bitrate() < b.bitrate() ? -1 : 1;
    const OVLCodec* ca = a.codec();
    const OVLCodec* cb = b.codec();
    // A missing codec counts as neither container 1 nor video codec 1, so a resource whose codec
    // has them sorts ahead of it.
    const bool containerA = ca && ca->container() == 1;
    const bool containerB = cb && cb->container() == 1;
    if (containerA != containerB) return containerA ? -1 : 1;
    const bool videoA = ca && ca->videoCodec() == 1;
    const bool videoB = cb && cb->videoCodec() == 1;
    if (videoA != videoB) return videoA ? -1 : 1;
    return 0;
}

void checkFirstResource(const OVLMediaFiltering::ResourceList& resources, const char* name,
                        const char* reason) {
    // Only the first entry is checked; null entries further on are left for callers to skip.
    if (!resources.empty() && !resources.front()) throw OVLModelException(name, reason);
}

}  // namespace

// ---- creation ---------------------------------------------------------------------------

OVLMediaFiltering::OVLMediaFiltering(platform::UserDefaults& settings) : settings_(settings) {
    settings_.registerDefaults({{kKnownPlayerDevicesKey, platform::ValueArray{}}});
    const platform::Value stored = settings_.objectForKey(kKnownPlayerDevicesKey);
    // Stored entries that are not strings are dropped; an absent or non-array value leaves the
    // remembered order empty.
    if (const platform::ValueArray* known = stored.array())
        for (const auto& uuid : *known)
            if (const std::string* s = uuid.string()) knownUUIDs_.push_back(*s);
}

// Rewrites the whole remembered order each time; callers hold mutex_, so the list cannot change
// during the copy.
void OVLMediaFiltering::storeKnownUUIDs() {
    platform::ValueArray array;
    for (const auto& uuid : knownUUIDs_) array.emplace_back(uuid);
    settings_.setObject(kKnownPlayerDevicesKey, platform::Value(std::move(array)));
}

std::map<const OVLCodec*, OVLMediaFiltering::DeviceSet> OVLMediaFiltering::playableCodecs() const {
    // Each getter returns a copy taken under the lock, so callers can iterate it while devices
    // register or unregister.
    std::lock_guard lock(mutex_);
    return playableCodecs_;
}
std::map<std::string, OVLMediaFiltering::DeviceSet> OVLMediaFiltering::playableContainers() const {
    std::lock_guard lock(mutex_);
    return playableContainers_;
}
std::map<std::string, OVLMediaFiltering::DeviceSet> OVLMediaFiltering::playableProtocols() const {
    std::lock_guard lock(mutex_);
    return playableProtocols_;
}
std::vector<OVLMediaFiltering::DevicePtr> OVLMediaFiltering::playerDevices() const {
    std::lock_guard lock(mutex_);
    return registeredPlayerDevices_;
}
std::vector<std::string> OVLMediaFiltering::knownUUIDs() const {
    std::lock_guard lock(mutex_);
    return knownUUIDs_;
}
std::map<std::string, const OVLCodec*> OVLMediaFiltering::containersList() const {
    std::lock_guard lock(mutex_);
    return containersList_;
}
// Replaces the whole extension table that CodecForExtension searches.
void OVLMediaFiltering::setContainersList(std::map<std::string, const OVLCodec*> containersList) {
    std::lock_guard lock(mutex_);
    containersList_ = std::move(containersList);
}

// ---- registry ---------------------------------------------------------------------------

namespace {

template <class Key>
void registerCapabilities(const std::vector<Key>& values, const OVLMediaFiltering::DevicePtr& device,
                          std::map<Key, OVLMediaFiltering::DeviceSet>& dictionary) {
    // operator[] creates an empty set for a new key; the set ignores duplicates, so registering a
    // device twice under one key leaves one entry.
    for (const auto& v : values) dictionary[v].insert(device);
}

template <class Key>
void unregisterCapabilities(const std::vector<Key>& values, const OVLMediaFiltering::DevicePtr& device,
                            std::map<Key, OVLMediaFiltering::DeviceSet>& dictionary) {
    for (const auto& v : values) {
        auto it = dictionary.find(v);
        if (it == dictionary.end()) continue;
        it->second.erase(device);
        // Empty sets are erased, so every key left in a map has at least one device; an empty
        // playableCodecs_ thus means no registered device reports a codec.
        if (it->second.empty()) dictionary.erase(it);
    }
}

}  // namespace

// Reads registeredPlayerDevices_ without locking; callers already hold the recursive mutex_.
std::string OVLMediaFiltering::registeredDevicesText() const { return devicesText(registeredPlayerDevices_); }

void OVLMediaFiltering::registerPlayerDevice(const DevicePtr& device) {
    if (!device) return;
    // Capabilities are read before the lock is taken, so device calls run without mutex_ held.
    const auto codecs = device->supportedCodecs();
    const auto containers = device->supportedContainers();
    const auto protocols = device->supportedProtocols();
    const auto uuid = device->uuid();

    std::lock_guard lock(mutex_);
    std::vector<const OVLCodec*> codecKeys;
    // Null codecs are dropped so the codec map never gets a null key;
    // playerDevicesCapableOfPlayingCodec(nullptr) therefore returns empty.
    for (const OVLCodec* c : codecs)
        if (c) codecKeys.push_back(c);
    registerCapabilities(codecKeys, device, playableCodecs_);
    registerCapabilities(containers, device, playableContainers_);
    registerCapabilities(protocols, device, playableProtocols_);

    std::optional<size_t> index;
    // A device without uuid is registered but has no place in the remembered order.
    if (uuid) {
        const bool known = std::find(knownUUIDs_.begin(), knownUUIDs_.end(), *uuid) != knownUUIDs_.end();
        // The insert position comes from walking the remembered order alongside the registered
        // list: p advances each time the next registered device has the current remembered UUID.
        // Example: registered A, C; remembered a, b, c; registering B stops at b with p = 1,
        // giving A, B, C. If p reaches the end of the registered list first, the device is
        // appended.
        if (known && !registeredPlayerDevices_.empty()) {
            size_t p = 0;
            for (const auto& knownUUID : knownUUIDs_) {
                if (knownUUID == *uuid) {
                    index = p;
                    break;
                }
                if (registeredPlayerDevices_[p]->uuid() == std::optional<std::string>(knownUUID)) {
                    if (++p == registeredPlayerDevices_.size()) break;
                }
            }
        } else if (!known) {
            // A new UUID goes to the back of the remembered order and is persisted at once; the
            // device itself is appended below.
            knownUUIDs_.push_back(*uuid);
            storeKnownUUIDs();
        }
    }
    // An unknown device, a device without UUID and the first device registered all go to the back.
    if (index)
        registeredPlayerDevices_.insert(registeredPlayerDevices_.begin() + int64_t(*index), device);
    else
        registeredPlayerDevices_.push_back(device);

    // Logging runs with mutex_ held, which registeredDevicesText relies on.
    OVLLogMessage(
        this, fmt::format("PlayOut device registered: {}\nsupported codecs:\n{}\nsupported containers:\n{}\n"
                          "supported protocols:\n{}\ncurrently registered devices:\n{}",
                          device->description(), joined(OVLCodec::codecStringsArrayWithCodecArray(codecs)),
                          joined(containers), joined(protocols), registeredDevicesText()));
}

void OVLMediaFiltering::unregisterPlayerDevice(const DevicePtr& device) {
    if (!device) return;
    std::lock_guard lock(mutex_);
    // Removal uses the capabilities the device reports now; keys it reported only at registration
    // keep it in their sets.
    unregisterCapabilities(device->supportedCodecs(), device, playableCodecs_);
    unregisterCapabilities(device->supportedContainers(), device, playableContainers_);
    unregisterCapabilities(device->supportedProtocols(), device, playableProtocols_);
    // std::erase removes every occurrence. The UUID stays in the remembered order, so registering
    // the device again restores its place.
    std::erase(registeredPlayerDevices_, device);
    OVLLogMessage(this, fmt::format("PlayOut device unregistered: {}", device->description()));
}

void OVLMediaFiltering::updatePlayerDevice(const DevicePtr& device) {
    if (!device) return;
    const auto codecs = device->supportedCodecs();
    const auto containers = device->supportedContainers();
    const auto protocols = device->supportedProtocols();
    std::vector<const OVLCodec*> codecKeys;
    for (const OVLCodec* c : codecs)
        if (c) codecKeys.push_back(c);

    std::lock_guard lock(mutex_);
    // Erasing then inserting each current key leaves the device in it; the device list and the
    // remembered order are not touched.
    unregisterCapabilities(codecKeys, device, playableCodecs_);
    registerCapabilities(codecKeys, device, playableCodecs_);
    unregisterCapabilities(containers, device, playableContainers_);
    registerCapabilities(containers, device, playableContainers_);
    unregisterCapabilities(protocols, device, playableProtocols_);
    registerCapabilities(protocols, device, playableProtocols_);
    OVLLogMessage(
        this, fmt::format("PlayOut device updated: {}\nsupported codecs:\n{}\nsupported containers:\n{}\n"
                          "supported protocols:\n{}\ncurrently registered devices:\n{}",
                          device->description(), joined(OVLCodec::codecStringsArrayWithCodecArray(codecs)),
                          joined(containers), joined(protocols), registeredDevicesText()));
}

void OVLMediaFiltering::setLastUsedPlayerDevice(const DevicePtr& device) {
    if (!device) return;
    const auto uuid = device->uuid();
    std::lock_guard lock(mutex_);
    // Only a registered device moves; an unknown one is not slipped into the list.
    if (std::find(registeredPlayerDevices_.begin(), registeredPlayerDevices_.end(), device) !=
        registeredPlayerDevices_.end()) {
        // Erase then insert at the front moves the device without duplicating it.
        std::erase(registeredPlayerDevices_, device);
        registeredPlayerDevices_.insert(registeredPlayerDevices_.begin(), device);
    }
    // The UUID moves to the front of the remembered order and is saved even when the device is not
    // registered.
    if (uuid) {
        std::erase(knownUUIDs_, *uuid);
        knownUUIDs_.insert(knownUUIDs_.begin(), *uuid);
        storeKnownUUIDs();
    }
    OVLLogMessage(this, registeredDevicesText());
}

// ---- capable devices --------------------------------------------------------------------

std::vector<OVLMediaFiltering::DevicePtr> OVLMediaFiltering::orderedListOfPlayerDevicesInSet(
    const DeviceSet& set) const {
    std::vector<DevicePtr> out;
    // Walking the registered list yields devices in preference order; set members that are not
    // registered never appear. The loop stops once it has found as many devices as the set holds.
    for (const auto& device : registeredPlayerDevices_) {
        if (out.size() >= set.size()) break;
        if (set.count(device)) out.push_back(device);
    }
    return out;
}

std::vector<OVLMediaFiltering::DevicePtr> OVLMediaFiltering::playerDevicesCapableOfPlayingCodec(
    const OVLCodec* codec) const {
    std::lock_guard lock(mutex_);
    auto it = playableCodecs_.find(codec);
    return it == playableCodecs_.end() ? std::vector<DevicePtr>{}
                                       : orderedListOfPlayerDevicesInSet(it->second);
}

std::vector<OVLMediaFiltering::DevicePtr> OVLMediaFiltering::playerDevicesCapableOfPlayingMediaItem(
    const OVLMediaItem& item) const {
    std::lock_guard lock(mutex_);
    DeviceSet all;
    std::vector<std::string> required;
    // The union over all resources means a device qualifies if it decodes any one resource's
    // codec; null and codec-less resources are skipped.
    for (const auto& resource : item.resourceList()) {
        const OVLCodec* codec = resource ? resource->codec() : nullptr;
        if (!codec) continue;
        // Every resource codec is logged as required, even ones no device plays.
        required.push_back(codec->serverString());
        if (auto it = playableCodecs_.find(codec); it != playableCodecs_.end())
            all.insert(it->second.begin(), it->second.end());
    }
    auto devices = orderedListOfPlayerDevicesInSet(all);
    OVLLogMessage(this, fmt::format("Players capable of playing \"{}\" (required codecs: {}):\n{}",
                                    item.title().value_or("(null)"), joined(required), devicesText(devices)));
    return devices;
}

std::vector<OVLMediaFiltering::DevicePtr> OVLMediaFiltering::playerDevicesCapableOfPlayingMediaItemByExt(
    const OVLMediaItem& item) const {
    std::lock_guard lock(mutex_);
    DeviceSet all;
    for (const auto& resource : item.resourceList()) {
        if (!resource) continue;
        // The lookup key is the lowercased container name of each resource.
        if (auto it = playableContainers_.find(
                OVLStringAdditions::lowercaseString(item.containerForResource(resource)));
            it != playableContainers_.end())
            all.insert(it->second.begin(), it->second.end());
    }
    return orderedListOfPlayerDevicesInSet(all);
}

std::vector<OVLMediaFiltering::DevicePtr> OVLMediaFiltering::playerDevicesCapableOfPlayingMediaItem(
    const OVLMediaItem& item, int32_t filterBy) const {
    // Only kFilterByExtension chooses the container lookup; kFilterByDLNA and unknown codes go by
    // codec.
    return filterBy == kFilterByExtension ? playerDevicesCapableOfPlayingMediaItemByExt(item)
                                          : playerDevicesCapableOfPlayingMediaItem(item);
}

std::vector<OVLMediaFiltering::DevicePtr> OVLMediaFiltering::playerDevicesOfType(
    OVLPlayerDeviceType type) const {
    std::lock_guard lock(mutex_);
    std::vector<DevicePtr> out;
    // Results keep the registered preference order.
    for (const auto& d : registeredPlayerDevices_)
        if (d->deviceType() == type) out.push_back(d);
    return out;
}

std::string OVLMediaFiltering::titleOfPlayerDevice(const OVLPlayerDevice& device, const OVLMediaItem& item) {
    const std::string name = device.name().value_or("(null)");
    // Local devices get " or AirPlay" when the item's media type shares any bit with 259; e.g. a
    // local device named "Phone" then shows "Phone or AirPlay". A missing name shows as "(null)".
    if (device.deviceType() == OVLPlayerDeviceType::Local &&
        (static_cast<int32_t>(item.mediaType()) & 259) != 0)
        return fmt::format("{} or AirPlay", name);
    return name;
}

bool OVLMediaFiltering::canPlayMediaItem(const OVLMediaItem& item, const OVLPlayerDevice& device) {
    // Checks the device's own codec list, not the registry, so an unregistered device can match
    // too. An item without resources gives false.
    const auto supported = device.supportedCodecs();
    for (const auto& resource : item.resourceList()) {
        const OVLCodec* codec = resource ? resource->codec() : nullptr;
        if (codec && std::find(supported.begin(), supported.end(), codec) != supported.end()) return true;
    }
    return false;
}

std::vector<std::string> OVLMediaFiltering::ContainersListForPlayerDevice(const OVLPlayerDevice& device) {
    return device.supportedContainers();
}

bool OVLMediaFiltering::CanPlayContainer(const std::string& container, const OVLPlayerDevice& device) {
    // Case-insensitive: "MP4" matches "mp4".
    for (const auto& c : device.supportedContainers())
        if (OVLStringAdditions::isEqualIgnoringCase(c, container)) return true;
    return false;
}

bool OVLMediaFiltering::CanPlayMediaItemByExt(const OVLMediaItem& item, const DevicePtr& device) {
    if (!device) return false;
    // Only the resource bestResource picks for this device is checked; bestResource throws when
    // the first resource is null.
    auto resource = bestResource(item.resourceList(), device);
    if (!resource) return false;
    return CanPlayContainer(item.containerForResource(resource), *device);
}

bool OVLMediaFiltering::codecListContainsPlayableCodec(const std::vector<const OVLCodec*>& codecs) const {
    std::lock_guard lock(mutex_);
    // True when any codec has at least one registered device; an empty list gives false.
    return std::any_of(codecs.begin(), codecs.end(),
                       [&](const OVLCodec* c) { return playableCodecs_.count(c) > 0; });
}

// ---- filtering --------------------------------------------------------------------------

void OVLMediaFiltering::filterMediaList(OVLMediaItemList* list, const DevicePtr& device, bool withContainers,
                                        const std::function<void(const ItemPtr&, uint64_t, bool&)>& block) {
    // A null list, device or block does nothing.
    if (!list || !device || !block) return;
    const auto items = list->mediaItemList();
    bool stop = false;
    // The index passed to block is the position in the full list, counting skipped and null items;
    // setting stop ends the walk after the current call.
    for (size_t i = 0; i < items.size() && !stop; ++i) {
        const auto& item = items[i];
        if (!item) continue;
        // Here a container is an item with no resources, not an item of media type Container as in
        // filterForCurrentDevices.
        if ((withContainers && item->itemResourcesCount() == 0) || canPlayMediaItem(*item, *device))
            block(item, i, stop);
    }
}

void OVLMediaFiltering::filterForCurrentDevices(OVLMediaItemList* list, bool withContainers) {
    static const char* kName = "OVLMediaFiltering:filterForCurrentDevice";
    // Only the first item is checked for null; later null items are skipped below.
    if (!list) throw OVLModelException(kName, "mediaItemList not conforms to protocol OVLMediaItemListProto");
    const auto items = list->mediaItemList();
    if (!items.empty() && !items.front())
        throw OVLModelException(kName, "mediaItemList objects not conforms to protocol OVLMediaItemProto");

    std::lock_guard lock(mutex_);
    // With no codec registered nothing is filtered: the device list becomes the full list, null
    // items included.
    if (playableCodecs_.empty()) {
        list->setDeviceMediaItemList(items);
        return;
    }
    const int32_t filterBy = list->filterBy();
    if (filterBy == kFilterByCodecs)
        OVLLogMessage(this, "Filtering mediaItemList by CODECS");
    else if (filterBy == kFilterByExtension)
        OVLLogMessage(this, "Filtering mediaItemList by EXTENSION");
    else if (filterBy == kFilterByDLNA)
        OVLLogMessage(this, "Filtering mediaItemList by DLNA");

    OVLMediaItemList::ItemArray passing;
    for (const auto& item : items) {
        if (!item) continue;
        bool pass = false;
        // Containers pass before the filter code is looked at, under every code.
        if (withContainers && item->mediaType() == OVLMediaType::Container) {
            pass = true;
        } else if (filterBy == kFilterByCodecs) {
            // The item passes if any resource's codec has a registered player.
            for (const auto& r : item->resourceList())
                if (r && r->codec() && playableCodecs_.count(r->codec())) pass = true;
        } else if (filterBy == kFilterByExtension) {
            for (const auto& r : item->resourceList())
                if (r && playableContainers_.count(
                             OVLStringAdditions::lowercaseString(item->containerForResource(r))))
                    pass = true;
            OVLLogMessage(this, pass ? "we can play item by extension" : "we can NOT play item by extension");
        } else if (filterBy == kFilterByDLNA) {
            // DLNA filtering lets every item through.
            pass = true;
        }
        if (pass) passing.push_back(item);
    }
    // The filtered list replaces the device list; item order is kept.
    list->setDeviceMediaItemList(std::move(passing));
}

// ---- resource choice --------------------------------------------------------------------

OVLMediaFiltering::ResourceList OVLMediaFiltering::sortedResources(const ResourceList& resources) {
    // Null resources are dropped before sorting, so compareResources never sees null.
    ResourceList sorted;
    for (const auto& r : resources)
        if (r) sorted.push_back(r);
    // stable_sort keeps resources that compare equal in their input order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ResourcePtr& a, const ResourcePtr& b) { return compareResources(*a, *b) < 0; });
    return sorted;
}

OVLMediaFiltering::ResourcePtr OVLMediaFiltering::bestResource(const ResourceList& resources,
                                                               const DevicePtr& device) {
    checkFirstResource(resources, "OVLMediaFiltering:bestResource",
                       "mediaResourceList objects doesn't conform to protocol OVLMediaResourceProto");
    // A null device yields null, but only after the first-entry check, which can still throw.
    if (resources.empty() || !device) return nullptr;
    const auto sorted = sortedResources(resources);
    if (sorted.empty()) return nullptr;
    const auto supported = device->supportedCodecs();
    // A device listing no codecs takes the top sorted resource without a codec check; otherwise
    // the result is null when no sorted resource's codec is listed.
    if (supported.empty()) return sorted.front();
    for (const auto& r : sorted) {
        const OVLCodec* codec = r->codec();
        if (codec && std::find(supported.begin(), supported.end(), codec) != supported.end()) return r;
    }
    return nullptr;
}

OVLMediaFiltering::ResourcePtr OVLMediaFiltering::bestResource(const ResourceList& resources) const {
    checkFirstResource(resources, "OVLMediaFiltering:bestResource",
                       "mediaResourceList objects doesn't conform to protocol OVLMediaResourceProto");
    if (resources.empty()) return nullptr;
    const auto sorted = sortedResources(resources);
    if (sorted.empty()) return nullptr;
    // Sorting happens before locking; only the registry lookup needs mutex_.
    std::lock_guard lock(mutex_);
    // No registered codec means no filtering: the top sorted resource is returned.
    if (playableCodecs_.empty()) return sorted.front();
    for (const auto& r : sorted)
        if (r->codec() && playableCodecs_.count(r->codec())) return r;
    return nullptr;
}

std::string OVLMediaFiltering::ContainerForMimeType(const std::string& mimeType) {
    if (OVLStringAdditions::isEqualIgnoringCase(mimeType, "audio/mpeg")) return "mp3";
    if (OVLStringAdditions::isEqualIgnoringCase(mimeType, "video/quicktime")) return "mov";
    // Other types take the part after the first slash, up to a further slash or semicolon, case
    // unchanged. Example: "video/mp4; codecs=avc1" gives "mp4"; "text" without a slash gives
    // empty.
    size_t slash = mimeType.find('/');
    if (slash == std::string::npos) return "";
    std::string second = mimeType.substr(slash + 1);
    second = second.substr(0, second.find('/'));
    return second.substr(0, second.find(';'));
}

const OVLCodec* OVLMediaFiltering::CodecForExtension(const std::string& extension) const {
    // containersList() takes a copy under the lock; the case-insensitive match returns the first
    // fitting key in map order.
    for (const auto& [key, codec] : containersList())
        if (OVLStringAdditions::isEqualIgnoringCase(key, extension)) return codec;
    // With no matching extension the result comes from OVLCodec's server-string lookup, not from
    // the list.
    return OVLCodec::codecWithServerString("0/0/0");
}

// ---- photo size tags --------------------------------------------------------------------

int64_t OVLMediaFiltering::findResourceIndexWithDLNASize(const ResourceList& resources,
                                                         const std::optional<std::string>& size) {
    static const char* kName = "OVLMediaFiltering:findResourceIndexWithDLNASize";
    checkFirstResource(resources, kName,
                       "mediaResourceList objects not conforms to protocol OVLMediaResourceProto");
    // A missing size throws; an empty size selects the LRG-then-MED search below instead of an
    // exact match.
    if (!size) throw OVLModelException(kName, "size argument cannot be nil!");

    if (!size->empty()) {
        for (size_t i = 0; i < resources.size(); ++i) {
            // Exact tag match: "JPEG_LRG" matches size "LRG", while "JPEG_LRG_X" and an untagged
            // resource do not.
            if (resources[i] && sizeTag(resources[i]->DLNA_PN()) == size) {
                OVLLogMessage(nullptr, fmt::format("Final index:{}", i));
                return int64_t(i);
            }
        }
        OVLLogMessage(nullptr, "Final index:-1");
        return -1;
    }

    OVLLogMessage(nullptr, fmt::format("Finding resource for DLNA tag: {}", *size));
    // Every resource is tried for LRG before any for MED, so a later LRG beats an earlier MED; the
    // match is on DLNA_PN containing the text, not on the parsed tag.
    for (const char* wanted : {"LRG", "MED"}) {
        for (size_t i = 0; i < resources.size(); ++i) {
            const auto& r = resources[i];
            if (!r) continue;
            const auto dlnaPN = r->DLNA_PN();
            OVLLogMessage(nullptr, fmt::format("MediaResource:{}, url:{}, DLNA tag:{}", i,
                                               OVLCommon::URLForLog(r->uri().value_or("(null)")), dlnaPN.value_or("(null)")));
            if (dlnaPN && OVLStringAdditions::containsString(*dlnaPN, wanted, false)) return int64_t(i);
        }
    }
    OVLLogMessage(nullptr, "Final index:-1");
    return -1;
}

int64_t OVLMediaFiltering::indexOfResource(const ResourceList& resources,
                                           const std::optional<std::string>& expectedDLNASize) {
    static const char* kName = "OVLMediaFiltering:indexOfBestIDevicePhotoResource";
    checkFirstResource(resources, kName,
                       "mediaResourceList objects not conforms to protocol OVLMediaResourceProto");
    if (!expectedDLNASize) throw OVLModelException(kName, "size argument cannot be nil!");
    if (resources.empty()) return -1;

    // Tags from largest to smallest; a requested tag falls back to the smaller ones after it.
    static const std::vector<std::string> kTags = {"LRG", "MED", "SM", "TN"};
    int64_t index = -1;
    if (expectedDLNASize->empty()) {
        index = findResourceIndexWithDLNASize(resources, std::string());
    } else if (auto start = std::find(kTags.begin(), kTags.end(), *expectedDLNASize); start != kTags.end()) {
        for (auto tag = start; tag != kTags.end() && index < 0; ++tag)
            index = findResourceIndexWithDLNASize(resources, *tag);
        if (index < 0) {
            // Nothing tagged: the smallest untagged resource of known size.
            int64_t smallest = 0;
            for (size_t i = 0; i < resources.size(); ++i) {
                const auto& r = resources[i];
                if (!r) continue;
                const auto dlnaPN = r->DLNA_PN();
                const int64_t size = r->resourceSize();
                // Tagged resources and sizes of zero or below are skipped. Example: untagged sizes
                // 0, 5000, 2000 give index 2.
                if ((dlnaPN && !dlnaPN->empty()) || size <= 0) continue;
                if (index < 0 || size < smallest) {
                    index = int64_t(i);
                    smallest = size;
                }
            }
        }
    } else {
        // A tag outside the table takes the first resource.
        index = 0;
    }
    // A failed search also falls back to 0, so a non-empty list always yields a valid index.
    return index < 0 ? 0 : index;
}

OVLMediaFiltering::ResourcePtr OVLMediaFiltering::findResourceWithDLNASize(
    const ResourceList& resources, const std::optional<std::string>& size) {
    int64_t index = findResourceIndexWithDLNASize(resources, size);
    // -1 means no match; any other index lies within resources.
    return index < 0 ? nullptr : resources[size_t(index)];
}

OVLMediaFiltering::ResourcePtr OVLMediaFiltering::findResource(
    const ResourceList& resources, const std::optional<std::string>& expectedDLNASize) {
    checkFirstResource(resources, "OVLMediaFiltering:bestIDevicePhotoResource",
                       "mediaResourceList objects not conforms to protocol OVLMediaResourceProto");
    // indexOfResource returns -1 only for an empty list, so null here means no resources.
    int64_t index = indexOfResource(resources, expectedDLNASize);
    return index < 0 ? nullptr : resources[size_t(index)];
}

OVLMediaFiltering::ResourcePtr OVLMediaFiltering::findResource(const ResourceList& resources) {
    // Defaults to the largest tag, falling back through MED, SM and TN to the smallest untagged
    // resource or the first.
    return findResource(resources, std::string("LRG"));
}

// ---- search -----------------------------------------------------------------------------

void OVLMediaFiltering::filterMatchingQuery(OVLMediaItemList* list, const std::string& query,
                                            const OVLMediaItemList::MatchMethod& matchMethod) {
    if (!list)
        throw OVLModelException("OVLMediaFiltering:filterMatchingQuery",
                                "mediaItemList not conforms to protocol OVLMediaItemListProto");
    // Searches the device list that filterForCurrentDevices produced, not the full item list.
    const auto base = list->deviceMediaItemList();
    if (query.empty()) {
        // An empty query copies the device list unfiltered.
        list->setSearchMediaItemList(base);
        return;
    }
    std::vector<std::string> words;
    size_t start = 0;
    while (true) {
        // Splits on single spaces, so "a  b" gives "a", "", "b" and the empty word is passed to
        // matchMethod too.
        size_t space = query.find(' ', start);
        words.push_back(query.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos) break;
        start = space + 1;
    }
    OVLMediaItemList::ItemArray passing;
    // A missing device list or match method leaves the search list empty.
    if (base && matchMethod) {
        for (const auto& item : *base) {
            for (const auto& word : words) {
                // Words are ORed: one matching word keeps the item, and break stops it being added
                // twice.
                if (matchMethod(word, item)) {
                    passing.push_back(item);
                    break;
                }
            }
        }
    }
    list->setSearchMediaItemList(std::move(passing));
}

}  // namespace orv
