/*
 * Tests keyed archiving of a small class through a coder: Sample writes its three fields under
 * keys and rebuilds itself from them, and archiveOf builds raw archives from a dictionary so that
 * tests can hand-craft sparse, foreign or mistyped input. One test checks a round trip and that
 * absent keys decode as empty or zero; the other checks that each malformed archive is refused
 * with an error text naming the cause.
 */
#include "platform/KeyedArchiver.h"

#include <gtest/gtest.h>

#include "platform/KeyedUnarchiver.h"
#include "platform/PropertyList.h"
#include "platform/Value.h"

using namespace orv::platform;

namespace {

struct Sample {
    // The unarchiver matches this name against the archive's "$class" entry; an archive naming
    // "Other" is refused with "expected an archived Sample".
    static constexpr const char* kArchiveClassName = "Sample";
    std::optional<std::string> name;
    int64_t count = 0;
    bool flag = false;

    void encodeWithCoder(KeyedArchiver& coder) const {
        coder.encodeString(name, "nameKey");
        coder.encodeInt64(count, "countKey");
        coder.encodeBool(flag, "flagKey");
    }
    static std::shared_ptr<Sample> initWithCoder(KeyedUnarchiver& coder) {
        auto s = std::make_shared<Sample>();
        s->name = coder.decodeString("nameKey");
        s->count = coder.decodeInt64("countKey");
        s->flag = coder.decodeBool("flagKey");
        // All three decodes run before failed() is checked once, so a mistyped value under any key
        // yields nullptr, and the error text names that key.
        return coder.failed() ? nullptr : s;
    }
};

Bytes archiveOf(ValueDictionary object) {
    auto data = KeyedArchiver::archivedDataWithEncodedObject(Value(std::move(object)));
    // An encoding failure yields empty Bytes instead of dereferencing an empty optional.
    return data ? *data : Bytes{};
}

}  // namespace

TEST(KeyedArchive, RoundTripAndMissingKeysReadAsZero) {
    Sample s{"n", -3, true};
    auto data = KeyedArchiver::archivedDataWithRootObject(s);
    ASSERT_TRUE(data);
    std::string error;
    auto back = KeyedUnarchiver::unarchiveObjectWithData<Sample>(*data, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->name, "n");
    EXPECT_EQ(back->count, -3);
    EXPECT_TRUE(back->flag);

    // Only "$class" is present: name decodes as nullopt and count as 0 rather than the read
    // failing.
    auto sparse = KeyedUnarchiver::unarchiveObjectWithData<Sample>(archiveOf({{"$class", "Sample"}}), &error);
    ASSERT_TRUE(sparse) << error;
    EXPECT_FALSE(sparse->name);
    EXPECT_EQ(sparse->count, 0);
}

TEST(KeyedArchive, ForeignOrMistypedArchivesAreRefusedWithAReason) {
    struct Case {
        const char* what;
        Bytes data;
        const char* reasonPart;
    };
    auto otherPlist =
        PropertyList::dataWithPropertyList(Value(ValueDictionary{{"a", 1}}), PropertyList::Format::Binary);
    // Each case gives a substring that must appear in the error text, from a damaged plist up to a
    // value of the wrong type under one key.
    const Case cases[] = {
        {"not a plist", Bytes{'x', 'y'}, "damaged"},
        {"plist of another program", *otherPlist, "not an archive"},
        {"another class", archiveOf({{"$class", "Other"}}), "expected an archived Sample"},
        {"string where a number belongs", archiveOf({{"$class", "Sample"}, {"countKey", "3"}}), "countKey"},
        {"number where a string belongs", archiveOf({{"$class", "Sample"}, {"nameKey", 3}}), "nameKey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithData<Sample>(c.data, &error));
        EXPECT_NE(error.find(c.reasonPart), std::string::npos) << error;
    }
}
