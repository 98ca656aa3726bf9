/*
 * Tests the OVLDefaults helpers over a platform::UserDefaults stored as a JSON file under the test
 * home folder. A key with no stored value yields its registered default first and otherwise the
 * default passed in. Values set through OVLDefaultsSetValue must survive a fresh read of the same
 * file.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "OVLCommon/OVLDefaults.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

using namespace orv;
namespace fs = std::filesystem;

TEST(OVLDefaults, StoredValueOrTheGivenDefault) {
    const fs::path file = fs::path(getenv(platform::Paths::kHomeOverride)) / "ovl-defaults.json";
    // Removing the file first stops values left by earlier runs from hiding the defaults.
    fs::remove(file);
    platform::UserDefaults defaults(file);
    defaults.registerDefaults({{"registered", 7}});
    EXPECT_EQ(OVLDefaultsIntegerForKey(defaults, "count", 4), 4);
    EXPECT_EQ(OVLDefaultsIntegerForKey(defaults, "registered", 4), 7);
    EXPECT_TRUE(OVLDefaultsBoolForKey(defaults, "flag", true));
    EXPECT_EQ(OVLDefaultsStringForKey(defaults, "name", "none"), "none");

    EXPECT_TRUE(OVLDefaultsSetValue(defaults, "count", int64_t{9}));
    EXPECT_TRUE(OVLDefaultsSetValue(defaults, "flag", false));
    EXPECT_TRUE(OVLDefaultsSetValue(defaults, "name", "TV"));
    platform::UserDefaults reread(file);
    EXPECT_EQ(OVLDefaultsIntegerForKey(reread, "count", 4), 9);
    EXPECT_FALSE(OVLDefaultsBoolForKey(reread, "flag", true));
    EXPECT_EQ(OVLDefaultsStringForKey(reread, "name", "none"), "TV");
}
