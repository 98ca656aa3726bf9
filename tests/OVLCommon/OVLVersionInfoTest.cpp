/*
 * Tests the revision lookup of OVLVersionInfo. The built revision must be a non-empty single line,
 * and a Revision object must read its resource file once that file exists.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "OVLCommon/OVLVersionInfo.h"
#include "platform/Paths.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

TEST(OVLVersionInfoTest, TheBuildShipsARevision) {
    auto revision = OVLVersionInfo::revision();
    ASSERT_TRUE(revision);
    EXPECT_FALSE(revision->empty());
    EXPECT_EQ(revision->find('\n'), std::string::npos);
}

TEST(OVLVersionInfoTest, MissingResourceIsRetriedAndAFoundOneIsKept) {
    // The resources directory lives under the path named by the home-override environment
    // variable, which the test environment must set.
    fs::path dir = fs::path(getenv(platform::Paths::kHomeOverride)) / "resources";
    fs::create_directories(dir);
    fs::remove(dir / "RevisionNumber.txt");

    OVLVersionInfo::Revision revision;
    EXPECT_FALSE(revision.read(dir));
    std::ofstream(dir / "RevisionNumber.txt") << "r4711\n";
    EXPECT_EQ(revision.read(dir), "r4711");
    std::ofstream(dir / "RevisionNumber.txt") << "r9999\n";
    // Once read, the revision is kept with its trailing newline dropped, so rewriting the file
    // changes nothing.
    EXPECT_EQ(revision.read(dir), "r4711");
}

}  // namespace
}  // namespace orv
