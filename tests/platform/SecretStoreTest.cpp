/*
 * Tests SecretStore, a key-to-string store kept in a JSON file, each test in a fresh temporary
 * folder. Values must persist across instances, and the file and its folder must end up readable
 * by the user only. A link placed at the temporary file's path must not be written through. A file
 * that does not hold a JSON object of strings is treated as empty but can still be written.
 */
#include "platform/SecretStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orv-secrets-XXXXXX";
        // mkdtemp replaces the XXXXXX in place and creates the folder, so pattern then holds its
        // path.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        // Returns the permission bits only, or 0 when stat fails, so a missing file fails every
        // mode check.
        return stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }
    fs::path dir_;
};

TEST_F(SecretStoreTest, KeepsValuesAcrossInstancesInAUserOnlyFile) {
    // The secrets subfolder does not exist yet; its mode is checked after the writes.
    const fs::path file = dir_ / "secrets" / "secrets.json";
    {
        SecretStore store(file);
        EXPECT_FALSE(store.stringForKey("key_for_a"));
        ASSERT_TRUE(store.setString("key_for_a", "k1"));
        ASSERT_TRUE(store.setString("key_for_b", "k2"));
        ASSERT_TRUE(store.removeKey("key_for_b"));
    }
    SecretStore again(file);
    EXPECT_EQ(again.stringForKey("key_for_a"), "k1");
    EXPECT_FALSE(again.stringForKey("key_for_b"));
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(file.parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(SecretStoreTest, AFolderOthersCouldReadIsClosedAndAStrayTempFileIsNotFollowed) {
    const fs::path folder = dir_ / "secrets";
    fs::create_directories(folder);
    // Opens the folder to everyone, so the store has to narrow it to 0700 itself.
    fs::permissions(folder, fs::perms::all);
    // Someone's link where the temporary file goes must not receive the secrets.
    const fs::path elsewhere = dir_ / "elsewhere";
    std::ofstream(elsewhere) << "";
    fs::create_symlink(elsewhere, folder / "secrets.json.tmp");
    SecretStore store(folder / "secrets.json");
    ASSERT_TRUE(store.setString("key_for_a", "secret"));
    EXPECT_EQ(mode(folder), 0700u);
    std::ifstream in(elsewhere);
    const std::string leaked((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(leaked, "");
}

TEST_F(SecretStoreTest, AFileThatIsNotAnObjectStartsEmpty) {
    const fs::path file = dir_ / "secrets.json";
    // An empty file, an array, truncated JSON and a non-string value all read as having no key,
    // and setString still succeeds over each of them.
    for (const char* content : {"", "[1,2]", "{\"key_for_a\":", "{\"key_for_a\":5}"}) {
        SCOPED_TRACE(content);
        std::ofstream(file) << content;
        SecretStore store(file);
        EXPECT_FALSE(store.stringForKey("key_for_a"));
        EXPECT_TRUE(store.setString("key_for_b", "x"));
    }
}

}  // namespace
}  // namespace orv::platform
