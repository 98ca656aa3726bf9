#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv {

namespace platform {
class KeyedArchiver;
class KeyedUnarchiver;
}  // namespace platform

class OVLMediaItem;
enum class OVLAppType : int32_t;

// Ordered media items with a current position and two sublists that media filtering
// fills: the items a player device can play and the items that matched a search.
// Out-of-range requests are logged and answered with null or ignored.
class OVLMediaItemList {
public:
    using ItemPtr = std::shared_ptr<OVLMediaItem>;
    using ItemArray = std::vector<ItemPtr>;
    // A search's match operation, called with one query word and an item.
    using MatchMethod = std::function<bool(const std::string& word, const ItemPtr& item)>;

    static constexpr const char* kArchiveClassName = "OVLMediaItemList";

    OVLMediaItemList() = default;
    virtual ~OVLMediaItemList() = default;
    OVLMediaItemList(const OVLMediaItemList&) = delete;
    OVLMediaItemList& operator=(const OVLMediaItemList&) = delete;

    // The same item objects in order; no sublists, index and codes 0.
    static std::shared_ptr<OVLMediaItemList> initWithMediaItemList(const OVLMediaItemList& other);

    virtual void encodeWithCoder(platform::KeyedArchiver& coder) const;
    // Null when the coder fails. Both sublists start null.
    static std::shared_ptr<OVLMediaItemList> initWithCoder(platform::KeyedUnarchiver& coder);

    ItemPtr itemAtIndex(int64_t index) const;
    ItemArray mediaItemList() const;
    std::optional<ItemArray> deviceMediaItemList() const;
    void setDeviceMediaItemList(std::optional<ItemArray> list);
    std::optional<ItemArray> searchMediaItemList() const;
    void setSearchMediaItemList(std::optional<ItemArray> list);

    // Media filtering's search over this list; fills the search sublist.
    void filterMatchingQuery(const std::string& query, const MatchMethod& matchMethod);
    // Moves the item at `from` to `to` and keeps `currentMediaIndex` on the current item.
    void swapItemsFrom(uint64_t from, uint64_t to);
    void removeFromList(uint64_t index);
    // Index of the appended item, or -1 (and a log line) for a null item.
    int64_t addItem(const ItemPtr& item, bool andToDeviceList);
    int64_t addItem(const ItemPtr& item) { return addItem(item, false); }
    int64_t removeItemWithObjectID(const std::optional<std::string>& objectID, OVLAppType appType,
                                   bool removeFromSearch);
    ItemPtr itemWithObjectID(const std::optional<std::string>& objectID, OVLAppType appType) const;
    // Only 0 <= index < count; any other index is logged and refused.
    void insertItem(const ItemPtr& item, int64_t index);
    void removeItemAtIndex(int64_t index);
    // Empties the list and both sublists.
    virtual void removeAllItems();
    ItemPtr lastItem() const;
    uint64_t count() const;
    std::string description() const;
    // First item like the given one (same object id, app type and media type), or -1.
    int64_t indexOfItem(const ItemPtr& item) const;

    int64_t currentMediaIndex() const;
    void setCurrentMediaIndex(int64_t index);
    int32_t filterBy() const;
    void setFilterBy(int32_t filterBy);
    int32_t filterFor() const;
    void setFilterFor(int32_t filterFor);

protected:
    // Reads this class's keys into the list; for subclasses that archive too.
    void decodeListFields(platform::KeyedUnarchiver& coder);

    // Recursive: a subclass's locked operations call the list's own.
    mutable std::recursive_mutex mutex_;

private:
    ItemArray internalList_;
    std::optional<ItemArray> deviceMediaItemList_;
    std::optional<ItemArray> searchMediaItemList_;
    int64_t currentMediaIndex_ = 0;
    int32_t filterBy_ = 0;
    int32_t filterFor_ = 0;
};

}  // namespace orv
