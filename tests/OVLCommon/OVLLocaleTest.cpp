/*
 * Tests OVLLocale text formatting and string-table lookup. FormatText replaces each dictionary key
 * in the text; when a limit and a phrase are given, it shortens that phrase's replacement with
 * "...". GetString reads strings/<language>.json from a resources folder chosen through an
 * environment override.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "OVLCommon/OVLLocale.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

using namespace orv;
namespace fs = std::filesystem;

TEST(OVLLocale, ReplacesKeysAndShortensThePhraseToTheLimit) {
    const platform::ValueDictionary format{{"%NAME%", "Living Room Television"}, {"%APP%", "Orvanelle"}};
    const std::string text = "%APP%: play on %NAME% now";

    EXPECT_EQ(OVLLocale::FormatText(text, format, 0, ""), "Orvanelle: play on Living Room Television now");

    const std::string cut = OVLLocale::FormatText(text, format, 30, "%NAME%");
    // The full text is 45 characters. To end at limit - 1 = 29, the 22-character name is cut to 3
    // characters plus "...", so 45 - 22 + 6 = 29.
    EXPECT_EQ(cut, "Orvanelle: play on Liv... now");
    EXPECT_EQ(cut.size(), 29u);  // limit - 1

    // Short enough: left alone. Phrase missing or too short to absorb the cut: left alone.
    EXPECT_EQ(OVLLocale::FormatText(text, format, 60, "%NAME%"),
              "Orvanelle: play on Living Room Television now");
    EXPECT_EQ(OVLLocale::FormatText(text, format, 30, "%OTHER%"),
              "Orvanelle: play on Living Room Television now");
    // Getting down to 4 characters would take more than the 9 characters of the app name, so
    // nothing is cut.
    EXPECT_EQ(OVLLocale::FormatText(text, format, 5, "%APP%"),
              "Orvanelle: play on Living Room Television now");
}

TEST(OVLLocale, LooksUpTheLanguageTable) {
    const fs::path resources = platform::Paths::dataDir().parent_path() / "locale-resources";
    fs::create_directories(resources / "strings");
    std::ofstream(resources / "strings" / "en.json") << R"({"hello": "Hello", "n": 3})";
    setenv(platform::Paths::kResourcesOverride, resources.c_str(), 1);
    EXPECT_EQ(OVLLocale::GetString("hello"), "Hello");
    EXPECT_EQ(OVLLocale::GetString("missing"), "");
    // Only string values count, so the number 3 gives an empty string, just as a missing key does.
    EXPECT_EQ(OVLLocale::GetString("n"), "");
    EXPECT_EQ(OVLLocale::GetStringForLanguage("hello", "de"), "");
    // A language name that holds a path is refused instead of being resolved to strings/en.json.
    EXPECT_EQ(OVLLocale::GetStringForLanguage("hello", "../strings/en"), "");
    unsetenv(platform::Paths::kResourcesOverride);
    fs::remove_all(resources);
}
