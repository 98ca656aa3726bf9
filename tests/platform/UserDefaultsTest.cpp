#include <gtest/gtest.h>

#include <fstream>

#include "platform/Paths.h"
#include "platform/UserDefaults.h"

using namespace orv::platform;

TEST(UserDefaults, StoredValuesWinOverRegisteredAndSurviveReload) {
    auto file = Paths::configDir() / "defaults.json";
    {
        UserDefaults defaults(file);
        defaults.registerDefaults({{"videoStreamHeight", 1080}, {"enableAudio", false}});
        EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 1080);
        EXPECT_FALSE(defaults.hasStoredValue("videoStreamHeight"));
        defaults.setInteger("videoStreamHeight", 720);
        defaults.setString("diagnosticUserEmail", "a@b.c");
        EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 720);
    }
    UserDefaults reloaded(file);
    EXPECT_EQ(reloaded.integerForKey("videoStreamHeight"), 720);
    EXPECT_EQ(reloaded.stringForKey("diagnosticUserEmail"), "a@b.c");
    EXPECT_TRUE(reloaded.objectForKey("enableAudio").isNull()) << "registered values are not stored";
    reloaded.removeObjectForKey("videoStreamHeight");
    EXPECT_EQ(UserDefaults(file).integerForKey("videoStreamHeight"), 0);
}

TEST(UserDefaults, DamagedFileStartsEmptyAndIsRewrittenOnSet) {
    auto file = Paths::configDir() / "damaged.json";
    Paths::ensureDirectory(file.parent_path());
    std::ofstream(file) << "{not json";
    UserDefaults defaults(file);
    EXPECT_TRUE(defaults.objectForKey("x").isNull());
    defaults.setBool("x", true);
    EXPECT_TRUE(UserDefaults(file).boolForKey("x"));
}
