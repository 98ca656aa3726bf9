/*
 * Tests Value, a variant of null, bool, integer, real, string, bytes, date, array and dictionary.
 * The tests cover its lenient conversions, the insertion-ordered ValueDictionary, a JSON round
 * trip that keeps bytes and dates as their own kinds, and equality of numbers across
 * representations.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/Value.h"

using namespace orv::platform;
namespace fs = std::filesystem;

TEST(Value, LenientConversionsFollowTheNumberAndStringRules) {
    struct Case {
        Value v;
        bool b;
        int64_t i;
        std::string s;
    };
    // "YES", "1", " 42" and "true" read as true, while "no" and "0" read as false. As integers,
    // "YES" and "true" give 0, " 42" gives 42 despite the blank, 3.9 truncates to 3, and true
    // reads as "1".
    const Case cases[] = {
        {Value("YES"), true, 0, "YES"},  {Value("1"), true, 1, "1"},    {Value("no"), false, 0, "no"},
        {Value(" 42"), true, 42, " 42"}, {Value(true), true, 1, "1"},   {Value(3.9), true, 3, "3.9"},
        {Value(), false, 0, ""},         {Value("true"), true, 0, "true"}, {Value("0"), false, 0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(c.v.boolValue(), c.b);
        EXPECT_EQ(c.v.integerValue(), c.i);
        EXPECT_EQ(c.v.stringValue(), c.s);
    }
}

TEST(Value, DictionaryKeepsInsertionOrderAndReplacesInPlace) {
    ValueDictionary d{{"b", 1}, {"a", 2}};
    d.set("c", 3);
    d.set("b", "x");
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(*d["b"].string(), "x");
    EXPECT_TRUE(d["missing"].isNull());
    EXPECT_TRUE(d.remove("a"));
    EXPECT_FALSE(d.remove("a"));
    EXPECT_EQ(d.size(), 2u);
}

TEST(Value, JsonRoundTripKeepsEveryType) {
    ValueDictionary d{{"null", Value()},
                      {"bool", true},
                      {"int", int64_t(-5)},
                      {"real", 2.5},
                      {"str", "h\u00e9"},
                      {"bytes", Bytes{0, 1, 254, 255, 10}},
                      {"date", Date(std::chrono::seconds(1700000000))},
                      {"arr", ValueArray{1, "two", ValueArray{}}},
                      {"dict", ValueDictionary{{"k", "v"}}}};
    Value original(d);
    // The dump and parse force the check through JSON text, so bytes and dates must come back with
    // their kinds, not as strings or numbers.
    Value back = Value::fromJson(nlohmann::json::parse(original.toJson().dump()));
    EXPECT_EQ(back, original);
    EXPECT_TRUE(back["bytes"].isBytes());
    EXPECT_TRUE(back["date"].isDate());
}

TEST(Value, NumbersCompareAcrossRepresentations) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1));
    // Bools and numbers compare by value, but a string never equals a number.
    EXPECT_NE(Value("1"), Value(1));
}
