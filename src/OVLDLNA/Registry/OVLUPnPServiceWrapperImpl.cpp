/*
 * Keeps one process-wide wrapper, tracked through a weak pointer. The wrapper owns the UPnP
 * service and a dictionary of remembered devices, which is loaded from user defaults and pruned at
 * construction, and written back at stop. rememberedDevices_ is touched only on queue_:
 * remembering and inspection post async tasks, while stop and rememberedDevices() read it with
 * sync. Queued tasks hold a weak pointer, so they do nothing once the wrapper is gone. Pruning
 * drops entries older than kRememberedDeviceMaxAge and keeps at most kMaxRememberedDevices, the
 * newest.
 */
#include "OVLDLNA/Registry/OVLUPnPServiceWrapperImpl.h"

#include <fmt/format.h>

#include <algorithm>

#include "OVLCommon/OVLLogger.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace orv {

namespace {
std::mutex gInstanceMutex;
// Held weakly, so the single-instance slot frees itself once the last owner releases the wrapper.
std::weak_ptr<OVLUPnPServiceWrapperImpl> gInstance;

std::string textOf(const platform::ValueDictionary& entry, const char* key) {
    const platform::Value* value = entry.find(key);
    // The "(null)" text serves only the log line; it is never stored.
    return value && value->string() ? *value->string() : std::string("(null)");
}

int64_t secondsSince1970(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

std::shared_ptr<OVLUPnPServiceWrapperImpl> OVLUPnPServiceWrapperImpl::create(OVLUPnPService::Config config,
                                                                             platform::UserDefaults& defaults) {
    std::lock_guard lock(gInstanceMutex);
    // A second create while an instance lives returns null; after that instance is destroyed, the
    // lock fails and a new one can be made.
    if (gInstance.lock()) return nullptr;
    // The constructor is private, so make_shared cannot reach it and plain new is used.
    std::shared_ptr<OVLUPnPServiceWrapperImpl> wrapper(
        new OVLUPnPServiceWrapperImpl(std::move(config), defaults));
    gInstance = wrapper;
    return wrapper;
}

OVLUPnPServiceWrapperImpl::OVLUPnPServiceWrapperImpl(OVLUPnPService::Config config, platform::UserDefaults& defaults)
    : defaults_(defaults), upnpManager_(std::make_unique<OVLUPnPService>(std::move(config))) {
    defaults_.registerDefaults({{kKnownUPnPDevicesKey, platform::Value(platform::ValueDictionary())}});
    const platform::Value stored = defaults_.objectForKey(kKnownUPnPDevicesKey);
    if (const auto* known = stored.dictionary())
        rememberedDevices_ = pruneRemembered(*known, std::chrono::system_clock::now());
    queue_ = std::make_unique<platform::SerialQueue>("com.orvanelle.upnpmanager");
}

OVLUPnPServiceWrapperImpl::~OVLUPnPServiceWrapperImpl() {
    queue_.reset();  // its tasks may still use the service
    upnpManager_.reset();
}

void OVLUPnPServiceWrapperImpl::start() {
    upnpManager_->Start();
    OVLLogMessage(this, "[UPnPManager] started.");
    // Remembered devices are inspected before the broad search, on the wrapper's queue, where
    // rememberedDevices_ may be read.
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->inspectRememberedDevices();
            self->searchForRenderers();
        }
    });
}

void OVLUPnPServiceWrapperImpl::stop() {
    upnpManager_->Stop();
    platform::ValueDictionary known;
    // A sync copy, because rememberedDevices_ may be read only on queue_.
    queue_->sync([&] { known = rememberedDevices_; });
    defaults_.setObject(kKnownUPnPDevicesKey, platform::Value(std::move(known)));
    OVLLogMessage(this, "[UPnPManager] stopped.");
}

void OVLUPnPServiceWrapperImpl::searchForRenderers() {
    OVLLogMessage(this, "[UPnPManager] searching for Media Renderers...");
    upnpManager_->Search();
}

void OVLUPnPServiceWrapperImpl::lookForKnownDevices() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->inspectRememberedDevices();
    });
}

void OVLUPnPServiceWrapperImpl::stopLookingForRenderers() {
    upnpManager_->CancelSearchTimer();
    OVLLogMessage(this, "[UPnPManager] stopped further m-search requests");
}

std::shared_ptr<OVLMediaController> OVLUPnPServiceWrapperImpl::mediaController() const {
    return upnpManager_->mediaController();
}

void OVLUPnPServiceWrapperImpl::inspectDeviceFromPortScannerWithUUID(const std::string& uuid, const std::string& url) {
    OVLLogMessage(this, fmt::format("INSPECTING DEVICE WITH UUID {} on {} IN USW", uuid, url));
    upnpManager_->InspectDevice(url, uuid);
}

void OVLUPnPServiceWrapperImpl::inspectRememberedDevices() {
    for (const auto& [uuid, value] : rememberedDevices_) {
        const platform::ValueDictionary* entry = value.dictionary();
        // Values that are not dictionaries are skipped.
        if (!entry) continue;
        OVLLogMessage(this, fmt::format("[UPnPManager] inspecting a known device with UUID: \"{}\" (modelName = \"{}\", "
                                        "friendlyName = \"{}\") at {}. ",
                                        uuid, textOf(*entry, "ModelName"), textOf(*entry, "FriendlyName"),
                                        textOf(*entry, "Location")));
        const platform::Value* location = entry->find("Location");
        // An entry without a string Location is logged but not inspected.
        if (location && location->string()) upnpManager_->InspectDevice(*location->string(), uuid);
    }
}

void OVLUPnPServiceWrapperImpl::rememberUPnPDeviceWithUUID(const std::optional<std::string>& uuid,
                                                           const std::optional<std::string>& location,
                                                           const std::optional<std::string>& modelName,
                                                           const std::optional<std::string>& friendlyName) {
    // Without a uuid there is no key, so nothing is stored.
    if (!uuid) return;
    // Made in this order and ended at the first absent value, as earlier runs stored them.
    platform::ValueDictionary entry;
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"Location", &location}, {"ModelName", &modelName}, {"FriendlyName", &friendlyName}};
    for (const auto& [key, field] : fields) {
        if (!*field) break;
        entry.set(key, platform::Value(**field));
    }
    const auto now = std::chrono::system_clock::now();
    // LastSeen is stamped on the caller's thread at call time; the same `now` is later used for
    // pruning.
    entry.set(kLastSeenKey, platform::Value(secondsSince1970(now)));
    queue_->async([weak = weak_from_this(), uuid = *uuid, entry = std::move(entry), now]() mutable {
        auto self = weak.lock();
        if (!self) return;
        // An existing entry with the same uuid is replaced, which refreshes its LastSeen.
        self->rememberedDevices_.set(uuid, platform::Value(std::move(entry)));
        // Pruning happens only past the limit: a 65th entry triggers it, leaving at most 64 and
        // also dropping any expired ones.
        if (self->rememberedDevices_.size() > kMaxRememberedDevices)
            self->rememberedDevices_ = pruneRemembered(self->rememberedDevices_, now);
    });
}

platform::ValueDictionary OVLUPnPServiceWrapperImpl::pruneRemembered(
    const platform::ValueDictionary& remembered, std::chrono::system_clock::time_point now) {
    const int64_t nowSeconds = secondsSince1970(now);
    // With 24 × 30 hours, oldest is nowSeconds − 2,592,000; an entry seen earlier than that is
    // dropped.
    const int64_t oldest =
        nowSeconds - std::chrono::duration_cast<std::chrono::seconds>(kRememberedDeviceMaxAge).count();
    struct Kept {
        int64_t seen;
        size_t order;
    };
    std::vector<std::pair<Kept, const platform::ValueDictionary::Entry*>> kept;
    for (const auto& item : remembered) {
        const platform::ValueDictionary* entry = item.second.dictionary();
        if (!entry) continue;
        const platform::Value* seenValue = entry->find(kLastSeenKey);
        // A missing LastSeen counts as now, but one that is present and not an integer yields
        // nullopt and is dropped below.
        const auto seen = seenValue ? seenValue->integer() : std::optional<int64_t>(nowSeconds);
        if (!seen || *seen < oldest) continue;
        // `order` records each entry's position in iteration, so that the stored order can be
        // restored after sorting.
        kept.push_back({{*seen, kept.size()}, &item});
    }
    if (kept.size() > kMaxRememberedDevices) {
        // Stable sort, newest first, so equal times keep their stored order; the resize then keeps
        // the newest 64.
        std::stable_sort(kept.begin(), kept.end(),
                         [](const auto& a, const auto& b) { return a.first.seen > b.first.seen; });
        kept.resize(kMaxRememberedDevices);
        // Back into the stored order.
        std::sort(kept.begin(), kept.end(),
                  [](const auto& a, const auto& b) { return a.first.order < b.first.order; });
    }
    platform::ValueDictionary pruned;
    for (const auto& [when, item] : kept) {
        // The dereference holds, because only dictionary entries reached `kept`.
        platform::ValueDictionary entry = *item->second.dictionary();
        // Entries from earlier runs without a date are stamped now, so that they age from this
        // point on.
        if (!entry.contains(kLastSeenKey)) entry.set(kLastSeenKey, platform::Value(secondsSince1970(now)));
        pruned.set(item->first, platform::Value(std::move(entry)));
    }
    return pruned;
}

platform::ValueDictionary OVLUPnPServiceWrapperImpl::rememberedDevices() const {
    platform::ValueDictionary copy;
    // Blocks until the queue has run the copy.
    queue_->sync([&] { copy = rememberedDevices_; });
    return copy;
}

}  // namespace orv
