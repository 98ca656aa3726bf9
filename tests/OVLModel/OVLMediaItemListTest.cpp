/*
 * Exercises a list of shared media items: bounds-checked reads and writes, appending, inserting
 * and removing, the optional device and search sublists, lookup by likeness or object ID, and
 * moving items while the current index follows its item. Each test builds items with the local
 * `item` helper, which gives every item a URI derived from its ID, and compares contents with
 * `ids`, which flattens a list to object IDs. A `LogCapture` is opened before refused calls so the
 * messages they log can be matched.
 */
#include <gtest/gtest.h>

#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemList.h"
#include "fakes/LogCapture.h"

using namespace orv;

namespace {

std::shared_ptr<OVLMediaItem> item(std::optional<std::string> id, OVLAppType app = OVLAppType::Generic,
                                   OVLMediaType type = OVLMediaType::Video) {
    auto i = OVLMediaItem::initWithID(std::move(id), app, type);
    i->setUri("http://h/" + i->objectID().value_or("none") + ".mp4");
    return i;
}

// An item without an object ID shows as "-", so absent IDs stay visible in the compared vectors.
std::vector<std::string> ids(const OVLMediaItemList::ItemArray& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i->objectID().value_or("-"));
    return out;
}

}  // namespace

TEST(OVLMediaItemList, NewListAndBoundsChecks) {
    OVLMediaItemList list;
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.currentMediaIndex(), 0);
    // Without a device sublist the description starts with "int:"; an empty list prints just the
    // parentheses around a newline.
    EXPECT_EQ(list.description(), "int: (\n)");
    fakes::LogCapture log;
    EXPECT_EQ(list.itemAtIndex(0), nullptr);
    EXPECT_TRUE(log.contains("MediaItemList:itemAtIndex: index 0 beyond bounds of array _internalList"));

    // Insertion needs an index below the count, so an empty list refuses every insert; appending
    // goes through `addItem`.
    list.insertItem(item("a"), 0);  // refused on an empty list
    EXPECT_EQ(list.count(), 0u);
    EXPECT_TRUE(
        log.contains("OVLMediaItemList:insertItemAtIndex: index 0 beyond bounds of array _internalList"));
    list.removeItemAtIndex(-1);
    EXPECT_TRUE(
        log.contains("OVLMediaItemList:removeItemAtIndex: index -1 beyond bounds of array _internalList"));
    EXPECT_EQ(list.lastItem(), nullptr);
    // These calls carry no expectation; the test only requires that they return on an empty list.
    list.removeFromList(3);
    list.swapItemsFrom(0, 1);
}

TEST(OVLMediaItemList, AddingInsertingRemoving) {
    OVLMediaItemList list;
    EXPECT_EQ(list.addItem(item("a")), 0);
    EXPECT_EQ(list.addItem(item("b")), 1);
    EXPECT_EQ(list.addItem(item("c")), 2);
    {
        fakes::LogCapture log;
        EXPECT_EQ(list.addItem(nullptr), -1);
        // Only the start and end of the message are matched, because the middle holds a source
        // line number.
        EXPECT_TRUE(log.contains("[OVLMediaItemList addItem:andToDeviceList: (OVLMediaItemList.cpp:"));
        EXPECT_TRUE(log.contains(")] attempt to add nil object!"));
    }
    list.insertItem(item("x"), 3);  // an index equal to the count is refused
    list.insertItem(item("x"), 1);
    EXPECT_EQ(ids(list.mediaItemList()), (std::vector<std::string>{"a", "x", "b", "c"}));
    // The list is a x b c here, so index 3 drops c and index 0 drops a, leaving x b.
    list.removeItemAtIndex(3);
    list.removeFromList(0);
    EXPECT_EQ(ids(list.mediaItemList()), (std::vector<std::string>{"x", "b"}));
    EXPECT_EQ(list.lastItem()->objectID(), "b");
    // Each entry prints as quoted ID, title and URI; the titles are empty because the helper sets
    // none.
    EXPECT_EQ(list.description(), "int: (\n    'x' '' 'http://h/x.mp4',\n    'b' '' 'http://h/b.mp4'\n)");

    auto copy = OVLMediaItemList::initWithMediaItemList(list);
    // Comparing shared pointers shows the copy holds the same item objects, not duplicates.
    EXPECT_EQ(copy->itemAtIndex(0), list.itemAtIndex(0));
    EXPECT_FALSE(copy->deviceMediaItemList());
}

TEST(OVLMediaItemList, DeviceSublistOnlyWhenThereIsOne) {
    OVLMediaItemList list;
    // With `true` the item also goes to the device sublist, but only once such a sublist has been
    // set; until then it stays absent.
    list.addItem(item("a"), true);
    EXPECT_FALSE(list.deviceMediaItemList());
    list.setDeviceMediaItemList(OVLMediaItemList::ItemArray{});
    list.addItem(item("b"), true);
    EXPECT_EQ(ids(*list.deviceMediaItemList()), (std::vector<std::string>{"b"}));
    // Once a device sublist exists, the description prints it under "dev:" instead of the main
    // list.
    EXPECT_EQ(list.description(), "dev: (\n    'b' '' 'http://h/b.mp4'\n)");

    list.setSearchMediaItemList(list.mediaItemList());
    // Clearing empties the main, device and search lists but leaves the two sublists present, as
    // the dereferences below rely on.
    list.removeAllItems();
    EXPECT_EQ(list.count(), 0u);
    EXPECT_TRUE(list.deviceMediaItemList()->empty());
    EXPECT_TRUE(list.searchMediaItemList()->empty());
}

TEST(OVLMediaItemList, FindingItems) {
    OVLMediaItemList list;
    list.addItem(item("a", OVLAppType::YouTube));
    list.addItem(item("b"));
    // Lookup compares by likeness (ID, app type and media type), so a freshly built equal item is
    // found.
    EXPECT_EQ(list.indexOfItem(item("b")), 1);  // an equal but distinct item
    EXPECT_EQ(list.indexOfItem(item("b", OVLAppType::Flickr)), -1);
    EXPECT_EQ(list.indexOfItem(item("b", OVLAppType::Generic, OVLMediaType::Audio)), -1);
    // Only the ID is compared here, so item "a" of YouTube type is returned for a Generic request.
    EXPECT_EQ(list.itemWithObjectID("a", OVLAppType::Generic), list.itemAtIndex(0));  // app type not compared
    fakes::LogCapture log;
    EXPECT_EQ(list.itemWithObjectID("z", OVLAppType::Flickr), nullptr);
    // The miss message includes the app type as its number; Flickr is code 4.
    EXPECT_TRUE(log.contains("OVLMediaItemList:itemWithObjectID: objectID z not found (appType: 4)"));
}

TEST(OVLMediaItemList, MovingAnItemKeepsTheCurrentItem) {
    OVLMediaItemList list;
    for (const char* id : {"a", "b", "c", "d"}) list.addItem(item(id));
    list.setCurrentMediaIndex(2);  // c
    // The item is moved from index 3 to index 0 rather than exchanged; c shifts from 2 to 3 and
    // the current index follows it.
    list.swapItemsFrom(3, 0);      // d a b c
    EXPECT_EQ(ids(list.mediaItemList()), (std::vector<std::string>{"d", "a", "b", "c"}));
    EXPECT_EQ(list.currentMediaIndex(), 3);
    // Moving c itself to index 1 carries the current index to 1.
    list.swapItemsFrom(3, 1);  // d c a b
    EXPECT_EQ(list.currentMediaIndex(), 1);
    list.swapItemsFrom(0, 9);  // outside the list: nothing moves
    EXPECT_EQ(ids(list.mediaItemList()), (std::vector<std::string>{"d", "c", "a", "b"}));
}

TEST(OVLMediaItemList, RemovingByObjectID) {
    OVLMediaItemList list;
    for (const char* id : {"y", "x", "x", "y", "x"}) list.addItem(item(id));
    // The device sublist holds three x in a row; an entry right after a removed one is
    // not examined, so every second one stays.
    auto x = [] { return item("x"); };
    list.setDeviceMediaItemList(OVLMediaItemList::ItemArray{x(), x(), x(), item("y")});
    list.setSearchMediaItemList(OVLMediaItemList::ItemArray{item("y"), x()});

    // With `false` the search sublist is left alone, and the removal also reaches the main list: y
    // x x y x becomes y x y.
    EXPECT_EQ(list.removeItemWithObjectID("x", OVLAppType::Generic, false), 1);
    EXPECT_EQ(ids(*list.deviceMediaItemList()), (std::vector<std::string>{"x", "y"}));
    // The item list is scanned from the answer's index on.
    EXPECT_EQ(ids(list.mediaItemList()), (std::vector<std::string>{"y", "x", "y"}));
    EXPECT_EQ(ids(*list.searchMediaItemList()), (std::vector<std::string>{"y", "x"}));

    // With `true` the search sublist is cleaned as well.
    EXPECT_EQ(list.removeItemWithObjectID("x", OVLAppType::Generic, true), 1);
    EXPECT_EQ(ids(*list.searchMediaItemList()), (std::vector<std::string>{"y"}));
    // Here the app type takes part in matching, so a YouTube request finds nothing and answers -1.
    EXPECT_EQ(list.removeItemWithObjectID("x", OVLAppType::YouTube, true), -1);

    OVLMediaItemList noDevice;
    noDevice.addItem(item("x"));
    // Without a device sublist the call answers -1 and the main list keeps its item.
    EXPECT_EQ(noDevice.removeItemWithObjectID("x", OVLAppType::Generic, false), -1);
    EXPECT_EQ(noDevice.count(), 1u);
}
