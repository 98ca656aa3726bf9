/*
 * Tests UserDefaults, a key-value settings store kept in a JSON file. Registered defaults answer
 * until a value is stored, stored values persist for later instances on the same file, and
 * removing a key exposes the fallback. The damage tests feed in broken files. The store must start
 * on defaults, keep the broken bytes in a copy beside the new file, and report both paths through
 * the static problem reporter. Further tests cover unwritable values, stored values of the wrong
 * kind and failed saves. The reporter is process-wide and captures the local told by reference, so
 * each test resets it with nullptr.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "platform/UserDefaults.h"

using namespace orv::platform;
namespace fs = std::filesystem;

TEST(UserDefaults, StoredValuesWinOverRegisteredAndSurviveReload) {
    auto file = Paths::configDir() / "defaults.json";
    {
        // The inner scope destroys this instance before the reload, so the second instance sees
        // only what reached the file.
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
    // After the removal nothing is stored, and a fresh instance has no registered defaults, so the
    // integer reads 0.
    EXPECT_EQ(UserDefaults(file).integerForKey("videoStreamHeight"), 0);
}

// A damaged settings file used to be overwritten with defaults at the next set: every
// setting the user made was gone.
TEST(UserDefaults, DamagedFileIsKeptAndReported) {
    // directory makes the settings path a folder, so it cannot be read as a file.
    struct Case {
        const char* name;
        std::string content;
        bool directory = false;  // readable by nobody, not even root
    };
    // Both nesting cases count as damage: 40,000 brackets inside the object, and the 64 brackets
    // that the case names 65 deep.
    const Case cases[] = {
        {"truncated JSON", "{\"videoStreamHeight\": 72"},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11)},
        {"wrong top-level type", "[1, 2, 3]"},
        {"empty", ""},
        {"nested 40,000 deep", "{\"a\": " + std::string(40000, '[') + std::string(40000, ']') + "}"},
        {"nested 65 deep", "{\"a\": " + std::string(64, '[') + std::string(64, ']') + "}"},
        {"unreadable", "", true},
    };
    std::vector<std::string> told;
    UserDefaults::setProblemReporter([&](const std::string& problem) { told.push_back(problem); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        told.clear();
        // Each case gets its own folder, named by its index in cases. The folder is removed first,
        // so a copy left by an earlier run cannot change the count of one checked below.
        const auto dir = Paths::configDir() / ("damage-" + std::to_string(&c - cases));
        fs::remove_all(dir);
        Paths::ensureDirectory(dir);
        const auto file = dir / "defaults.json";
        if (c.directory) fs::create_directories(file / "inside");
        else std::ofstream(file, std::ios::binary) << c.content;

        UserDefaults defaults(file);
        defaults.registerDefaults({{"videoStreamHeight", 1080}});
        // The store must begin on the registered value, accept the set in memory, and name the
        // damaged file in its first report.
        EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 1080) << "starts on defaults";
        defaults.setInteger("videoStreamHeight", 720);
        EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 720);
        ASSERT_FALSE(told.empty());
        EXPECT_NE(told.front().find(file.string()), std::string::npos) << told.front();

        // A folder at the file's path can be neither read nor replaced. The test expects canSave
        // to be false and the folder to be left in place.
        if (c.directory) {
            EXPECT_FALSE(defaults.canSave());
            EXPECT_TRUE(fs::is_directory(file / "inside")) << "never replaced";
            continue;
        }
        // The damaged bytes live on beside the new file, and the message says where.
        std::vector<fs::path> kept;
        // rfind at position 0 is a prefix test. Exactly one copy with this prefix must exist, and
        // it must hold the original bytes unchanged.
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("defaults.json.damaged-", 0) == 0) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        std::ifstream in(kept.front(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
        EXPECT_NE(told.front().find(kept.front().string()), std::string::npos) << told.front();
        // A fresh instance reads 720, so the set wrote a new, readable file at the original path.
        EXPECT_EQ(UserDefaults(file).integerForKey("videoStreamHeight"), 720) << "the new file works";
    }
    UserDefaults::setProblemReporter(nullptr);
}

// A receiver's UDN holding 0xFF once made every later save throw: nothing was saved again
// and the error went unseen. Whatever a value holds, the next saves go through.
TEST(UserDefaults, ValuesThatCannotBeWrittenAsTheyAreNeverStopSaving) {
    std::vector<std::string> told;
    UserDefaults::setProblemReporter([&](const std::string& problem) { told.push_back(problem); });
    const auto file = Paths::configDir() / "peers.json";
    Paths::ensureDirectory(file.parent_path());
    fs::remove(file);
    Value deep = ValueArray{};
    // Starting from one array and wrapping it 99 times gives 100 nested arrays, far beyond the 64
    // levels named below.
    for (int i = 1; i < 100; ++i) deep = Value(ValueArray{deep});
    // 62 levels: the file's own object and the object of a date or bytes inside make 64.
    Value deepest = ValueArray{Date(std::chrono::seconds(1))};
    // The date's array plus 61 wraps makes 62 arrays, which sit exactly at the limit and must
    // still save and reload equal.
    for (int i = 1; i < 62; ++i) deepest = Value(ValueArray{deepest});
    {
        UserDefaults defaults(file);
        // The key and the name hold the bytes 0xFF and 0xFC, which are not valid UTF-8. The test
        // expects them to be saved and read back as Latin-1 characters.
        defaults.setObject("KnownUPnPDevices", ValueDictionary{{"ab\xff", ValueDictionary{{"FriendlyName",
                                                                                           "K\xfc"
                                                                                           "che"}}}});
        defaults.setObject("deep", deep);
        defaults.setObject("deepest", deepest);
        defaults.setInteger("later", 1);
        EXPECT_EQ(defaults.integerForKey("later"), 1);
        // Only the too-deep value is refused; the set of "later" that follows still works.
        EXPECT_FALSE(defaults.hasStoredValue("deep"));
    }
    // Exactly one report comes from the whole scope, for "deep". The Latin-1 strings and the deep
    // date produce none.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told.front().find("\"deep\" nests too deeply"), std::string::npos) << told.front();
    UserDefaults reloaded(file);
    EXPECT_EQ(reloaded.integerForKey("later"), 1);
    EXPECT_EQ(reloaded.objectForKey("deepest"), deepest);
    const Value known = reloaded.objectForKey("KnownUPnPDevices");
    ASSERT_TRUE(known.dictionary());
    EXPECT_EQ(known["ab\u00ff"]["FriendlyName"].stringValue(), "K\u00fcche") << "read as Latin-1";
    EXPECT_EQ(told.size(), 1u) << "the file is not damaged";
    UserDefaults::setProblemReporter(nullptr);
}

TEST(UserDefaults, WrongKindOfStoredValueIsReportedAndNotUsed) {
    std::vector<std::string> told;
    UserDefaults::setProblemReporter([&](const std::string& problem) { told.push_back(problem); });
    const auto file = Paths::configDir() / "kinds.json";
    Paths::ensureDirectory(file.parent_path());
    // The file is written by hand: a string under a switch key, an integer, and a number under
    // another switch key.
    std::ofstream(file) << R"({"enableAudio": "yes please", "videoStreamHeight": 720, "showHints": 1})";
    UserDefaults defaults(file);
    defaults.registerDefaults({{"enableAudio", true}, {"videoStreamHeight", 1080}, {"showHints", false}});
    // "yes please" is the wrong kind for a switch, so the registered true answers. The second call
    // checks that the report is not repeated.
    EXPECT_TRUE(defaults.boolForKey("enableAudio")) << "the default, not the string";
    EXPECT_TRUE(defaults.boolForKey("enableAudio"));
    EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 720);
    // The stored 1 overrides the registered false.
    EXPECT_TRUE(defaults.boolForKey("showHints")) << "a number stands for a switch";
    ASSERT_EQ(told.size(), 1u) << "once per key";
    EXPECT_NE(told.front().find("enableAudio"), std::string::npos);
    UserDefaults::setProblemReporter(nullptr);
}

TEST(UserDefaults, FailedSaveIsReported) {
    // Root can write into a read-only folder, so no failure would occur.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    std::vector<std::string> told;
    UserDefaults::setProblemReporter([&](const std::string& problem) { told.push_back(problem); });
    const auto dir = Paths::configDir() / "readonly";
    Paths::ensureDirectory(dir);
    // Owner read and execute only: the folder can be listed, but no file can be created in it.
    // Permissions are restored before the assertions, so a failed ASSERT does not leave the folder
    // locked.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    UserDefaults defaults(dir / "defaults.json");
    defaults.setBool("x", true);
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told.front().find("could not be saved"), std::string::npos);
    UserDefaults::setProblemReporter(nullptr);
}
