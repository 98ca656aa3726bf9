/*
 * Tests the shared resource manager. Lookups try the user copy in the data directory first and the
 * bundle copy second. Updates replace the user copy, and property lists are written in binary form
 * and read from binary or XML. Each test starts with an empty data directory and a fresh bundle
 * directory, which the resources-override environment variable points the manager at. The manager
 * is a single shared instance, so state lives only in these directories and the environment.
 */
#include "OVLCommon/OVLResourceManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/Paths.h"

using namespace orv;
namespace fs = std::filesystem;
using platform::Value;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string asText(const std::optional<std::vector<uint8_t>>& data) {
    return data ? std::string(data->begin(), data->end()) : "<none>";
}

}  // namespace

class OVLResourceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bundle sits beside the data directory, and the process id in its name keeps
        // concurrent test processes apart.
        bundle_ = platform::Paths::dataDir().parent_path() / ("bundle-" + std::to_string(::getpid()));
        fs::remove_all(bundle_);
        // User copies left by earlier tests would otherwise shadow the bundle copies.
        fs::remove_all(platform::Paths::dataDir());
        fs::create_directories(bundle_);
        setenv(platform::Paths::kResourcesOverride, bundle_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv(platform::Paths::kResourcesOverride);
        fs::remove_all(bundle_);
    }

    OVLResourceManager& manager_ = OVLResourceManager::sharedResourceManager();
    fs::path bundle_;
};

TEST_F(OVLResourceManagerTest, UserCopyWinsEvenWhenTheBundleCopyIsNewer) {
    const fs::path user = manager_.pathForResourceInLibrary("CodecCache", "plist");
    writeFile(user, "user");
    writeFile(bundle_ / "CodecCache.plist", "bundle");
    // The user copy is made 24 hours older than the bundle copy, and it still wins.
    fs::last_write_time(user, fs::last_write_time(bundle_ / "CodecCache.plist") - std::chrono::hours(24));
    EXPECT_EQ(asText(manager_.dataFromResource("CodecCache", "plist")), "user");
}

TEST_F(OVLResourceManagerTest, FallsBackToTheBundleThenToNothing) {
    writeFile(bundle_ / "Only.dat", "bundle");
    EXPECT_EQ(asText(manager_.dataFromResource("Only", "dat")), "bundle");
    EXPECT_EQ(asText(manager_.dataFromResource("Missing", "dat")), "<none>");
    // A name reaching into a parent directory yields nothing.
    EXPECT_EQ(asText(manager_.dataFromResource("../Only", "dat")), "<none>");
}

TEST_F(OVLResourceManagerTest, UpdateReplacesTheUserCopyWithoutLeftovers) {
    ASSERT_TRUE(manager_.updateResource("Res", "bin", {'o', 'n', 'e'}));
    ASSERT_TRUE(manager_.updateResource("Res", "bin", {'t', 'w', 'o'}));
    EXPECT_EQ(asText(manager_.dataFromResource("Res", "bin")), "two");
    // After two updates the data directory holds only Res.bin, with no temporary or backup files.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(platform::Paths::dataDir())) {
        ++files;
        EXPECT_EQ(entry.path().filename(), "Res.bin");
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(OVLResourceManagerTest, PropertyListRoundTripInBinaryForm) {
    // Covers every value kind, including a 2^40 integer beyond 32 bits and a nested dictionary
    // whose keys are listed out of order.
    const Value list(platform::ValueDictionary{
        {"name", "CAST"},
        {"count", -5},
        {"big", int64_t(1) << 40},
        {"ratio", 1.5},
        {"on", true},
        {"bytes", platform::Bytes{0, 1, 255}},
        {"when", platform::Date(std::chrono::seconds(1700000000))},
        {"aliases", platform::ValueArray{"a", "b"}},
        {"nested", platform::ValueDictionary{{"z", 1}, {"a", 2}}},
    });
    ASSERT_TRUE(manager_.updateResource("RendererCapabilities", list));
    auto raw = manager_.dataFromResource("RendererCapabilities", "plist");
    ASSERT_TRUE(raw);
    // "bplist00" is the binary property list header.
    EXPECT_EQ(std::string(raw->begin(), raw->begin() + 8), "bplist00");
    auto back = manager_.propertyListWithContentsOfResource("RendererCapabilities");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, list);
}

TEST_F(OVLResourceManagerTest, ReadsXMLAndRefusesDamagedLists) {
    writeFile(bundle_ / "Xml.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>k</key>"
              "<array><string>v</string><integer>3</integer></array></dict></plist>");
    auto xml = manager_.propertyListWithContentsOfResource("Xml");
    ASSERT_TRUE(xml);
    EXPECT_EQ(*xml, Value(platform::ValueDictionary{{"k", platform::ValueArray{"v", 3}}}));

    // A valid header followed by garbage, and an empty file, must both fail to parse rather than
    // give a partial value.
    writeFile(bundle_ / "Broken.plist", "bplist00\x01\x02garbage");
    EXPECT_FALSE(manager_.propertyListWithContentsOfResource("Broken"));
    writeFile(bundle_ / "Empty.plist", "");
    EXPECT_FALSE(manager_.propertyListWithContentsOfResource("Empty"));
    // An array holding an empty Value cannot be written, and the update reports failure.
    EXPECT_FALSE(manager_.updateResource("WithNull", Value(platform::ValueArray{Value()})));
}
