/*
 * Tests how PropertyList writes Value trees as binary and XML property lists and how it reads them
 * back, including the limits the reader enforces on damaged input. Helpers build one value of
 * every kind, hand-made binary lists nested to any depth or holding a single dictionary entry, and
 * XML lists nested to any depth. Round trips must compare equal and keep key order. Nulls,
 * over-deep nesting and keys holding a NUL are refused with a non-empty error rather than a crash.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/PropertyList.h"

using namespace orv::platform;

namespace {

// Returns one Value of each storable kind. The first key is not in alphabetical order, so
// comparing keys() shows whether dictionary order survives. INT64_MIN and the largest int64_t
// cover both ends of the integer range.
Value everyKind() {
    return Value(ValueDictionary{
        {"zebra", "first key stays first"},
        {"bool", true},
        {"negative", int64_t(-5)},
        {"large", int64_t(0x7fffffffffffffffLL)},
        {"smallest", int64_t(INT64_MIN)},
        {"real", 2.5},
        {"text", "h\u00e9llo & <tags>"},
        {"empty", ""},
        {"bytes", Bytes{0, 1, 254, 255, 10}},
        {"date", Date(std::chrono::seconds(1700000000))},
        {"beforeReference", Date(std::chrono::seconds(946684800))},
        {"array", ValueArray{1, "two", ValueArray{}, ValueDictionary{}}},
        {"dict", ValueDictionary{{"k", "v"}}},
    });
}

}  // namespace

TEST(PropertyList, EveryKindSurvivesBothForms) {
    for (auto format : {PropertyList::Format::Binary, PropertyList::Format::Xml}) {
        SCOPED_TRACE(format == PropertyList::Format::Binary ? "binary" : "xml");
        std::string error;
        auto data = PropertyList::dataWithPropertyList(everyKind(), format, &error);
        ASSERT_TRUE(data) << error;
        auto back = PropertyList::propertyListWithData(*data, &error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(*back, everyKind());
        // The key sequence is compared as well as the values, so a reordering fails here.
        EXPECT_EQ(back->dictionary()->keys(), everyKind().dictionary()->keys());
        // Bytes and dates must come back as their own kinds.
        EXPECT_TRUE((*back)["bytes"].isBytes());
        EXPECT_TRUE((*back)["date"].isDate());
    }
}

TEST(PropertyList, BinaryDatesKeepMicrosecondsXmlDatesWholeSeconds) {
    // A date 123456 microseconds past a whole second: binary keeps the fraction, while XML reads
    // back truncated to 1700000000 seconds.
    const Date date(std::chrono::microseconds(1700000000123456LL));
    auto binary = PropertyList::dataWithPropertyList(Value(date), PropertyList::Format::Binary);
    auto xml = PropertyList::dataWithPropertyList(Value(date), PropertyList::Format::Xml);
    ASSERT_TRUE(binary && xml);
    EXPECT_EQ(PropertyList::propertyListWithData(*binary)->date(), date);
    EXPECT_EQ(PropertyList::propertyListWithData(*xml)->date(), Date(std::chrono::seconds(1700000000)));
}

TEST(PropertyList, XmlFormIsAPlistDocument) {
    auto data =
        PropertyList::dataWithPropertyList(Value(ValueDictionary{{"a", 1}}), PropertyList::Format::Xml);
    ASSERT_TRUE(data);
    std::string text(data->begin(), data->end());
    EXPECT_NE(text.find("<plist version=\"1.0\">"), std::string::npos);
    EXPECT_NE(text.find("<key>a</key>"), std::string::npos);
}

TEST(PropertyList, NullCannotBeStoredAndTheKeyIsNamed) {
    std::string error;
    // The error text must name the key whose value is null.
    auto data = PropertyList::dataWithPropertyList(Value(ValueDictionary{{"ok", 1}, {"hole", Value()}}),
                                                   PropertyList::Format::Binary, &error);
    EXPECT_FALSE(data);
    EXPECT_NE(error.find("hole"), std::string::npos) << error;
}

TEST(PropertyList, DamagedOrForeignDataGivesAnErrorNotACrash) {
    auto data = PropertyList::dataWithPropertyList(everyKind(), PropertyList::Format::Binary);
    ASSERT_TRUE(data);
    // Reads every prefix of a valid binary list, from empty to one byte short; a prefix may still
    // parse, but any failure must come with an error.
    for (size_t length = 0; length < data->size(); ++length) {
        Bytes cut(data->begin(), data->begin() + int64_t(length));
        std::string error;
        auto value = PropertyList::propertyListWithData(cut, &error);
        if (!value) {
            EXPECT_FALSE(error.empty()) << "length " << length;
        }
    }
    // Inverts each byte after the 8-byte header, one at a time; the result is discarded because
    // only a crash would fail here.
    for (size_t i = 8; i < data->size(); ++i) {
        Bytes flipped = *data;
        flipped[i] ^= 0xFF;
        (void)PropertyList::propertyListWithData(flipped);
    }
    // Plain text, an unfinished XML list, a bare binary header and JSON must each fail with an
    // error.
    const char* foreign[] = {"garbage", "<plist><dict><key>a</key>", "bplist00", "{\"json\": true}"};
    for (const char* text : foreign) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(PropertyList::propertyListWithData(std::string_view(text), &error));
        EXPECT_FALSE(error.empty());
    }
}

namespace {

// A binary list of `levels` arrays, one inside the other, written by hand: the writer refuses
// to nest that deep.
Bytes binaryNested(uint32_t levels) {
    // Object i holds a 4-byte reference to object i + 1, and the last object is empty, so `levels`
    // objects nest `levels` deep.
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    auto putBE = [&out](uint64_t value, int size) {
        for (int i = size - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
    };
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < levels; ++i) {
        // Records where each object starts; these offsets become the offset table.
        offsets.push_back(uint32_t(out.size()));
        if (i + 1 == levels) {
            out.push_back(0xA0);  // the innermost, empty
        } else {
            out.push_back(0xA1);
            putBE(i + 1, 4);
        }
    }
    // table is where the offset table starts; it is written as the trailer's last field.
    const uint64_t table = out.size();
    for (uint32_t offset : offsets) putBE(offset, 4);
    // The trailer: six zero bytes, the two sizes, then the object count, the top object's index
    // and the offset table's position, each of the last three as 8 big-endian bytes.
    out.insert(out.end(), 6, 0);
    out.push_back(4);  // offset size
    out.push_back(4);  // reference size
    putBE(levels, 8);
    putBE(0, 8);  // the top object
    putBE(table, 8);
    return out;
}

std::string xmlNested(int levels) {
    // Opens and then closes `levels` arrays inside a plist element, with nothing between them.
    std::string out = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < levels; ++i) out += "<array>";
    for (int i = 0; i < levels; ++i) out += "</array>";
    return out + "</plist>";
}

}  // namespace

// Lists nested deeper than the limit are malformed and refused before libplist (which recurses
// too) or our conversion walks them.
TEST(PropertyList, NestingBeyondTheLimitIsMalformed) {
    // Depth 64 is accepted and 65 refused in XML and binary alike; the very deep cases check that
    // huge depths fail with an error.
    const struct Case {
        const char* what;
        std::string data;
        bool readable;
    } cases[] = {
        {"XML nested 1,000,000 deep", xmlNested(1000000), false},
        {"binary nested 200,000 deep",
         [] {
             auto b = binaryNested(200000);
             return std::string(b.begin(), b.end());
         }(),
         false},
        {"XML nested 64 deep", xmlNested(64), true},
        {"XML nested 65 deep", xmlNested(65), false},
        {"binary nested 64 deep",
         [] {
             auto b = binaryNested(64);
             return std::string(b.begin(), b.end());
         }(),
         true},
        {"binary nested 65 deep",
         [] {
             auto b = binaryNested(65);
             return std::string(b.begin(), b.end());
         }(),
         false},
        {"self-closing and commented tags do not count",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><!-- <array><array> --><array/><string>a&lt;b"
         "</string></array></plist>",
         true},
    };
    // In the last case only one real array level is open: the commented tags, the self-closing
    // array and the escaped &lt; inside the string add none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const auto value = PropertyList::propertyListWithData(std::string_view(c.data), &error);
        EXPECT_EQ(value.has_value(), c.readable) << error;
        if (!c.readable) {
            EXPECT_FALSE(error.empty());
        }
    }
    // What is written can be read back: the writer refuses what the reader would.
    Value deep = ValueArray{};
    // Builds 64 levels, the deepest allowed; one more wrapper must make the writer refuse in
    // either format.
    for (int i = 1; i < 64; ++i) deep = Value(ValueArray{deep});
    for (auto format : {PropertyList::Format::Xml, PropertyList::Format::Binary}) {
        auto data = PropertyList::dataWithPropertyList(deep, format);
        ASSERT_TRUE(data);
        EXPECT_TRUE(PropertyList::propertyListWithData(*data));
        EXPECT_FALSE(PropertyList::dataWithPropertyList(Value(ValueArray{deep}), format));
    }
}

namespace {

// A binary list of one dictionary with one entry, its key and value objects given as bytes.
std::string binaryEntry(const Bytes& key, const Bytes& value) {
    // Writes the header and a one-entry dictionary referring to objects 1 and 2, then the given
    // key and value bytes. An offset table of 1-byte offsets follows, then a trailer for three
    // objects with the dictionary as the top object.
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xD1, 1, 2};
    const uint8_t keyAt = uint8_t(out.size());
    out.insert(out.end(), key.begin(), key.end());
    const uint8_t valueAt = uint8_t(out.size());
    out.insert(out.end(), value.begin(), value.end());
    // Offsets are stored in a single byte, so everything before the offset table must fit within
    // 255 bytes.
    const uint8_t table = uint8_t(out.size());
    out.insert(out.end(), {8, keyAt, valueAt});
    out.insert(out.end(), 6, 0);
    out.insert(out.end(), {1, 1});  // offset and reference sizes
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 3});
    out.insert(out.end(), 8, 0);  // the top object
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, table});
    return std::string(out.begin(), out.end());
}

}  // namespace

// A key libplist would hand out with a NUL inside makes it abort the process: such a list is
// refused as damaged. A NUL inside a string value is kept.
TEST(PropertyList, BinaryKeysHoldingANulAreRefused) {
    // Every case uses this one-character value unless it gives its own.
    const Bytes text = {0x51, 'v'};
    const struct Case {
        const char* what;
        std::string data;
        std::optional<std::string> key;  // none: refused
        std::string value = "v";
    } cases[] = {
        {"ASCII key", binaryEntry({0x52, 'o', 'k'}, text), "ok"},
        {"UTF-16 key", binaryEntry({0x62, 0x00, 0xE9, 0x00, 'x'}, text), "\u00e9x"},
        {"UTF-16 key holding U+0000", binaryEntry({0x62, 0x00, 'a', 0x00, 0x00}, text), std::nullopt},
        {"UTF-16 key of U+0000 alone", binaryEntry({0x61, 0x00, 0x00}, text), std::nullopt},
        {"ASCII key holding NUL", binaryEntry({0x52, 'a', 0x00}, text), std::nullopt},
        {"key that is a number", binaryEntry({0x10, 0x05}, text), std::nullopt},
        {"UTF-16 value holding U+0000", binaryEntry({0x51, 'k'}, {0x62, 0x00, 'a', 0x00, 0x00}), "k",
         std::string("a\0", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const auto value = PropertyList::propertyListWithData(std::string_view(c.data), &error);
        // A key in the case means the list must be read; nullopt means it must be refused.
        ASSERT_EQ(value.has_value(), c.key.has_value()) << error;
        if (!value) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_TRUE(value->dictionary());
        ASSERT_EQ(value->dictionary()->size(), 1u);
        const Value* entry = value->dictionary()->find(*c.key);
        ASSERT_TRUE(entry);
        // In the last case the NUL survives: stringValue is compared with a two-byte string.
        EXPECT_EQ(entry->stringValue(), c.value);
    }
}
