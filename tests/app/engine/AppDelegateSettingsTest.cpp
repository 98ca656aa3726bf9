/*
 * Checks the delegate's defaults registration, application name fallback and folder helpers
 * against real files. freshFolder gives a test an empty folder below the process's ORVANELLE_HOME,
 * and modeOf reads permission bits so a test can demand exactly 0700. Registration is tested for
 * the precedence of stored over registered values and for writing nothing itself. The folder tests
 * cover creating, reusing and refusing paths, including files and symlinks in the way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/engine/AppDelegate.h"
#include "app/engine/MainBundle.h"
#include "platform/Paths.h"

using namespace orv;
using platform::UserDefaults;
using platform::Value;
namespace fs = std::filesystem;

namespace {

// Whatever an earlier run left is removed before the folder is recreated, so each test starts
// empty.
fs::path freshFolder(const std::string& name) {
    fs::path dir = fs::path(getenv("ORVANELLE_HOME")) / "cases" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type; -1
// on a failed stat never equals 0700.
int modeOf(const fs::path& p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace

TEST(AppDelegateDefaults, RegisteredValuesApplyUntilAValueIsStored) {
    const fs::path file = freshFolder("defaults") / "defaults.json";
    {
        // A value stored by an earlier run must win over the registered one.
        std::ofstream out(file);
        out << R"({"videoStreamHeight": 720, "orientation": "portrait"})";
    }
    UserDefaults defaults(file);
    // Before registration an unstored key reads as absent.
    EXPECT_FALSE(defaults.stringForKey("deviceType"));
    AppDelegate::registerDefaults(defaults);

    EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 720);
    EXPECT_EQ(defaults.stringForKey("orientation"), "portrait");
    // Keys never stored read what the application registered: receiver apps are told the
    // sender's kind, and sound stays off until the user turns it on.
    EXPECT_EQ(defaults.stringForKey("deviceType"), "MacOS");
    EXPECT_TRUE(defaults.objectForKey("enableAudio").isBool());
    EXPECT_FALSE(defaults.boolForKey("enableAudio"));

    // Registering writes nothing; setting writes at once and survives a reload.
    EXPECT_FALSE(defaults.hasStoredValue("appRunsCount"));
    // setBool writes to the file at once; the reloaded store reads true from it, and registering
    // again leaves the stored value in force.
    defaults.setBool("enableAudio", true);
    UserDefaults reloaded(file);
    AppDelegate::registerDefaults(reloaded);
    EXPECT_TRUE(reloaded.boolForKey("enableAudio"));
    // Never stored, so it reads the registered false.
    EXPECT_FALSE(reloaded.boolForKey("fillTvScreen"));
    EXPECT_EQ(reloaded.integerForKey("videoStreamHeight"), 720);
}

TEST(AppDelegateNames, EmptyOrMissingBundleNameFallsBackToOrvanelle) {
    MainBundle bundle;
    EXPECT_EQ(AppDelegate::applicationName(bundle), "Orvanelle");
    // An empty string, a null Value and a non-string integer all count as no name.
    for (Value name : {Value(""), Value(), Value(7)}) {
        bundle.setValue(MainBundle::kBundleNameKey, name);
        EXPECT_EQ(AppDelegate::applicationName(bundle), "Orvanelle");
    }
    bundle.setValue(MainBundle::kBundleNameKey, "Caster");
    EXPECT_EQ(AppDelegate::applicationName(bundle), "Caster");
}

TEST(AppDelegateFolders, SupportFolderIsMadeWithParentsAndRefusedWhenAFileIsInTheWay) {
    MainBundle bundle;
    bundle.setValue(MainBundle::kBundleNameKey, "");
    const fs::path expected = platform::Paths::dataDir() / "Orvanelle";
    // Removing the whole data folder shows the call creates missing parents too.
    fs::remove_all(platform::Paths::dataDir());

    auto made = AppDelegate::applicationSupportDirectory(bundle);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // A second call finds the existing folder and returns the same path.
    EXPECT_EQ(AppDelegate::applicationSupportDirectory(bundle), expected);

    // Unlike ensureDirectoryExistsAtPath, a file in the way is left alone.
    fs::remove_all(expected);
    std::ofstream(expected) << "not a folder";
    // With a regular file at the path the call returns nothing and leaves the file untouched.
    EXPECT_FALSE(AppDelegate::applicationSupportDirectory(bundle));
    EXPECT_TRUE(fs::is_regular_file(expected));
    fs::remove(expected);
}

TEST(AppDelegateFolders, EnsureDirectoryExistsAtPath) {
    const fs::path root = freshFolder("ensure");
    fs::create_directory(root / "dir");
    std::ofstream(root / "file") << "x";
    fs::create_directory(root / "target");
    fs::create_directory_symlink(root / "target", root / "linkToDir");

    struct Case {
        const char* path;
        bool answer;
        bool isDirAfter;
    };
    const Case cases[] = {
        {"new", true, true},             // created
        {"dir", true, true},             // already there
        {"file", true, true},            // a file is replaced by a folder
        {"linkToDir", true, true},       // a link to a folder counts as a folder
        {"missing/child", false, false}, // no intermediate folders
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // For "missing/child" the answer is false and no parent gets created, which the check
        // after the loop confirms.
        EXPECT_EQ(AppDelegate::ensureDirectoryExistsAtPath(root / c.path), c.answer);
        EXPECT_EQ(fs::is_directory(root / c.path), c.isDirAfter);
    }
    EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST(AppDelegateFolders, TemporaryFolderIsPrivateUniqueAndStable) {
    // The first call makes the folder; later calls return that same path.
    const fs::path first = AppDelegate::temporaryDirectory();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(AppDelegate::temporaryDirectory(), first);
    EXPECT_EQ(first.parent_path(), platform::Paths::runtimeDir() / "org.orvanelle.Orvanelle");
    EXPECT_EQ(first.filename().string().rfind("temp.", 0), 0u);
    // Exactly 0700: only the owner may read, write or enter.
    EXPECT_EQ(modeOf(first), 0700);

    auto media = AppDelegate::httpServerRootDirectory();
    ASSERT_TRUE(media);
    EXPECT_EQ(*media, first / "MediaFiles");
    EXPECT_EQ(modeOf(*media), 0700);
    // Ensured on every call: a removed folder comes back.
    fs::remove_all(*media);
    // Each call ensures the folder, so a removed MediaFiles folder is made again.
    EXPECT_EQ(AppDelegate::httpServerRootDirectory(), first / "MediaFiles");
    EXPECT_TRUE(fs::is_directory(first / "MediaFiles"));
}

TEST(AppDelegateFolders, TemporaryFolderNeverReusesOrReplacesAForeignPath) {
    const fs::path parent = freshFolder("tmp");
    const fs::path elsewhere = freshFolder("elsewhere");
    struct Case {
        const char* name;
        std::function<void(const fs::path& base)> prepare;
        bool underBase;
        fs::file_type baseAfter;
    };
    const Case cases[] = {
        {"missing base is made", [](const fs::path&) {}, true, fs::file_type::directory},
        {"own base is reused", [](const fs::path& base) { fs::create_directory(base); }, true,
         fs::file_type::directory},
        {"file in the way stays", [](const fs::path& base) { std::ofstream(base) << "someone's file"; }, false,
         fs::file_type::regular},
        {"symlink is not followed", [&](const fs::path& base) { fs::create_directory_symlink(elsewhere, base); },
         false, fs::file_type::symlink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The id comes from the case's index, "id.0" to "id.3", so each case prepares its own base
        // under the parent.
        const std::string id = std::string("id.") + std::to_string(&c - cases);
        const fs::path base = parent / id;
        c.prepare(base);
        const fs::path made = AppDelegate::makeTemporaryDirectory(parent, id);
        ASSERT_FALSE(made.empty());
        // When a file or symlink sits at the base, the folder is made directly under the parent
        // instead.
        EXPECT_EQ(made.parent_path(), c.underBase ? base : parent);
        EXPECT_EQ(modeOf(made), 0700);
        // The symlink's target stays empty, so nothing was written through the link.
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // symlink_status does not follow links, so a symlink base still reports as a symlink.
        EXPECT_EQ(fs::symlink_status(base).type(), c.baseAfter);
    }
    // Two calls never share a folder.
    EXPECT_NE(AppDelegate::makeTemporaryDirectory(parent, "id.0"), AppDelegate::makeTemporaryDirectory(parent, "id.0"));
}
