#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "OVLCommon/OVLVersionInfo.h"
#include "platform/Paths.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

class OVLVersionInfoTest : public ::testing::Test {
protected:
    void SetUp() override { OVLVersionInfo::resetForTesting(); }
    void TearDown() override {
        unsetenv(platform::Paths::kResourcesOverride);
        OVLVersionInfo::resetForTesting();
    }
};

TEST_F(OVLVersionInfoTest, TheBuildShipsARevision) {
    auto revision = OVLVersionInfo::revision();
    ASSERT_TRUE(revision);
    EXPECT_FALSE(revision->empty());
    EXPECT_EQ(revision->find('\n'), std::string::npos);
}

TEST_F(OVLVersionInfoTest, MissingResourceIsRetriedAndAFoundOneIsKept) {
    fs::path dir = fs::path(getenv(platform::Paths::kHomeOverride)) / "resources";
    fs::create_directories(dir);
    setenv(platform::Paths::kResourcesOverride, dir.c_str(), 1);

    EXPECT_FALSE(OVLVersionInfo::revision());
    std::ofstream(dir / "RevisionNumber.txt") << "r4711\n";
    EXPECT_EQ(OVLVersionInfo::revision(), "r4711");
    std::ofstream(dir / "RevisionNumber.txt") << "r9999\n";
    EXPECT_EQ(OVLVersionInfo::revision(), "r4711");
}

}  // namespace
}  // namespace orv
