/*
 * Tests FamilyDeviceList's conditional insert and its conditional take, using small Listed
 * records. fill adds records in order through addOrReplace. hostsOf renders the snapshot as
 * comma-joined hosts, with a star for relay records, so each case gives the list after the call as
 * a plain string.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OVLDLNA/Families/FamilyDeviceList.h"

namespace orv {
namespace {

// A minimal element: host identifies it and relay marks a twin reached through a relay.
struct Listed {
    std::string host;
    bool relay = false;
};

void fill(FamilyDeviceList<Listed>& list, const std::vector<Listed>& devices) {
    for (const auto& d : devices) list.addOrReplace(std::make_shared<Listed>(d));
}

std::string hostsOf(const FamilyDeviceList<Listed>& list) {
    std::string out;
    // For example, records a, relay b and b render as "a,b*,b".
    for (const auto& d : list.snapshot()) out += (out.empty() ? "" : ",") + d->host + (d->relay ? "*" : "");
    return out;
}

// A family's cap holds however a device arrives, and a device of a host already listed is
// never added twice.
TEST(FamilyDeviceList, AddsUnlessTheHostIsListedOrTheListIsFull) {
    struct Case {
        const char* name;
        std::vector<Listed> listed;
        size_t cap;
        const char* host;
        bool added;
        const char* after;
    };
    // SIZE_MAX stands for no limit. A cap of 0 refuses even an empty list.
    const Case kCases[] = {
        {"room", {{"a"}}, 2, "b", true, "a,b"},
        {"full", {{"a"}, {"b"}}, 2, "c", false, "a,b"},
        {"same host", {{"a"}}, 2, "a", false, "a"},
        {"no cap", {{"a"}, {"b"}}, SIZE_MAX, "c", true, "a,b,c"},
        {"cap of none", {}, 0, "a", false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        FamilyDeviceList<Listed> list;
        fill(list, c.listed);
        const std::string host = c.host;
        // addUnless returns whether it added. It adds only when no listed element matches the
        // predicate and the list is below the cap.
        EXPECT_EQ(list.addUnless(std::make_shared<Listed>(Listed{host}),
                                 [&](const Listed& d) { return d.host == host; }, c.cap),
                  c.added);
        EXPECT_EQ(hostsOf(list), c.after);
    }
}

// A relay twin gives way to the TV found on the LAN; a TV found there stays listed.
TEST(FamilyDeviceList, TakesTheFirstMatchOnlyWhenAskedTo) {
    struct Case {
        const char* name;
        std::vector<Listed> listed;
        const char* host;
        const char* found;  // host of what came back, "" for nothing
        const char* after;
    };
    // In the first case the list is a, b*, b; the first host match is b*, a relay, so it is
    // returned and removed, leaving "a,b". In the second the first match is the local b, so it is
    // returned but kept.
    const Case kCases[] = {
        {"relay twin taken", {{"a"}, {"b", true}, {"b"}}, "b", "b*", "a,b"},
        {"local TV stays", {{"b"}, {"b", true}}, "b", "b", "b,b*"},
        {"none", {{"a"}}, "b", "", "a"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        FamilyDeviceList<Listed> list;
        fill(list, c.listed);
        const std::string host = c.host;
        // Returns the first element matching the first predicate, and removes it only if the
        // second predicate also holds. With no match it returns null and leaves the list as it
        // was.
        auto found = list.firstTakenIf([&](const Listed& d) { return d.host == host; },
                                       [](const Listed& d) { return d.relay; });
        EXPECT_EQ(found ? found->host + (found->relay ? "*" : "") : std::string(), c.found);
        EXPECT_EQ(hostsOf(list), c.after);
    }
}

}  // namespace
}  // namespace orv
