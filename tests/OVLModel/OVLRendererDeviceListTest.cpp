/*
 * Tests for OVLRendererDeviceList covering the insertion index returned by addDevice, lookup and
 * removal by UUID and index, the current-device index, and enumeration with early stop. The
 * `device` helper builds a record from a name, a UUID and a priority, and `uuids` flattens the
 * list's order into UUID strings so a whole ordering can be compared at once.
 */
#include <gtest/gtest.h>

#include "OVLModel/OVLRendererDevice.h"
#include "OVLModel/OVLRendererDeviceList.h"

using namespace orv;

namespace {

// Priority defaults to 0, so records built without it tie on priority and are placed by name
// alone.
std::shared_ptr<OVLRendererDevice> device(std::optional<std::string> name, std::optional<std::string> uuid,
                                          uint64_t priority = 0) {
    auto d = std::make_shared<OVLRendererDevice>();
    d->setFriendlyName(std::move(name));
    d->setUuid(std::move(uuid));
    d->setPriority(priority);
    return d;
}

// Walks signed indices because deviceAtIndex takes an int64_t; a record without a UUID shows as
// "-".
std::vector<std::string> uuids(const OVLRendererDeviceList& list) {
    std::vector<std::string> out;
    for (int64_t i = 0; i < int64_t(list.count()); ++i)
        out.push_back(list.deviceAtIndex(i)->uuid().value_or("-"));
    return out;
}

}  // namespace

// Trace: A goes to 0, B sorts before A so it also goes to 0, a second "B" lands after the existing
// B at 1, and C goes to 0, giving c, b, b2, a. At equal priority, names run in descending order
// and equal names keep their insertion order.
TEST(OVLRendererDeviceList, OrdersByPriorityThenAfterSameNamedEntries) {
    OVLRendererDeviceList list;
    EXPECT_EQ(list.addDevice(device("A", "a")), 0);
    EXPECT_EQ(list.addDevice(device("B", "b")), 0);   // B, A
    EXPECT_EQ(list.addDevice(device("B", "b2")), 1);  // B, B2, A
    EXPECT_EQ(list.addDevice(device("C", "c")), 0);   // C, B, B2, A
    EXPECT_EQ(uuids(list), (std::vector<std::string>{"c", "b", "b2", "a"}));

    EXPECT_EQ(list.addDevice(device(std::nullopt, "nameless")), 4);  // compares equal to all: appended
    EXPECT_EQ(list.addDevice(device("Z", "low")), 0);
    // Priority 5 outranks every priority-0 record whatever its name, and priority 3 falls between
    // 5 and 0, at index 1.
    EXPECT_EQ(list.addDevice(device("Low", "high", 5)), 0);  // higher priority first
    EXPECT_EQ(list.addDevice(device("Low", "mid", 3)), 1);
    EXPECT_EQ(uuids(list), (std::vector<std::string>{"high", "mid", "low", "c", "b", "b2", "a", "nameless"}));
    // A null record is rejected with -1.
    EXPECT_EQ(list.addDevice(nullptr), -1);
}

// With D added without a UUID, the list is D, C, B, A, so the first "dup" is C at 1. Removing it
// leaves D, B, A, and the next "dup" is A at 2.
TEST(OVLRendererDeviceList, LookupsAndRemovals) {
    OVLRendererDeviceList list;
    list.addDevice(device("A", "dup"));
    list.addDevice(device("B", "x"));
    list.addDevice(device("C", "dup"));  // C, B, A
    list.addDevice(device("D", std::nullopt));

    EXPECT_EQ(list.indexOfDeviceWithUUID("dup"), 1);
    EXPECT_EQ(list.indexOfDeviceWithUUID(std::nullopt), -1);  // a record without uuid is not found by null
    EXPECT_EQ(list.removeDeviceWithUUID("none"), -1);
    EXPECT_EQ(list.count(), 4u);
    EXPECT_EQ(list.removeDeviceWithUUID("dup"), 1);  // only the first match
    EXPECT_EQ(list.indexOfDeviceWithUUID("dup"), 2);
    // Both -1 and count() are out of range and give null rather than failing.
    EXPECT_EQ(list.deviceAtIndex(-1), nullptr);
    EXPECT_EQ(list.deviceAtIndex(int64_t(list.count())), nullptr);
    // Out-of-range removals are ignored; the count stays 3.
    list.removeDeviceAtIndex(99);
    list.removeDeviceAtIndex(-1);
    EXPECT_EQ(list.count(), 3u);
    list.removeDeviceAtIndex(0);
    EXPECT_EQ(list.count(), 2u);
}

// The list is B, A, so UUID "a" selects index 1. Setting an out-of-range index fails, and so does
// setting the index that is already current.
TEST(OVLRendererDeviceList, CurrentIndex) {
    OVLRendererDeviceList list;
    EXPECT_EQ(list.getCurrentDeviceIndex(), -1);
    EXPECT_FALSE(list.setCurrentDeviceIndex(0));
    list.addDevice(device("A", "a"));
    list.addDevice(device("B", "b"));  // B, A
    EXPECT_FALSE(list.setCurrentDeviceIndex(-1));
    EXPECT_FALSE(list.setCurrentDeviceIndex(2));
    EXPECT_TRUE(list.setCurrentDeviceWithUUID("a"));
    EXPECT_EQ(list.getCurrentDeviceIndex(), 1);
    EXPECT_FALSE(list.setCurrentDeviceIndex(1));
    EXPECT_FALSE(list.setCurrentDeviceWithUUID("missing"));
    EXPECT_TRUE(list.setCurrentDevice(list.deviceAtIndex(0)));
    EXPECT_EQ(list.getCurrentDeviceIndex(), 0);
    // The current index is kept as a number: removing B at 0 leaves it at 0, which now points at
    // A.
    list.removeDeviceWithUUID("b");
    EXPECT_EQ(list.getCurrentDeviceIndex(), 0);  // removals leave it
    // clear() resets the current index to -1 as well as emptying the list.
    list.clear();
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.getCurrentDeviceIndex(), -1);
}

// Each visit removes the visited record, and setting stop at index 1 ends the walk after two
// visits, so one of the three records remains. The block may change the list while it is being
// walked.
TEST(OVLRendererDeviceList, EnumerationStopsAndMayChangeTheList) {
    OVLRendererDeviceList list;
    for (const char* n : {"A", "B", "C"}) list.addDevice(device(n, n));
    std::vector<uint64_t> visited;
    list.enumerateUsingBlock([&](const auto& d, uint64_t index, bool& stop) {
        visited.push_back(index);
        list.removeDeviceWithUUID(d->uuid());
        stop = index == 1;
    });
    EXPECT_EQ(visited, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(list.count(), 1u);
}
