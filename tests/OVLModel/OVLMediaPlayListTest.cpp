/*
 * Exercises a playlist that takes items of one media type from a source item list, keeps its own
 * play order with a current position, and hands prepared items to a delegate. `videoItem` and
 * `straightList` build the inputs, and `RecordingDelegate` captures each `playlistItemReady`
 * callback for inspection. The play order is separate from the items, so a position can outlive a
 * cleared order and shuffling reorders only the order. Cases cover filling from a source,
 * wrap-around moves, out-of-range and empty moves, shuffling, delegate reports and the type
 * filter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemList.h"
#include "OVLModel/OVLMediaPlayList.h"
#include "OVLModel/OVLMediaPlaylistDelegate.h"
#include "OVLModel/OVLPlaybackOptions.h"
#include "OVLModel/OVLPlaylistMediaItem.h"

namespace orv {
namespace {

// Builds a video item whose id serves as URI stem, title and object ID. With `withResource` false
// its resource list is emptied, which lets the fill cases see an item that the playlist drops for
// having no resources.
std::shared_ptr<OVLMediaItem> videoItem(const std::string& id, bool withResource = true) {
    auto item = OVLMediaItem::initWithUri("http://127.0.0.1/" + id + ".mp4", id);
    if (!withResource) item->setMediaItemResourceList({});
    item->setObjectID(id);
    item->setMediaType(OVLMediaType::Video);
    return item;
}

// One delegate callback: the item handed over, which may be null, and whether it was reported as
// ready.
struct Report {
    std::shared_ptr<OVLMediaItem> item;
    bool ok;
};

// Appends every callback in arrival order, so a case can check which items were prepared, in what
// order and how many times.
class RecordingDelegate : public OVLMediaPlaylistDelegate {
public:
    void playlistItemReady(const std::shared_ptr<OVLMediaItem>& item, bool ok) override { reports.push_back({item, ok}); }
    std::vector<Report> reports;
};

// A straight playlist of `n` video items built the way the facade builds one.
std::shared_ptr<OVLMediaPlayList> straightList(int n, int64_t current = 0) {
    auto list = OVLMediaPlayList::init();
    for (int i = 0; i < n; ++i) list->addItem(videoItem("item" + std::to_string(i)), true);
    // The position is set before `setAllItems`, and the cases below still read index `current` and
    // item `"item<current>"` afterwards, so the position survives filling the play order.
    list->setCurrentMediaIndex(current);
    // Fills the play order from the added items in their own order, so play order i names item i
    // until a shuffle.
    list->setAllItems();
    return list;
}

// The source holds audio a0, then v1 and v2, and its current item is v1 at index 1. Type 3 keeps
// only the two videos, so v1 becomes playlist entry 0, and the current item must still resolve to
// v1 rather than to index 1.
TEST(OVLMediaPlayListFill, KeepsItemsOfItsTypeWithResourcesAndFollowsTheSourcesCurrentItem) {
    auto source = std::make_shared<OVLMediaItemList>();
    auto audio = videoItem("a0");
    audio->setMediaType(OVLMediaType::Audio);
    source->addItem(audio);
    source->addItem(videoItem("v1"));
    source->addItem(videoItem("v2"));
    source->setCurrentMediaIndex(1);

    auto list = OVLMediaPlayList::initWithPlayListType(3, 1, {});
    list->setMediaPlaylist(source);
    ASSERT_EQ(list->count(), 2u);
    EXPECT_EQ(list->currentMediaItem()->objectID(), "v1");
    // The current item handed out is a playlist wrapper of the source item, not the bare
    // `OVLMediaItem`.
    EXPECT_NE(dynamic_cast<OVLPlaylistMediaItem*>(list->currentMediaItem().get()), nullptr);
    EXPECT_EQ(list->autoplay(), 2);
    EXPECT_EQ(list->playerDeviceType(), 2);
}

TEST(OVLMediaPlayListFill, ACurrentItemWithoutResourcesNamesTheItemBeforeItOrNone) {
    struct Case {
        const char* name;
        int64_t sourceCurrent;
        const char* expected;  // null: position unset
    };
    // "after an item" gives the source v0, bare, v2 with current 1 (bare). Bare is dropped, so the
    // playlist points at v0. "first" gives bare, v2 with current 0, so nothing precedes bare and
    // the position stays -1.
    const Case cases[] = {{"after an item", 1, "v0"}, {"first", 0, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<OVLMediaItemList>();
        if (c.sourceCurrent == 1) source->addItem(videoItem("v0"));
        source->addItem(videoItem("bare", false));
        source->addItem(videoItem("v2"));
        source->setCurrentMediaIndex(c.sourceCurrent);
        auto list = OVLMediaPlayList::initWithPlayListType(0, 1, {});
        list->setMediaPlaylist(source);
        if (c.expected) {
            ASSERT_NE(list->currentMediaItem(), nullptr);
            EXPECT_EQ(list->currentMediaItem()->objectID(), c.expected);
        } else {
            EXPECT_EQ(list->currentMediaIndex(), -1);
        }
    }
}

// With 4 items at position 3, next wraps to 0 and previous is 2. After `setNext` lands on 0,
// previous wraps back to 3.
TEST(OVLMediaPlayListPositions, WrapAroundInBothDirections) {
    auto list = straightList(4, 3);
    EXPECT_EQ(list->nextMediaIndex(), 0);
    EXPECT_EQ(list->previousMediaIndex(), 2);
    list->setNext();
    EXPECT_EQ(list->currentMediaIndex(), 0);
    EXPECT_EQ(list->currentMediaItem()->objectID(), "item0");
    EXPECT_EQ(list->previousMediaIndex(), 3);
    list->setPrevious();
    EXPECT_EQ(list->currentMediaItem()->objectID(), "item3");
    EXPECT_EQ(list->nextMediaItem()->objectID(), "item0");
    EXPECT_EQ(list->previousMediaItem()->objectID(), "item2");
    // `setAtIndex` jumps straight to a play-order position without stepping through the others.
    list->setAtIndex(1);
    EXPECT_EQ(list->currentMediaItem()->objectID(), "item1");
}

// On one item `setNext` wraps from 0 back to 0, yet the stored track position (42 here) is still
// reset to 0.
TEST(OVLMediaPlayListPositions, SetNextResetsTheTrackPositionEvenOnAOneItemList) {
    auto list = straightList(1);
    list->setCurrentTrackPosition(42);
    list->setNext();
    EXPECT_EQ(list->currentTrackPosition(), 0);
    EXPECT_EQ(list->currentMediaItem()->objectID(), "item0");
}

// An empty list reports position -1 and null items, and every move on it is a no-op that reads
// nothing.
TEST(OVLMediaPlayListPositions, EmptyAndOutOfRangeMovesNeverReadOutsideThePlayOrder) {
    auto empty = straightList(0);
    EXPECT_EQ(empty->currentMediaIndex(), -1);
    EXPECT_EQ(empty->currentMediaItem(), nullptr);
    empty->setNext();
    empty->setPrevious();
    EXPECT_EQ(empty->nextMediaItem(), nullptr);
    EXPECT_EQ(empty->previousMediaItem(), nullptr);

    // Items but an order that was cleared: the position is kept, nothing is read past it.
    auto cleared = straightList(3, 2);
    cleared->removeAllItems();
    cleared->setNext();
    cleared->setPrevious();
    EXPECT_EQ(cleared->nextMediaItem(), nullptr);

    // Positions outside 0..count-1, such as 5 and -3, are ignored, so the earlier position 1 stays
    // current.
    auto list = straightList(2, 1);
    list->setAtIndex(5);
    list->setAtIndex(-3);
    EXPECT_EQ(list->currentMediaIndex(), 1);
    EXPECT_EQ(list->currentMediaItem()->objectID(), "item1");
}

// Shuffling 8 items at position 5 must keep item5 current. The order has to be a permutation of
// 0..7, and turning shuffle off must restore position 5.
TEST(OVLMediaPlayListShuffle, KeepsTheCurrentItemAndPlaysEveryItemOnce) {
    auto list = straightList(8, 5);
    list->setPlayListShuffle(true);
    EXPECT_TRUE(list->shuffle());
    EXPECT_EQ(list->currentMediaItem()->objectID(), "item5");
    auto order = list->playList();
    ASSERT_EQ(order.size(), 8u);
    // `playList()` holds item indices, so the entry at the current play position after shuffling
    // must name item 5.
    EXPECT_EQ(order[size_t(list->currentMediaIndex())], 5);
    std::sort(order.begin(), order.end());
    for (int64_t i = 0; i < 8; ++i) EXPECT_EQ(order[size_t(i)], i);

    list->setPlayListShuffle(false);
    EXPECT_EQ(list->currentMediaIndex(), 5);
    EXPECT_EQ(list->currentMediaItem()->objectID(), "item5");
}

// With position -1 a shuffle request is refused: the flag stays false and the order is unchanged.
// An empty list accepts the request without touching any entry.
TEST(OVLMediaPlayListShuffle, AnUnsetPositionChangesNothingAndAnEmptyListShufflesSafely) {
    auto list = straightList(3);
    list->setCurrentMediaIndex(-1);
    const auto before = list->playList();
    list->setPlayListShuffle(true);
    EXPECT_FALSE(list->shuffle());
    EXPECT_EQ(list->playList(), before);

    auto empty = OVLMediaPlayList::init();
    empty->setPlayListShuffle(true);
    EXPECT_TRUE(empty->playList().empty());
    EXPECT_EQ(empty->currentMediaIndex(), -1);
}

TEST(OVLMediaPlayListPrepare, ReportsToTheDelegateWithThePlaylistsOptions) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto list = straightList(3, 1);
    list->setDelegate(delegate);
    // The arguments set disableProxy to true, disableRedirectFollower and forceNativeHLS to false,
    // and leave the forced content type and DLNA flags empty.
    auto options = std::make_shared<const OVLPlaybackOptions>(true, false, false, std::nullopt, std::nullopt);
    list->setPlaybackOptions(options);

    // At position 1 of 3, the current, next and previous items are item1, item2 and item0. Reports
    // must arrive in call order, each ok and carrying the playlist's options.
    list->prepareCurrentItem();
    list->prepareNext();
    list->preparePrevious();
    ASSERT_EQ(delegate->reports.size(), 3u);
    EXPECT_EQ(delegate->reports[0].item->objectID(), "item1");
    EXPECT_EQ(delegate->reports[1].item->objectID(), "item2");
    EXPECT_EQ(delegate->reports[2].item->objectID(), "item0");
    for (const auto& r : delegate->reports) {
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.item->playbackOptions(), options);
    }
    // Preparing the neighbours does not move `lastMediaItemIndex` off the current position 1.
    EXPECT_EQ(list->lastMediaItemIndex(), 1);
}

// One delegate is shared by all three lists, so report counts accumulate across them.
TEST(OVLMediaPlayListPrepare, EdgeListsReportAsTheRendererExpects) {
    auto delegate = std::make_shared<RecordingDelegate>();

    auto one = straightList(1);
    one->setDelegate(delegate);
    // On a one-item list the neighbours would be the current item itself, and no report is made
    // for them.
    one->prepareNext();
    one->preparePrevious();
    EXPECT_TRUE(delegate->reports.empty());

    auto empty = straightList(0);
    empty->setDelegate(delegate);
    empty->prepareCurrentItem();
    ASSERT_EQ(delegate->reports.size(), 1u);
    // An empty list still answers `prepareCurrentItem`, with a null item and ok false.
    EXPECT_EQ(delegate->reports[0].item, nullptr);
    EXPECT_FALSE(delegate->reports[0].ok);

    auto finished = straightList(2);
    finished->setDelegate(delegate);
    finished->finish();
    finished->prepareCurrentItem();
    // The count stays at the empty list's single report, so a finished list reports nothing.
    EXPECT_EQ(delegate->reports.size(), 1u);
}

TEST(OVLMediaPlayListType, TakesOnlyItemsOfItsType) {
    struct Case {
        int32_t type;
        OVLMediaType media;
        bool taken;
    };
    const Case cases[] = {
        {0, OVLMediaType::Photo, true},       {1, OVLMediaType::AudioStream, true},
        {1, OVLMediaType::Video, false},      {2, OVLMediaType::Photo, true},
        {3, OVLMediaType::VideoStream, true}, {3, OVLMediaType::Audio, false},
        {9, OVLMediaType::Video, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Only the type argument varies. Type 9 is outside the known types and takes nothing.
        auto list = OVLMediaPlayList::initWithPlayListType(c.type, 0, {});
        auto item = videoItem("x");
        item->setMediaType(c.media);
        EXPECT_EQ(list->mediaItemOfPlaylistType(item), c.taken);
    }
}

}  // namespace
}  // namespace orv
