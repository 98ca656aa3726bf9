/*
 * Tests the helpers that make data from a peer usable. validUTF8 keeps valid UTF-8 and otherwise
 * reads every byte as Latin-1. jsonNestingWithin counts bracket depth outside string literals.
 * dateFromSeconds refuses times a Date cannot hold. Value's JSON conversion stops at
 * kMaxNestingDepth. Each table-driven test wraps its case in SCOPED_TRACE, so a failure names the
 * case.
 */
#include "platform/PeerInput.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

using namespace orv::platform;

TEST(PeerInput, TextIsKeptWhenUTF8AndReadAsLatin1Otherwise) {
    const struct Case {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"ASCII", "Living Room", "Living Room"},
        {"UTF-8 in all lengths", "K\u00fcche \u2603 \U0001F4FA", "K\u00fcche \u2603 \U0001F4FA"},
        {"a Latin-1 \u00fc",
         "K\xfc"
         "che",
         "K\u00fcche"},
        {"0xFF", "ab\xff", "ab\u00ff"},
        {"a lone continuation byte", "a\x80", "a\u0080"},
        {"a cut sequence at the end", "a\xe2\x98", "a\u00e2\u0098"},
        {"an overlong slash", "\xc0\xaf", "\u00c0\u00af"},
        {"a surrogate", "\xed\xa0\x80", "\u00ed\u00a0\u0080"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\u00f4\u0090\u0080\u0080"},
        {"NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(validUTF8(c.text), c.expected);
        EXPECT_TRUE(isValidUTF8(validUTF8(c.text)));
        EXPECT_EQ(isValidUTF8(c.text), c.text == c.expected);
        // What JSON, logs and settings need: the text can be dumped.
        EXPECT_NO_THROW((void)nlohmann::json(validUTF8(c.text)).dump());
    }
}

TEST(PeerInput, JsonNestingIsCountedOutsideStrings) {
    const struct Case {
        const char* what;
        std::string text;
        bool within;
    } cases[] = {
        {"flat", R"({"a": [1, 2], "b": {}})", true},
        {"64 levels", std::string(64, '[') + std::string(64, ']'), true},
        {"65 levels", std::string(65, '[') + std::string(65, ']'), false},
        {"10,000 levels", std::string(10000, '{') + std::string(10000, '}'), false},
        {"brackets in strings", "[\"" + std::string(100, '[') + "\"]", true},
        {"an escaped quote does not end the string", "[\"\\\"" + std::string(100, '[') + "\"]", true},
        {"levels that close count once", std::string(200, ' ') + "[[]][[]][[]]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 64 levels pass and 65 fail, so the limit is 64; consecutive [[]] groups only ever reach
        // depth 2, however many there are.
        EXPECT_EQ(jsonNestingWithin(c.text), c.within);
    }
}

TEST(PeerInput, DatesOutsideWhatADateHoldsAreNone) {
    // Zero seconds gives a default Date, so the epoch and Date() compare equal.
    EXPECT_EQ(dateFromSeconds(0), Date());
    EXPECT_EQ(dateFromSeconds(1700000000), Date(std::chrono::seconds(1700000000)));
    EXPECT_TRUE(dateFromSeconds(-9000000000));    // 1684
    EXPECT_FALSE(dateFromSeconds(-62135596800));  // 0001-01-01
    EXPECT_FALSE(dateFromSeconds(253402214400));  // 9999-12-31
    EXPECT_FALSE(dateFromSeconds(INT64_MAX));
    EXPECT_FALSE(dateFromSeconds(INT64_MIN));
}

// A settings value or a list from a peer written as JSON must read back the same way.
TEST(PeerInput, ValuesNestedBeyondTheLimitAreMalformed) {
    Value deep = ValueArray{};
    // The loop adds kMaxNestingDepth - 1 wrappers around the empty array, so deep nests exactly
    // kMaxNestingDepth levels, the most allowed.
    for (int i = 1; i < kMaxNestingDepth; ++i) deep = Value(ValueArray{deep});
    EXPECT_FALSE(nestsDeeperThan(deep, kMaxNestingDepth));
    EXPECT_TRUE(nestsDeeperThan(deep, kMaxNestingDepth - 1));
    EXPECT_EQ(Value::fromJson(deep.toJson()), deep);
    const Value deeper = ValueArray{deep};
    // JSON parsed 65 levels deep becomes a null Value as a whole, not a partial tree.
    EXPECT_TRUE(Value::fromJson(nlohmann::json::parse(std::string(65, '[') + std::string(65, ']'))).isNull());
    // deeper is one level past the limit, yet its outer arrays are still written as arrays.
    EXPECT_TRUE(deeper.toJson()[0][0].is_array());
    std::string dumped = deeper.toJson().dump();
    EXPECT_TRUE(jsonNestingWithin(dumped)) << "the part beyond the limit is written as null";
    // Invalid UTF-8 in keys and values is read as Latin-1 on the way to JSON, the same rule
    // validUTF8 applies.
    EXPECT_EQ(Value(ValueDictionary{{"K\xfc", "ab\xff"}}).toJson().dump(), "{\"K\u00fc\":\"ab\u00ff\"}");
}
