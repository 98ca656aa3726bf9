/*
 * Turns an item list into a playable sequence for one player device. setMediaPlaylist keeps the
 * items that match the playlist type, wrapped as OVLPlaylistMediaItem, and setPlayListShuffle
 * builds playList_, a play order of item indexes that is either sequential or shuffled. From then
 * on the inherited currentMediaIndex is a position in that order rather than an item index, and
 * currentMediaItem_ caches the item at that position; setNext, setPrevious and setAtIndex move the
 * position and wrap around at the ends. The prepare methods report readiness through
 * itemReadyAndOk to a weakly held delegate, and the inherited recursive mutex lets locked methods
 * call each other.
 */
#include "OVLModel/OVLMediaPlayList.h"

#include <fmt/format.h>

#include <random>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLPlayerDevice.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaPlaylistDelegate.h"
#include "OVLModel/OVLPlaylistMediaItem.h"

namespace orv {

namespace {

uint32_t random32() {
    // One engine serves the whole process and is seeded once from std::random_device; the mutex is
    // needed because std::mt19937 keeps internal state that concurrent calls would corrupt.
    static std::mutex mutex;
    static std::mt19937 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    return engine();
}

}  // namespace

std::shared_ptr<OVLMediaPlayList> OVLMediaPlayList::init() {
    return std::shared_ptr<OVLMediaPlayList>(new OVLMediaPlayList());
}

std::shared_ptr<OVLMediaPlayList> OVLMediaPlayList::initWithPlayListType(
    int32_t type, int32_t playOnDevice, std::weak_ptr<OVLMediaPlaylistDelegate> delegate) {
    auto list = init();
    list->playlistType_ = type;
    list->playOnDevice_ = playOnDevice;
    // Only this overload derives filterFor from playOnDevice; the device overload leaves filterFor
    // at 0.
    list->setFilterFor(list->playerDeviceType());
    list->delegate_ = std::move(delegate);
    list->applyTypedDefaults();
    return list;
}

std::shared_ptr<OVLMediaPlayList> OVLMediaPlayList::initWithPlayListType(
    int32_t type, std::shared_ptr<OVLPlayerDevice> playerDevice, std::weak_ptr<OVLMediaPlaylistDelegate> delegate) {
    auto list = init();
    list->playlistType_ = type;
    // A null device counts as non-local: playOnDevice is 0 only for a device whose type is Local,
    // and 1 in every other case.
    list->playOnDevice_ = playerDevice && playerDevice->deviceType() == OVLPlayerDeviceType::Local ? 0 : 1;
    list->playerDevice_ = std::move(playerDevice);
    list->delegate_ = std::move(delegate);
    list->applyTypedDefaults();
    return list;
}

void OVLMediaPlayList::applyTypedDefaults() {
    // Runs after type, device and delegate are set. It resets the playback options and discards
    // any play order, so the list has none until setPlayListShuffle or setAllItems builds one.
    autoplay_ = 2;
    seekAtStart_ = false;
    showLoadingViews_ = true;
    youTubeQuality_ = 1;
    mediaRepeat_ = 0;
    playList_.clear();
    playbackOptions_ = nullptr;
}

int32_t OVLMediaPlayList::playerDeviceType() const {
    // Maps playOnDevice 0 to 1, 1 to 2 and any other value to 3.
    switch (playOnDevice()) {
        case 0: return 1;
        case 1: return 2;
        default: return 3;
    }
}

bool OVLMediaPlayList::mediaItemOfPlaylistType(const ItemPtr& item) const {
    if (!item) return false;
    const auto type = item->mediaType();
    switch (playlistType()) {
        // Type 0 accepts every non-null item; types outside 0 to 3 accept nothing.
        case 0: return true;
        case 1: return type == OVLMediaType::Audio || type == OVLMediaType::AudioStream;
        case 2: return type == OVLMediaType::Photo;
        case 3: return type == OVLMediaType::Video || type == OVLMediaType::VideoStream;
        default: return false;
    }
}

void OVLMediaPlayList::setMediaPlaylist(const std::shared_ptr<OVLMediaItemList>& mediaItemList) {
    std::lock_guard lock(mutex_);
    if (!mediaItemList) {
        OVLLogMessage(this, "MediaPlaylist:setMediaPlaylist: mediaItemList NIL!");
        return;
    }
    if (mediaItemList->count() == 0) {
        OVLLogMessage(this, "MediaPlaylist:setMediaPlaylist: mediaItemList EMPTY!");
        return;
    }
    removeAllItems();
    setFilterFor(mediaItemList->filterFor());
    setFilterBy(mediaItemList->filterBy());
    const auto items = mediaItemList->mediaItemList();
    originalList_ = items;
    const int64_t sourceIndex = mediaItemList->currentMediaIndex();
    // The source index is copied as is and then rewritten in the loop to the kept item's new
    // index. Example: for the source [audio A, photo B, audio C] in an audio playlist with source
    // index 2, A becomes 0, B is skipped and C becomes 1, so the index ends at 1. When the source
    // index names a skipped item, the index lands on the last item kept before it, or on -1 if
    // none was kept yet.
    setCurrentMediaIndex(sourceIndex);
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (!mediaItemOfPlaylistType(item)) continue;
        auto wrapped = OVLPlaylistMediaItem::initWithMediaItem(*item);
        // A wrapped copy with no resources is not added, but the index check below still runs for
        // it.
        if (wrapped->itemResourcesCount() > 0) addItem(wrapped);
        if (int64_t(i) == sourceIndex) setCurrentMediaIndex(int64_t(count()) - 1);
    }
    OVLLogMessage(this, fmt::format("[{} {} ({}:{})] {} new playlist contains {} objects", "OVLMediaPlayList",
                                    "setMediaPlaylist:", "OVLMediaPlayList", __LINE__, "OVLMediaPlayList",
                                    count()));
    // Builds a sequential play order and recomputes the position from its reference item, which
    // also refreshes the cached current item.
    setPlayListShuffle(false);
}

// The index argument is ignored. The item is appended to the list only and playList_ is not
// extended; when it is like the cached current item, the position is set to the last play-order
// slot.
void OVLMediaPlayList::addMedaItem(const ItemPtr& item, int64_t /*itemIndex*/) {
    std::lock_guard lock(mutex_);
    if (!mediaItemOfPlaylistType(item)) return;
    auto wrapped = OVLPlaylistMediaItem::initWithMediaItem(*item);
    if (wrapped->itemResourcesCount() == 0) return;
    addItem(wrapped);
    if (currentMediaItem_ && currentMediaItem_->isLikeMediaItem(*wrapped)) {
        setCurrentMediaIndex(int64_t(playList_.size()) - 1);
    }
}

void OVLMediaPlayList::setPlayListShuffle(bool shuffle) {
    std::lock_guard lock(mutex_);
    // Without a position there is no reference for finding the current item in the new order, so
    // nothing is rebuilt and the shuffle flag stays as it was.
    if (currentMediaIndex() == -1) {
        OVLLogMessage(this, "MediaPlaylist:setPlayListShuffle: _currentMediaIndex NOT SET (-1)!");
        return;
    }
    shuffle_ = shuffle;
    // Before any order exists, currentMediaIndex still holds an item index, so the reference is
    // looked up by it; once an order exists, the index is a position and the cached item is used
    // instead.
    ItemPtr reference = playList_.empty() ? itemAtIndex(currentMediaIndex()) : currentMediaItem_;
    // A snapshot of the list taken before playList_ is cleared; the indexes pushed below refer
    // into it.
    const auto items = mediaItemList();
    playList_.clear();
    auto append = [&](int64_t index) {
        playList_.push_back(index);
        const auto& item = items[size_t(index)];
        // Matching uses isLikeMediaItem rather than identity, and a later match overwrites an
        // earlier one. Example: for items [A, B, C] with reference B, the order [2, 0, 1] puts B
        // in slot 2, so the position becomes 2.
        if (reference && item && item->isLikeMediaItem(*reference)) {
            setCurrentMediaIndex(int64_t(playList_.size()) - 1);
        }
    };
    if (shuffle) {
        std::vector<int64_t> pool;
        for (size_t i = 0; i < items.size(); ++i) pool.push_back(int64_t(i));
        while (!pool.empty()) {
            // Draws one of the remaining indexes and removes it from the pool, so each index
            // appears exactly once in the shuffled order.
            const size_t pick = random32() % pool.size();
            const int64_t index = pool[pick];
            pool.erase(pool.begin() + std::ptrdiff_t(pick));
            append(index);
        }
    } else {
        for (size_t i = 0; i < items.size(); ++i) append(int64_t(i));
    }
    takeCurrentItemFromPlayOrder();
}

void OVLMediaPlayList::setAllItems() {
    std::lock_guard lock(mutex_);
    const auto items = mediaItemList();
    ItemArray deviceList;
    for (const auto& item : items) {
        // The device sublist gets fresh wrapped copies of the matching items only, but the play
        // order built below covers every item of the main list in sequence.
        if (item && mediaItemOfPlaylistType(item)) deviceList.push_back(OVLPlaylistMediaItem::initWithMediaItem(*item));
    }
    setDeviceMediaItemList(std::move(deviceList));
    playList_.clear();
    for (size_t i = 0; i < items.size(); ++i) playList_.push_back(int64_t(i));
    // The position is left as it is. When it is -1, currentMediaPosition answers 0, so the first
    // item gets cached.
    takeCurrentItemFromPlayOrder();
}

void OVLMediaPlayList::takeCurrentItemFromPlayOrder() {
    // Takes no lock of its own because both callers already hold it. With an order present, the
    // cache follows the current position, and a position outside the order clears the cache.
    if (!playList_.empty()) {
        const int64_t index = currentMediaPosition();
        currentMediaItem_ = index >= 0 ? itemAtIndex(index) : nullptr;
        return;
    }
    OVLLogMessage(this, "MediaPlaylist:setPlayListShuffle: playlist indexes EMPTY!");
    // An empty order over a non-empty list leaves the position and the cached item as they are;
    // only an empty list resets the position to -1 and drops the cache. The log text names
    // setPlayListShuffle even when setAllItems is the caller.
    if (count() != 0) {
        OVLLogMessage(this, "MediaPlaylist:setPlayListShuffle: playlist items NOT EMPTY");
    } else {
        setCurrentMediaIndex(-1);
        currentMediaItem_ = nullptr;
    }
}

int64_t OVLMediaPlayList::itemIndexAtPosition(int64_t position) const {
    std::lock_guard lock(mutex_);
    // Answers the item index stored at a play-order slot, or -1 for a slot outside the order.
    if (position < 0 || uint64_t(position) >= playList_.size()) return -1;
    return playList_[size_t(position)];
}

int64_t OVLMediaPlayList::previousMediaIndex() const {
    std::lock_guard lock(mutex_);
    const int64_t current = currentMediaIndex();
    if (current == -1) {
        OVLLogMessage(this, "MediaPlaylist:previousMediaIndex: _currentMediaIndex NOT SET (-1)!");
        return -1;
    }
    // Works on play-order positions, not item indexes. Position 0 wraps to the last slot, which is
    // 2 for three entries, and an empty order yields -1.
    if (current > 0) return current - 1;
    return int64_t(playList_.size()) - 1;
}

int64_t OVLMediaPlayList::nextMediaIndex() const {
    std::lock_guard lock(mutex_);
    const int64_t current = currentMediaIndex();
    if (current == -1) {
        OVLLogMessage(this, "WARNING: MediaPlaylist:nextMediaIndex: _currentMediaIndex NOT SET (-1)!");
        return -1;
    }
    // A position at or past the last slot wraps to 0: with three entries, 1 gives 2 and 2 gives 0.
    // An empty order always gives 0.
    if (current >= int64_t(playList_.size()) - 1) return 0;
    return current + 1;
}

int64_t OVLMediaPlayList::currentMediaPosition() const {
    std::lock_guard lock(mutex_);
    // Despite its name, this answers the item index at the current position. An unset position
    // answers 0 rather than -1, so callers then see the first item; a position outside the order
    // answers -1.
    const int64_t current = currentMediaIndex();
    if (current == -1) {
        OVLLogMessage(this, "MediaPlaylist:currentMediaPosition: _currentMediaIndex NOT SET (-1)!");
        return 0;
    }
    const int64_t index = itemIndexAtPosition(current);
    if (index < 0) {
        OVLLogMessage(this, fmt::format("MediaPlaylist:currentMediaPosition: position {} outside the play order of {}",
                                        current, playList_.size()));
    }
    return index;
}

void OVLMediaPlayList::setNext() {
    std::lock_guard lock(mutex_);
    if (currentMediaIndex() == -1) {
        OVLLogMessage(this, "MediaPlaylist:setNext: _currentMediaIndex NOT SET (-1)!");
        return;
    }
    // Each move resets the track position to 0 before the neighbour becomes current; a position
    // outside the order leaves no item cached.
    currentTrackPosition_ = 0;
    setCurrentMediaIndex(nextMediaIndex());
    const int64_t index = currentMediaPosition();
    currentMediaItem_ = index >= 0 ? itemAtIndex(index) : nullptr;
}

void OVLMediaPlayList::setPrevious() {
    std::lock_guard lock(mutex_);
    if (currentMediaIndex() == -1) {
        OVLLogMessage(this, "MediaPlaylist:setPrevious: _currentMediaIndex NOT SET (-1)!");
        return;
    }
    if (playList_.empty()) {
        // Wrapping back from the first position of an empty order would name no position.
        OVLLogMessage(this, "MediaPlaylist:setPrevious: playlist indexes EMPTY!");
        return;
    }
    currentTrackPosition_ = 0;
    setCurrentMediaIndex(previousMediaIndex());
    // No -1 check is needed here, because itemAtIndex logs any out-of-range index and answers
    // null.
    currentMediaItem_ = itemAtIndex(currentMediaPosition());
}

void OVLMediaPlayList::setAtIndex(int64_t position) {
    std::lock_guard lock(mutex_);
    if (currentMediaIndex() == -1) {
        OVLLogMessage(this, "WARNING: MediaPlaylist:setAtIndex: _currentMediaIndex NOT SET (-1)!");
        return;
    }
    // position is a slot in the play order, not an item index: with the order [2, 0, 1],
    // setAtIndex(1) makes item 0 current.
    if (position < 0 || uint64_t(position) >= playList_.size()) {
        OVLLogMessage(this, fmt::format("MediaPlaylist:setAtIndex: position {} outside the play order of {}",
                                        position, playList_.size()));
        return;
    }
    currentTrackPosition_ = 0;
    setCurrentMediaIndex(position);
    currentMediaItem_ = itemAtIndex(currentMediaPosition());
}

void OVLMediaPlayList::setLastOk() {
    std::lock_guard lock(mutex_);
    if (currentMediaIndex() == -1) {
        OVLLogMessage(this, "MediaPlaylist:setLastOk: _currentMediaIndex NOT SET (-1)!");
        return;
    }
    // Restores the position recorded by the last successful itemReadyAndOk; neither the cached
    // item nor the track position changes.
    setCurrentMediaIndex(lastMediaItemIndex_);
}

OVLMediaItemList::ItemPtr OVLMediaPlayList::nextMediaItem() const {
    std::lock_guard lock(mutex_);
    if (currentMediaIndex() == -1) {
        OVLLogMessage(this, "MediaPlaylist:nextMediaItem: _currentMediaIndex NOT SET (-1)!");
        return nullptr;
    }
    // Looks at the neighbour without moving the position or touching the cache.
    const int64_t index = itemIndexAtPosition(nextMediaIndex());
    return index >= 0 ? itemAtIndex(index) : nullptr;
}

OVLMediaItemList::ItemPtr OVLMediaPlayList::previousMediaItem() const {
    std::lock_guard lock(mutex_);
    if (currentMediaIndex() == -1) {
        OVLLogMessage(this, "MediaPlaylist:previousMediaItem: _currentMediaIndex NOT SET (-1)!");
        return nullptr;
    }
    const int64_t index = itemIndexAtPosition(previousMediaIndex());
    return index >= 0 ? itemAtIndex(index) : nullptr;
}

void OVLMediaPlayList::itemReadyAndOk(const ItemPtr& item, bool ok) {
    std::shared_ptr<OVLMediaPlaylistDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        // Records the position, not the item index, for setLastOk; a failure keeps the earlier
        // record.
        if (ok) lastMediaItemIndex_ = currentMediaIndex();
        // The current playback options are attached to the reported item whether it succeeded or
        // failed.
        if (item) item->setPlaybackOptions(playbackOptions_);
        delegate = delegate_.lock();
    }
    // Called without the lock: the delegate may move the playlist on at once.
    if (delegate) delegate->playlistItemReady(item, ok);
}

void OVLMediaPlayList::prepareMediaItem(const ItemPtr& item) {
    if (item) {
        OVLLogMessage(this, fmt::format("PREPARING: {} {}, {}", OVLMediaItem::stringFromAppType(item->appType()),
                                        item->mediaTypeString(), item->title().value_or("(null)")));
    }
    // Nothing is done before the report, so every item passed in is announced as ready and ok at
    // once.
    itemReadyAndOk(item, true);
}

void OVLMediaPlayList::prepareCurrentItem() {
    auto current = currentMediaItem();
    if (!current) {
        OVLLogMessage(this, "MediaPlaylist: _currentMediaItem NIL! NOT PREPARING!");
        // A missing cached item is still reported, as a failure with a null item, so the delegate
        // gets an answer.
        itemReadyAndOk(nullptr, false);
        return;
    }
    prepareMediaItem(current);
}

void OVLMediaPlayList::preparePrevious() { preparePreviousOrNext(false); }

void OVLMediaPlayList::prepareNext() { preparePreviousOrNext(true); }

void OVLMediaPlayList::preparePreviousOrNext(bool next) {
    const char* operation = next ? "prepareNext" : "preparePrevious";
    auto current = currentMediaItem();
    if (!current) {
        OVLLogMessage(this, fmt::format("MediaPlaylist:{}: _currentMediaItem NIL! NOT PREPARING!", operation));
        itemReadyAndOk(nullptr, false);
        return;
    }
    if (currentMediaIndex() == -1) {
        OVLLogMessage(this, fmt::format("MediaPlaylist:{}: _currentMediaIndex NOT SET (-1)!", operation));
        itemReadyAndOk(current, false);
        return;
    }
    auto neighbour = next ? nextMediaItem() : previousMediaItem();
    // The comparison is by pointer identity. When the neighbour is the current object, as in a
    // one-entry order that wraps onto itself, nothing is prepared and the delegate gets no
    // callback.
    if (neighbour == current) return;
    prepareMediaItem(neighbour);
}

void OVLMediaPlayList::finishAndInvalidateTasks(bool /*invalidate*/) {
    std::lock_guard lock(mutex_);
    // The flag is ignored. Once the delegate is dropped, later itemReadyAndOk calls find no one to
    // notify.
    delegate_.reset();
}

void OVLMediaPlayList::finish() { finishAndInvalidateTasks(true); }

void OVLMediaPlayList::removeAllItems() {
    std::lock_guard lock(mutex_);
    // The cached item is cleared along with the list; playList_, originalList_ and
    // lastMediaItemIndex_ are left as they are.
    currentMediaItem_ = nullptr;
    OVLMediaItemList::removeAllItems();
}

// ---- accessors ---------------------------------------------------------------------------

#define ORV_PLAYLIST_ACCESSOR(Type, getter, setter, field) \
    Type OVLMediaPlayList::getter() const {                \
        std::lock_guard lock(mutex_);                      \
        return field;                                      \
    }                                                      \
    void OVLMediaPlayList::setter(Type v) {                \
        std::lock_guard lock(mutex_);                      \
        field = std::move(v);                              \
    }

// Each generated getter and setter takes the lock itself and has no side effects: setting
// currentMediaItem does not move the position, setting playOnDevice does not recompute filterFor,
// and setting playlistType does not refilter the items already added.
ORV_PLAYLIST_ACCESSOR(int64_t, playlistID, setPlaylistID, playlistID_)
ORV_PLAYLIST_ACCESSOR(std::optional<std::string>, playlistName, setPlaylistName, playlistName_)
ORV_PLAYLIST_ACCESSOR(std::optional<std::string>, playlistDescription, setPlaylistDescription, playlistDescription_)
ORV_PLAYLIST_ACCESSOR(std::optional<std::string>, thumbURL, setThumbURL, thumbURL_)
ORV_PLAYLIST_ACCESSOR(std::optional<std::string>, created, setCreated, created_)
ORV_PLAYLIST_ACCESSOR(int32_t, autoplay, setAutoplay, autoplay_)
ORV_PLAYLIST_ACCESSOR(bool, seekAtStart, setSeekAtStart, seekAtStart_)
ORV_PLAYLIST_ACCESSOR(int32_t, mediaRepeat, setMediaRepeat, mediaRepeat_)
ORV_PLAYLIST_ACCESSOR(double, currentTrackPosition, setCurrentTrackPosition, currentTrackPosition_)
ORV_PLAYLIST_ACCESSOR(int32_t, youTubeQuality, setYouTubeQuality, youTubeQuality_)
ORV_PLAYLIST_ACCESSOR(int32_t, playOnDevice, setPlayOnDevice, playOnDevice_)
ORV_PLAYLIST_ACCESSOR(bool, showLoadingViews, setShowLoadingViews, showLoadingViews_)
ORV_PLAYLIST_ACCESSOR(double, requestedTrackPosition, setRequestedTrackPosition, requestedTrackPosition_)
ORV_PLAYLIST_ACCESSOR(int32_t, playlistType, setPlaylistType, playlistType_)
ORV_PLAYLIST_ACCESSOR(OVLMediaItemList::ItemPtr, currentMediaItem, setCurrentMediaItem, currentMediaItem_)
ORV_PLAYLIST_ACCESSOR(std::shared_ptr<const OVLPlaybackOptions>, playbackOptions, setPlaybackOptions,
                      playbackOptions_)

#undef ORV_PLAYLIST_ACCESSOR

OVLMediaItemList::ItemArray OVLMediaPlayList::originalList() const {
    // originalList_ holds the source list's items as passed to setMediaPlaylist, before type
    // filtering and wrapping.
    std::lock_guard lock(mutex_);
    return originalList_;
}

std::vector<int64_t> OVLMediaPlayList::playList() const {
    std::lock_guard lock(mutex_);
    return playList_;
}

std::shared_ptr<OVLMediaPlaylistDelegate> OVLMediaPlayList::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void OVLMediaPlayList::setDelegate(std::weak_ptr<OVLMediaPlaylistDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<OVLPlayerDevice> OVLMediaPlayList::playerDevice() const {
    std::lock_guard lock(mutex_);
    return playerDevice_;
}

int64_t OVLMediaPlayList::lastMediaItemIndex() const {
    std::lock_guard lock(mutex_);
    return lastMediaItemIndex_;
}

bool OVLMediaPlayList::shuffle() const {
    std::lock_guard lock(mutex_);
    return shuffle_;
}

}  // namespace orv
