/*
 * Pins the behaviour of the array helpers. Filtering or mapping an empty receiver answers no list
 * at all, while a non-empty receiver with no matches answers an empty one. String membership
 * compares whole strings, with case sensitivity chosen by a flag. Regex lookup returns the first
 * pattern in list order that finds a match, skipping patterns that do not compile.
 */
#include "OVLCommon/OVLArrayAdditions.h"

#include <gtest/gtest.h>

using namespace orv;
using A = OVLArrayAdditions;

TEST(OVLArrayAdditions, EmptyReceiverGivesNoListNotAnEmptyOne) {
    const std::vector<int> empty;
    const std::vector<int> numbers = {1, 2, 3, 4};
    auto even = [](int v) { return v % 2 == 0; };

    EXPECT_EQ(A::where(empty, even), std::nullopt);
    EXPECT_EQ(A::select(empty, [](int v) { return v * 2; }), std::nullopt);
    EXPECT_EQ(A::where(numbers, even), (std::vector<int>{2, 4}));
    EXPECT_EQ(A::where(numbers, [](int) { return false; }), std::vector<int>{});
    EXPECT_EQ(A::select(numbers, [](int v) { return std::to_string(v); }),
              (std::vector<std::string>{"1", "2", "3", "4"}));
    // Among 1..4, two values are even, yet 2 comes back: the first match is answered rather than
    // nothing for more than one.
    EXPECT_EQ(A::singleOrDefault(numbers, even), 2);
    EXPECT_EQ(A::singleOrDefault(numbers, [](int v) { return v > 9; }), std::nullopt);
    EXPECT_EQ(A::singleOrDefault(empty, even), std::nullopt);
    int sum = 0;
    A::forEach(numbers, [&](int v) { sum += v; });
    EXPECT_EQ(sum, 10);
}

TEST(OVLArrayAdditions, MembershipAndDescription) {
    const std::vector<std::string> aliases = {"CAST", "SamsungTV", "LGDLNATV"};
    // The third argument turns case sensitivity on: "samsungtv" matches "SamsungTV" only when it
    // is false.
    EXPECT_TRUE(A::containsNSString(aliases, "samsungtv", false));
    EXPECT_FALSE(A::containsNSString(aliases, "samsungtv", true));
    EXPECT_TRUE(A::containsNSString(aliases, "CAST", true));
    // Membership compares whole strings, so a prefix such as "Samsung" is not found.
    EXPECT_FALSE(A::containsNSString(aliases, "Samsung", false));
    EXPECT_TRUE(A::containsStringFromArray(aliases, {"Roku", "LGDLNATV"}));
    // containsStringFromArray compares case-sensitively, so "cast" misses "CAST".
    EXPECT_FALSE(A::containsStringFromArray(aliases, {"cast"}));
    EXPECT_EQ(A::descriptionsOfItemsInOneLine({"a", "b"}), "(\"a\", \"b\")");
    EXPECT_EQ(A::descriptionsOfItemsInOneLine({}), "()");
}

TEST(OVLArrayAdditions, FirstMatchingPatternInListOrder) {
    const std::string model = "Samsung Smart TV 2019";
    // Both patterns match, and the earlier one in the list wins even though the later one is more
    // specific.
    EXPECT_EQ(A::firstRegexMatchingString({"TV", "Samsung.*TV"}, model), "TV");
    EXPECT_EQ(A::firstRegexMatchingString({"Samsung.*TV", "TV"}, model), "Samsung.*TV");
    EXPECT_EQ(A::firstRegexMatchingString({"[unclosed", "20\\d\\d"}, model), "20\\d\\d");
    // "TV" matched a substring above, but "^Smart" is anchored and the model starts with
    // "Samsung", so nothing matches.
    EXPECT_EQ(A::firstRegexMatchingString({"^Smart", "LG"}, model), std::nullopt);
    EXPECT_EQ(A::firstRegexMatchingString({}, model), std::nullopt);
}
