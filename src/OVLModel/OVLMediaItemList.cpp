/*
 * Keeps an ordered list of shared media items under one lock, together with a current index, two
 * filter codes and optional device and search lists. Items are archived under fixed keys and
 * decoded back, and decoding clears the device and search lists. Most edits act on the internal
 * list. `addItem` can also append to the device list, and `removeItemWithObjectID` works across
 * all three lists. Methods given an out-of-range index log a message and then do nothing or return
 * null.
 */
#include "OVLModel/OVLMediaItemList.h"

#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLMediaFiltering.h"
#include "OVLModel/OVLMediaItem.h"
#include "platform/KeyedArchiver.h"
#include "platform/KeyedUnarchiver.h"

namespace orv {

namespace {

// The array form of logs: "(\n    a,\n    b\n)".
std::string arrayDescription(const OVLMediaItemList::ItemArray& items) {
    std::string out = "(\n";
    for (size_t i = 0; i < items.size(); ++i) {
        out += "    " + (items[i] ? items[i]->description() : std::string("(null)"));
        out += i + 1 < items.size() ? ",\n" : "\n";
    }
    return out + ")";
}

// Compares optionals, so a null objectID matches only items whose objectID is also null.
bool matches(const OVLMediaItemList::ItemPtr& item, const std::optional<std::string>& objectID,
             OVLAppType appType) {
    return item && item->objectID() == objectID && item->appType() == appType;
}

// Removes the matches from `start` on. After a removal the scan goes on with the next
// index, so the entry that moved into the removed one's place is not examined.
int64_t removeMatches(OVLMediaItemList::ItemArray& items, size_t start,
                      const std::optional<std::string>& objectID, OVLAppType appType) {
    // Holds the index of the last removal at the moment of its erase. Example: for [X, X, Y] with
    // X matching, the erase at 0 leaves [X, Y], and the scan goes on at index 1. The answer is 0
    // and one X stays.
    int64_t last = -1;
    for (size_t i = start; i < items.size(); ++i) {
        if (matches(items[i], objectID, appType)) {
            items.erase(items.begin() + int64_t(i));
            last = int64_t(i);
        }
    }
    return last;
}

}  // namespace

std::shared_ptr<OVLMediaItemList> OVLMediaItemList::initWithMediaItemList(const OVLMediaItemList& other) {
    // Copies only the pointer array, so both lists share the same items. The current index, the
    // filters and the device and search lists start from their defaults.
    auto list = std::make_shared<OVLMediaItemList>();
    list->internalList_ = other.mediaItemList();
    return list;
}

void OVLMediaItemList::encodeWithCoder(platform::KeyedArchiver& coder) const {
    std::lock_guard lock(mutex_);
    platform::ValueArray items;
    for (const auto& item : internalList_)
        if (item) items.push_back(platform::KeyedArchiver::encodedObject(*item));
    coder.encodeObject(platform::Value(std::move(items)), "internalListKey");
    coder.encodeInt64(currentMediaIndex_, "currentMediaIndexKey");
    coder.encodeInt64(filterBy_, "filterByKey");
    coder.encodeInt64(filterFor_, "filterForKey");
}

void OVLMediaItemList::decodeListFields(platform::KeyedUnarchiver& coder) {
    ItemArray items;
    if (const platform::ValueArray* encoded = coder.decodeArray("internalListKey")) {
        for (const auto& e : *encoded) {
            auto item = coder.decodeArchivable<OVLMediaItem>(e, "internalListKey");
            // One undecodable element leaves every field as it was. `initWithCoder` then decides
            // through `coder.failed()`.
            if (!item) return;
            items.push_back(std::move(item));
        }
    }
    std::lock_guard lock(mutex_);
    internalList_ = std::move(items);
    currentMediaIndex_ = coder.decodeInt64("currentMediaIndexKey");
    filterBy_ = static_cast<int32_t>(coder.decodeInt64("filterByKey"));
    filterFor_ = static_cast<int32_t>(coder.decodeInt64("filterForKey"));
    // The sub-lists are not archived, so they are dropped rather than left stale against the new
    // internal list.
    deviceMediaItemList_.reset();
    searchMediaItemList_.reset();
}

std::shared_ptr<OVLMediaItemList> OVLMediaItemList::initWithCoder(platform::KeyedUnarchiver& coder) {
    auto list = std::make_shared<OVLMediaItemList>();
    list->decodeListFields(coder);
    return coder.failed() ? nullptr : list;
}

OVLMediaItemList::ItemPtr OVLMediaItemList::itemAtIndex(int64_t index) const {
    {
        std::lock_guard lock(mutex_);
        // The message is logged after the lock is released.
        if (index >= 0 && uint64_t(index) < internalList_.size()) return internalList_[size_t(index)];
    }
    OVLLogMessage(
        this, fmt::format("MediaItemList:itemAtIndex: index {} beyond bounds of array _internalList", index));
    return nullptr;
}

OVLMediaItemList::ItemArray OVLMediaItemList::mediaItemList() const {
    std::lock_guard lock(mutex_);
    return internalList_;
}

std::optional<OVLMediaItemList::ItemArray> OVLMediaItemList::deviceMediaItemList() const {
    std::lock_guard lock(mutex_);
    return deviceMediaItemList_;
}

void OVLMediaItemList::setDeviceMediaItemList(std::optional<ItemArray> list) {
    std::lock_guard lock(mutex_);
    deviceMediaItemList_ = std::move(list);
}

std::optional<OVLMediaItemList::ItemArray> OVLMediaItemList::searchMediaItemList() const {
    std::lock_guard lock(mutex_);
    return searchMediaItemList_;
}

void OVLMediaItemList::setSearchMediaItemList(std::optional<ItemArray> list) {
    std::lock_guard lock(mutex_);
    searchMediaItemList_ = std::move(list);
}

void OVLMediaItemList::filterMatchingQuery(const std::string& query, const MatchMethod& matchMethod) {
    OVLMediaFiltering::filterMatchingQuery(this, query, matchMethod);
}

void OVLMediaItemList::swapItemsFrom(uint64_t from, uint64_t to) {
    std::lock_guard lock(mutex_);
    // `to` is checked against the size before the erase, so `to` equal to the last index inserts
    // at the end of the shortened list.
    if (from >= internalList_.size() || to >= internalList_.size()) return;
    // `itemAtIndex` takes the lock again while it is already held here, so this path needs the
    // lock to be re-entrant. A current index out of range gives null, and the index then stays as
    // it was unless a null entry is found.
    ItemPtr current = itemAtIndex(currentMediaIndex_);
    ItemPtr moved = internalList_[from];
    internalList_.erase(internalList_.begin() + int64_t(from));
    internalList_.insert(internalList_.begin() + int64_t(to), moved);
    // Finds the current item again by pointer. Example: [A, B, C, D] with current 1 (B), moving 0
    // to 2, gives [B, C, A, D], so the current index becomes 0.
    for (size_t i = 0; i < internalList_.size(); ++i) {
        if (internalList_[i] == current) {
            currentMediaIndex_ = int64_t(i);
            break;
        }
    }
}

void OVLMediaItemList::removeFromList(uint64_t index) {
    std::lock_guard lock(mutex_);
    // Unlike `removeItemAtIndex`, an out-of-range index is dropped without a log message.
    if (index < internalList_.size()) internalList_.erase(internalList_.begin() + int64_t(index));
}

int64_t OVLMediaItemList::addItem(const ItemPtr& item, bool andToDeviceList) {
    if (!item) {
        OVLLogMessage(this,
                      fmt::format("[{} {} ({}:{})] attempt to add nil object!", OVLClassNameOf(typeid(*this)),
                                  "addItem:andToDeviceList:", "OVLMediaItemList.cpp", __LINE__));
        return -1;
    }
    std::lock_guard lock(mutex_);
    internalList_.push_back(item);
    // The device list gets the item only when it already exists; a null device list stays null.
    if (andToDeviceList && deviceMediaItemList_) deviceMediaItemList_->push_back(item);
    // Answers the new item's index in the internal list, or -1 when the item is null.
    return int64_t(internalList_.size()) - 1;
}

int64_t OVLMediaItemList::removeItemWithObjectID(const std::optional<std::string>& objectID,
                                                 OVLAppType appType, bool removeFromSearch) {
    std::lock_guard lock(mutex_);
    int64_t answer = -1;
    // The internal list is only searched when the device list exists and had a match. Its scan
    // starts at the device list's last removal index, so internal matches before that index stay.
    if (deviceMediaItemList_) answer = removeMatches(*deviceMediaItemList_, 0, objectID, appType);
    if (answer >= 0) removeMatches(internalList_, size_t(answer), objectID, appType);
    if (removeFromSearch && searchMediaItemList_) {
        int64_t removed = removeMatches(*searchMediaItemList_, 0, objectID, appType);
        // A removal from the search list replaces the answer, so the result can be an index in any
        // of the lists. It is -1 when nothing was removed.
        if (removed >= 0) answer = removed;
    }
    return answer;
}

OVLMediaItemList::ItemPtr OVLMediaItemList::itemWithObjectID(const std::optional<std::string>& objectID,
                                                             OVLAppType appType) const {
    {
        std::lock_guard lock(mutex_);
        // Matches on objectID alone; `appType` only appears in the log message.
        for (const auto& item : internalList_)
            if (item && item->objectID() == objectID) return item;
    }
    OVLLogMessage(this, fmt::format("OVLMediaItemList:itemWithObjectID: objectID {} not found (appType: {})",
                                    objectID.value_or("(null)"), static_cast<int32_t>(appType)));
    return nullptr;
}

void OVLMediaItemList::insertItem(const ItemPtr& item, int64_t index) {
    {
        std::lock_guard lock(mutex_);
        // The index must be below the count, so this method cannot append. Null items are refused
        // with the same log message.
        if (item && index >= 0 && uint64_t(index) < internalList_.size()) {
            internalList_.insert(internalList_.begin() + index, item);
            return;
        }
    }
    OVLLogMessage(
        this, fmt::format("OVLMediaItemList:insertItemAtIndex: index {} beyond bounds of array _internalList",
                          index));
}

void OVLMediaItemList::removeItemAtIndex(int64_t index) {
    {
        std::lock_guard lock(mutex_);
        if (index >= 0 && uint64_t(index) < internalList_.size()) {
            internalList_.erase(internalList_.begin() + index);
            return;
        }
    }
    OVLLogMessage(
        this, fmt::format("OVLMediaItemList:removeItemAtIndex: index {} beyond bounds of array _internalList",
                          index));
}

void OVLMediaItemList::removeAllItems() {
    std::lock_guard lock(mutex_);
    internalList_.clear();
    // The sub-lists are emptied but stay present, which differs from their being null for
    // `addItem` and `description`.
    if (deviceMediaItemList_) deviceMediaItemList_->clear();
    if (searchMediaItemList_) searchMediaItemList_->clear();
}

OVLMediaItemList::ItemPtr OVLMediaItemList::lastItem() const {
    std::lock_guard lock(mutex_);
    return internalList_.empty() ? nullptr : internalList_.back();
}

uint64_t OVLMediaItemList::count() const {
    std::lock_guard lock(mutex_);
    return internalList_.size();
}

std::string OVLMediaItemList::description() const {
    ItemArray items;
    bool device = false;
    {
        std::lock_guard lock(mutex_);
        device = deviceMediaItemList_.has_value();
        // The device list is described in preference to the internal list whenever it exists, with
        // the prefix showing which one was chosen.
        items = device ? *deviceMediaItemList_ : internalList_;
    }
    return (device ? "dev: " : "int: ") + arrayDescription(items);
}

int64_t OVLMediaItemList::indexOfItem(const ItemPtr& item) const {
    if (!item) return -1;
    // Works on a snapshot and compares with `isLikeMediaItem` rather than by pointer, so an equal
    // but distinct item is found. The first match wins.
    auto items = mediaItemList();
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i] && item->isLikeMediaItem(*items[i])) return int64_t(i);
    return -1;
}

int64_t OVLMediaItemList::currentMediaIndex() const {
    std::lock_guard lock(mutex_);
    return currentMediaIndex_;
}
void OVLMediaItemList::setCurrentMediaIndex(int64_t index) {
    std::lock_guard lock(mutex_);
    // No range check is made here; readers such as `swapItemsFrom` cope with an out-of-range value
    // through `itemAtIndex`.
    currentMediaIndex_ = index;
}
int32_t OVLMediaItemList::filterBy() const {
    std::lock_guard lock(mutex_);
    return filterBy_;
}
void OVLMediaItemList::setFilterBy(int32_t filterBy) {
    std::lock_guard lock(mutex_);
    filterBy_ = filterBy;
}
int32_t OVLMediaItemList::filterFor() const {
    std::lock_guard lock(mutex_);
    return filterFor_;
}
void OVLMediaItemList::setFilterFor(int32_t filterFor) {
    std::lock_guard lock(mutex_);
    filterFor_ = filterFor;
}

}  // namespace orv
