#include "platform/PropertyList.h"

#include <gtest/gtest.h>

using namespace orv::platform;

namespace {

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
        EXPECT_EQ(back->dictionary()->keys(), everyKind().dictionary()->keys());
        EXPECT_TRUE((*back)["bytes"].isBytes());
        EXPECT_TRUE((*back)["date"].isDate());
    }
}

TEST(PropertyList, BinaryDatesKeepMicrosecondsXmlDatesWholeSeconds) {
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
    auto data = PropertyList::dataWithPropertyList(Value(ValueDictionary{{"ok", 1}, {"hole", Value()}}),
                                                   PropertyList::Format::Binary, &error);
    EXPECT_FALSE(data);
    EXPECT_NE(error.find("hole"), std::string::npos) << error;
}

TEST(PropertyList, DamagedOrForeignDataGivesAnErrorNotACrash) {
    auto data = PropertyList::dataWithPropertyList(everyKind(), PropertyList::Format::Binary);
    ASSERT_TRUE(data);
    for (size_t length = 0; length < data->size(); ++length) {
        Bytes cut(data->begin(), data->begin() + int64_t(length));
        std::string error;
        auto value = PropertyList::propertyListWithData(cut, &error);
        if (!value) {
            EXPECT_FALSE(error.empty()) << "length " << length;
        }
    }
    for (size_t i = 8; i < data->size(); ++i) {
        Bytes flipped = *data;
        flipped[i] ^= 0xFF;
        (void)PropertyList::propertyListWithData(flipped);
    }
    const char* foreign[] = {"garbage", "<plist><dict><key>a</key>", "bplist00", "{\"json\": true}"};
    for (const char* text : foreign) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(PropertyList::propertyListWithData(std::string_view(text), &error));
        EXPECT_FALSE(error.empty());
    }
}
