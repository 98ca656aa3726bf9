#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"

using namespace orv::platform;
namespace fs = std::filesystem;

TEST(Value, LenientConversionsFollowTheNumberAndStringRules) {
    struct Case {
        Value v;
        bool b;
        int64_t i;
        std::string s;
    };
    const Case cases[] = {
        {Value("YES"), true, 0, "YES"},  {Value("1"), true, 1, "1"},    {Value("no"), false, 0, "no"},
        {Value(" 42"), true, 42, " 42"}, {Value(true), true, 1, "1"},   {Value(3.9), true, 3, "3.9"},
        {Value(), false, 0, ""},         {Value("true"), true, 0, "true"}, {Value("0"), false, 0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(c.v.boolValue(), c.b);
        EXPECT_EQ(c.v.integerValue(), c.i);
        EXPECT_EQ(c.v.stringValue(), c.s);
    }
}

TEST(Value, DictionaryKeepsInsertionOrderAndReplacesInPlace) {
    ValueDictionary d{{"b", 1}, {"a", 2}};
    d.set("c", 3);
    d.set("b", "x");
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(*d["b"].string(), "x");
    EXPECT_TRUE(d["missing"].isNull());
    EXPECT_TRUE(d.remove("a"));
    EXPECT_FALSE(d.remove("a"));
    EXPECT_EQ(d.size(), 2u);
}

TEST(Value, JsonRoundTripKeepsEveryType) {
    ValueDictionary d{{"null", Value()},
                      {"bool", true},
                      {"int", int64_t(-5)},
                      {"real", 2.5},
                      {"str", "h\u00e9"},
                      {"bytes", Bytes{0, 1, 254, 255, 10}},
                      {"date", Date(std::chrono::seconds(1700000000))},
                      {"arr", ValueArray{1, "two", ValueArray{}}},
                      {"dict", ValueDictionary{{"k", "v"}}}};
    Value original(d);
    Value back = Value::fromJson(nlohmann::json::parse(original.toJson().dump()));
    EXPECT_EQ(back, original);
    EXPECT_TRUE(back["bytes"].isBytes());
    EXPECT_TRUE(back["date"].isDate());
}

TEST(Value, NumbersCompareAcrossRepresentations) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1));
    EXPECT_NE(Value("1"), Value(1));
}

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

// A damaged settings file used to be overwritten with defaults at the next set: every
// setting the user made was gone.
TEST(UserDefaults, DamagedFileIsKeptAndReported) {
    struct Case {
        const char* name;
        std::string content;
        bool directory = false;  // readable by nobody, not even root
    };
    const Case cases[] = {
        {"truncated JSON", "{\"videoStreamHeight\": 72"},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11)},
        {"wrong top-level type", "[1, 2, 3]"},
        {"empty", ""},
        {"unreadable", "", true},
    };
    std::vector<std::string> told;
    UserDefaults::setProblemReporter([&](const std::string& problem) { told.push_back(problem); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        told.clear();
        const auto dir = Paths::configDir() / ("damage-" + std::to_string(&c - cases));
        fs::remove_all(dir);
        Paths::ensureDirectory(dir);
        const auto file = dir / "defaults.json";
        if (c.directory) fs::create_directories(file / "inside");
        else std::ofstream(file, std::ios::binary) << c.content;

        UserDefaults defaults(file);
        defaults.registerDefaults({{"videoStreamHeight", 1080}});
        EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 1080) << "starts on defaults";
        defaults.setInteger("videoStreamHeight", 720);
        EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 720);
        ASSERT_FALSE(told.empty());
        EXPECT_NE(told.front().find(file.string()), std::string::npos) << told.front();

        if (c.directory) {
            EXPECT_FALSE(defaults.canSave());
            EXPECT_TRUE(fs::is_directory(file / "inside")) << "never replaced";
            continue;
        }
        // The damaged bytes live on beside the new file, and the message says where.
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("defaults.json.damaged-", 0) == 0) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        std::ifstream in(kept.front(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
        EXPECT_NE(told.front().find(kept.front().string()), std::string::npos) << told.front();
        EXPECT_EQ(UserDefaults(file).integerForKey("videoStreamHeight"), 720) << "the new file works";
    }
    UserDefaults::setProblemReporter(nullptr);
}

TEST(UserDefaults, WrongKindOfStoredValueIsReportedAndNotUsed) {
    std::vector<std::string> told;
    UserDefaults::setProblemReporter([&](const std::string& problem) { told.push_back(problem); });
    const auto file = Paths::configDir() / "kinds.json";
    Paths::ensureDirectory(file.parent_path());
    std::ofstream(file) << R"({"enableAudio": "yes please", "videoStreamHeight": 720, "showHints": 1})";
    UserDefaults defaults(file);
    defaults.registerDefaults({{"enableAudio", true}, {"videoStreamHeight", 1080}, {"showHints", false}});
    EXPECT_TRUE(defaults.boolForKey("enableAudio")) << "the default, not the string";
    EXPECT_TRUE(defaults.boolForKey("enableAudio"));
    EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 720);
    EXPECT_TRUE(defaults.boolForKey("showHints")) << "a number stands for a switch";
    ASSERT_EQ(told.size(), 1u) << "once per key";
    EXPECT_NE(told.front().find("enableAudio"), std::string::npos);
    UserDefaults::setProblemReporter(nullptr);
}

TEST(UserDefaults, FailedSaveIsReported) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    std::vector<std::string> told;
    UserDefaults::setProblemReporter([&](const std::string& problem) { told.push_back(problem); });
    const auto dir = Paths::configDir() / "readonly";
    Paths::ensureDirectory(dir);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    UserDefaults defaults(dir / "defaults.json");
    defaults.setBool("x", true);
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told.front().find("could not be saved"), std::string::npos);
    UserDefaults::setProblemReporter(nullptr);
}

TEST(Paths, OneOverrideMovesEveryFolder) {
    const std::string home = getenv(Paths::kHomeOverride);
    for (const auto& p : {Paths::configDir(), Paths::dataDir(), Paths::logsDir(), Paths::cacheDir(),
                          Paths::runtimeDir()}) {
        EXPECT_EQ(p.string().rfind(home, 0), 0u) << p;
    }
}
