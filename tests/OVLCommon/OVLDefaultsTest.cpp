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
    platform::UserDefaults::resetForTesting();
    platform::UserDefaults::standard().registerDefaults({{"registered", 7}});
    EXPECT_EQ(OVLDefaultsIntegerForKey("count", 4), 4);
    EXPECT_EQ(OVLDefaultsIntegerForKey("registered", 4), 7);
    EXPECT_TRUE(OVLDefaultsBoolForKey("flag", true));
    EXPECT_EQ(OVLDefaultsStringForKey("name", "none"), "none");

    EXPECT_TRUE(OVLDefaultsSetInteger("count", 9));
    EXPECT_TRUE(OVLDefaultsSetBool("flag", false));
    EXPECT_TRUE(OVLDefaultsSetValue("name", "TV"));
    platform::UserDefaults::resetForTesting();  // read back from the file
    EXPECT_EQ(OVLDefaultsIntegerForKey("count", 4), 9);
    EXPECT_FALSE(OVLDefaultsBoolForKey("flag", true));
    EXPECT_EQ(OVLDefaultsStringForKey("name", "none"), "TV");
}
