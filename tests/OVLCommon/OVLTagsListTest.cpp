/*
 * Checks that an OVLTagsList built from a one-element array returns that array, as a
 * platform::Value, from getTags.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "OVLCommon/OVLTagsList.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

using namespace orv;
namespace fs = std::filesystem;

TEST(OVLTagsList, HoldsItsTags) {
    OVLTagsList tags(platform::ValueArray{"a"});
    EXPECT_EQ(tags.getTags(), platform::Value(platform::ValueArray{"a"}));
}
