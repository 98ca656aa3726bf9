/*
 * Unit tests for small helpers: SHA-1 and MD5 digests, locale text formatting and table lookup,
 * typed defaults accessors with fallbacks, and a tags container.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "OVLCommon/OVLDefaults.h"
#include "OVLCommon/OVLLocale.h"
#include "OVLCommon/OVLSecurityUtils.h"
#include "OVLCommon/OVLTagsList.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

using namespace orv;
namespace fs = std::filesystem;

TEST(OVLSecurityUtils, DigestsOfUTF8Bytes) {
    struct Case {
        const char* text;
        const char* sha1;
        const char* md5;
    };
    // Expected digests are in lowercase hex; the third text is non-ASCII, so its digest is taken
    // over its UTF-8 bytes.
    const Case kCases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
        {"é€", "f299a77642b6437431ada56c0643f7b8e99b5622", "d75285edbed0b771f00bbaefc623c709"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(OVLSecurityUtils::stringToSha1(c.text), c.sha1);
        EXPECT_EQ(OVLSecurityUtils::stringToMD5(c.text), c.md5);
    }
}

TEST(OVLLocale, ReplacesKeysAndShortensThePhraseToTheLimit) {
    const platform::ValueDictionary format{{"%NAME%", "Living Room Television"}, {"%APP%", "Orvanelle"}};
    const std::string text = "%APP%: play on %NAME% now";

    // A limit of 0 turns shortening off, so every key is replaced in full.
    EXPECT_EQ(OVLLocale::FormatText(text, format, 0, ""), "Orvanelle: play on Living Room Television now");

    // Worked cut: the full text is 45 characters and a limit of 30 allows 29, so the 22-character
    // name loses 16 and becomes "Liv..." (6).
    const std::string cut = OVLLocale::FormatText(text, format, 30, "%NAME%");
    EXPECT_EQ(cut, "Orvanelle: play on Liv... now");
    EXPECT_EQ(cut.size(), 29u);  // limit - 1

    // Short enough: left alone. Phrase missing or too short to absorb the cut: left alone.
    EXPECT_EQ(OVLLocale::FormatText(text, format, 60, "%NAME%"), "Orvanelle: play on Living Room Television now");
    EXPECT_EQ(OVLLocale::FormatText(text, format, 30, "%OTHER%"), "Orvanelle: play on Living Room Television now");
    // Fitting a limit of 5 would mean a 41-character cut, which the 9-character app name can't
    // absorb, so the text is left whole.
    EXPECT_EQ(OVLLocale::FormatText(text, format, 5, "%APP%"), "Orvanelle: play on Living Room Television now");
}

TEST(OVLLocale, LooksUpTheLanguageTable) {
    // A temporary resources folder holding an English table is made, and the resources override
    // points lookups at it.
    const fs::path resources = platform::Paths::dataDir().parent_path() / "locale-resources";
    fs::create_directories(resources / "strings");
    std::ofstream(resources / "strings" / "en.json") << R"({"hello": "Hello", "n": 3})";
    setenv(platform::Paths::kResourcesOverride, resources.c_str(), 1);
    EXPECT_EQ(OVLLocale::GetString("hello"), "Hello");
    EXPECT_EQ(OVLLocale::GetString("missing"), "");
    // A non-string value reads as empty, just like a missing key.
    EXPECT_EQ(OVLLocale::GetString("n"), "");
    EXPECT_EQ(OVLLocale::GetStringForLanguage("hello", "de"), "");
    // A language name with path parts does not reach the English table.
    EXPECT_EQ(OVLLocale::GetStringForLanguage("hello", "../strings/en"), "");
    // Cleanup still runs after a failed check, because EXPECT failures do not return.
    unsetenv(platform::Paths::kResourcesOverride);
    fs::remove_all(resources);
}

TEST(OVLDefaults, StoredValueOrTheGivenDefault) {
    platform::UserDefaults::resetForTesting();
    // A registered default beats the given fallback; unset keys return the fallback.
    platform::UserDefaults::standard().registerDefaults({{"registered", 7}});
    EXPECT_EQ(OVLDefaultsIntegerForKey("count", 4), 4);
    EXPECT_EQ(OVLDefaultsIntegerForKey("registered", 4), 7);
    EXPECT_TRUE(OVLDefaultsBoolForKey("flag", true));
    EXPECT_EQ(OVLDefaultsStringForKey("name", "none"), "none");

    EXPECT_TRUE(OVLDefaultsSetInteger("count", 9));
    EXPECT_TRUE(OVLDefaultsSetBool("flag", false));
    EXPECT_TRUE(OVLDefaultsSetValue("name", "TV"));
    // Clearing the in-memory state forces a reread, which shows the setters persisted their
    // values.
    platform::UserDefaults::resetForTesting();  // read back from the file
    EXPECT_EQ(OVLDefaultsIntegerForKey("count", 4), 9);
    EXPECT_FALSE(OVLDefaultsBoolForKey("flag", true));
    EXPECT_EQ(OVLDefaultsStringForKey("name", "none"), "TV");
}

TEST(OVLTagsList, HoldsItsTags) {
    OVLTagsList tags(platform::ValueArray{"a"});
    EXPECT_EQ(tags.getTags(), platform::Value(platform::ValueArray{"a"}));
}
