#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OVLModel/OVLMediaItemList.h"

namespace orv {

class OVLMediaPlaylistDelegate;
class OVLPlaybackOptions;
class OVLPlayerDevice;

// OVLPlaylistType: which items a playlist takes.
enum class OVLPlaylistType : int32_t {
    All = 0,
    Audio = 1,
    Photo = 2,
    Video = 3,
};

// The items one renderer plays, with a play order (straight or shuffled) over the item
// list, a current position in that order, wrap-around moves and an immediate preparation
// step reported to the delegate. `currentMediaIndex` is a position in the play order.
class OVLMediaPlayList : public OVLMediaItemList {
public:
    // Empty play order, no playback options, every other field zero.
    static std::shared_ptr<OVLMediaPlayList> init();
    static std::shared_ptr<OVLMediaPlayList> initWithPlayListType(
        int32_t type, int32_t playOnDevice, std::weak_ptr<OVLMediaPlaylistDelegate> delegate);
    static std::shared_ptr<OVLMediaPlayList> initWithPlayListType(
        int32_t type, std::shared_ptr<OVLPlayerDevice> playerDevice,
        std::weak_ptr<OVLMediaPlaylistDelegate> delegate);

    // 1 the local device (playOnDevice 0), 2 a renderer (1), 3 anything else.
    int32_t playerDeviceType() const;

    void setMediaPlaylist(const std::shared_ptr<OVLMediaItemList>& mediaItemList);
    // The index argument plays no part.
    void addMedaItem(const ItemPtr& item, int64_t itemIndex);
    void setPlayListShuffle(bool shuffle);
    void setAllItems();

    int64_t previousMediaIndex() const;
    int64_t nextMediaIndex() const;
    void setNext();
    void setPrevious();
    // A position outside the play order is refused with a log line.
    void setAtIndex(int64_t position);
    void setLastOk();
    // Item-list index at the current position; 0 when unset, -1 when the position lies
    // outside the play order.
    int64_t currentMediaPosition() const;
    ItemPtr nextMediaItem() const;
    ItemPtr previousMediaItem() const;

    void itemReadyAndOk(const ItemPtr& item, bool ok);
    void prepareMediaItem(const ItemPtr& item);
    void prepareCurrentItem();
    void preparePrevious();
    void prepareNext();

    void showLoadingView(bool /*show*/, const std::string& /*text*/, double /*interval*/) {}
    void showLoadingView(bool /*show*/) {}
    void hideLoadingView(bool /*hide*/) {}
    bool mediaItemOfPlaylistType(const ItemPtr& item) const;
    void invalidateTasks() {}
    // Drops the delegate.
    void finishAndInvalidateTasks(bool invalidate);
    void finish();
    // Clears the current item, then empties the lists; the play order stays.
    void removeAllItems() override;

    std::vector<int64_t> playList() const;
    std::shared_ptr<OVLMediaPlaylistDelegate> delegate() const;
    void setDelegate(std::weak_ptr<OVLMediaPlaylistDelegate> delegate);
    std::shared_ptr<OVLPlayerDevice> playerDevice() const;
    int64_t lastMediaItemIndex() const;
    bool shuffle() const;

    // Accessors.
    int64_t playlistID() const;
    void setPlaylistID(int64_t v);
    std::optional<std::string> playlistName() const;
    void setPlaylistName(std::optional<std::string> v);
    std::optional<std::string> playlistDescription() const;
    void setPlaylistDescription(std::optional<std::string> v);
    std::optional<std::string> thumbURL() const;
    void setThumbURL(std::optional<std::string> v);
    std::optional<std::string> created() const;
    void setCreated(std::optional<std::string> v);
    int32_t autoplay() const;
    void setAutoplay(int32_t v);
    bool seekAtStart() const;
    void setSeekAtStart(bool v);
    int32_t mediaRepeat() const;
    void setMediaRepeat(int32_t v);
    double currentTrackPosition() const;
    void setCurrentTrackPosition(double v);
    int32_t youTubeQuality() const;
    void setYouTubeQuality(int32_t v);
    int32_t playOnDevice() const;
    void setPlayOnDevice(int32_t v);
    bool showLoadingViews() const;
    void setShowLoadingViews(bool v);
    double requestedTrackPosition() const;
    void setRequestedTrackPosition(double v);
    ItemArray originalList() const;
    int32_t playlistType() const;
    void setPlaylistType(int32_t v);
    ItemPtr currentMediaItem() const;
    void setCurrentMediaItem(ItemPtr item);
    std::shared_ptr<const OVLPlaybackOptions> playbackOptions() const;
    void setPlaybackOptions(std::shared_ptr<const OVLPlaybackOptions> options);

protected:
    OVLMediaPlayList() = default;

private:
    void applyTypedDefaults();
    // Step shared by the play-order builds: the current item from the current position.
    void takeCurrentItemFromPlayOrder();
    // The item-list index stored at a play-order position, or -1 outside the order.
    int64_t itemIndexAtPosition(int64_t position) const;
    void preparePreviousOrNext(bool next);

    int64_t playlistID_ = 0;
    std::optional<std::string> playlistName_;
    std::optional<std::string> playlistDescription_;
    std::optional<std::string> thumbURL_;
    std::optional<std::string> created_;
    ItemArray originalList_;
    std::vector<int64_t> playList_;
    ItemPtr currentMediaItem_;
    std::shared_ptr<OVLPlayerDevice> playerDevice_;
    int32_t playOnDevice_ = 0;
    std::weak_ptr<OVLMediaPlaylistDelegate> delegate_;  // not owned
    int64_t lastMediaItemIndex_ = 0;
    double currentTrackPosition_ = 0;
    int32_t autoplay_ = 0;
    bool shuffle_ = false;
    int32_t mediaRepeat_ = 0;
    int32_t playlistType_ = 0;
    int32_t youTubeQuality_ = 0;
    bool showLoadingViews_ = false;
    double requestedTrackPosition_ = 0;
    bool seekAtStart_ = false;
    std::shared_ptr<const OVLPlaybackOptions> playbackOptions_;
};

}  // namespace orv
