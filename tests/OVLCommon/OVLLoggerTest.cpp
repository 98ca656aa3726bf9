/*
 * Tests OVLLogger, which writes one entry per line to orvanelle.log in its folder, each prefixed
 * with local time, process name, pid and thread id. The fixture gives every test a fresh folder
 * and a logger on it. Entries logged before prepare are held and written once prepare opens the
 * file, and flush must run before the file is read. The tests cover rotation of earlier runs into
 * .1 and .2, sender prefixes, escaping of control characters, ordering across threads, stderr echo
 * and a folder that cannot be created.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "OVLCommon/OVLLogger.h"
#include "fakes/TestFolder.h"

namespace orv {

namespace test {
// Type with no virtual members, for a sender whose static type is its class.
struct Gadget {
    int x = 0;
};
// Polymorphic base, so a Circle logged through a Shape pointer shows whether the dynamic class is
// the one named.
struct Shape {
    virtual ~Shape() = default;
};
struct Circle : Shape {};
}  // namespace test

namespace {

namespace fs = std::filesystem;

// Returns nullopt when the file cannot be opened, which the tests read as the file not existing.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits at newline characters, so a final newline adds no empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The entry text after "date process[pid:tid] ".
std::string entryText(const std::string& line) {
    // Cuts at the first "] ", which closes the pid and thread prefix. A sender prefix such as
    // [Gadget:0x...] later in the line stays in the text.
    auto pos = line.find("] ");
    return pos == std::string::npos ? line : line.substr(pos + 2);
}

class OVLLoggerTest : public ::testing::Test {
protected:
    fs::path logFile(const char* name) const { return logs_ / name; }

    // Flushes first so that entries the logger still holds in memory reach the file.
    std::vector<std::string> currentEntries() {
        logger_.flush();
        std::vector<std::string> texts;
        for (const auto& line : lines(readFile(logFile("orvanelle.log")).value_or(""))) {
            texts.push_back(entryText(line));
        }
        return texts;
    }

    // Declared before logger_, so the folder path exists when the logger is built from it.
    const fs::path logs_ = fakes::freshTestFolder("own-logs");
    OVLLogger logger_{logs_};
};

TEST_F(OVLLoggerTest, EachStartKeepsTheLastThreeRunsAndLeavesOtherFilesAlone) {
    fs::create_directories(logs_);
    std::ofstream(logFile("orvanelle.log.3")) << "not ours";
    std::ofstream(logFile("notes.txt")) << "user notes";

    struct Expected {
        const char* current;
        const char* previous;  // nullptr: no such file
        const char* old;
    };
    // Before start n there are n-1 files of earlier runs (0 to 3).
    const Expected afterStart[] = {
        {"run 1", nullptr, nullptr},
        {"run 2", "run 1", nullptr},
        {"run 3", "run 2", "run 1"},
        {"run 4", "run 3", "run 2"},
    };
    // Each pass builds a new logger on the same folder, as a new run would. prepare moves the
    // current file to .1 and .1 to .2, and the oldest run is dropped rather than moved to .3.
    for (int start = 1; start <= 4; ++start) {
        SCOPED_TRACE(start);
        OVLLogger started(logs_);
        started.prepare();
        OVLLogMessage(started, nullptr, fmt::format("run {}", start));
        started.flush();

        const Expected& e = afterStart[start - 1];
        // A null run means the file must not exist; otherwise the file must hold exactly one entry
        // with that text.
        auto check = [this](const char* file, const char* run) {
            auto text = readFile(logFile(file));
            if (!run) {
                EXPECT_FALSE(text) << file;
                return;
            }
            ASSERT_TRUE(text) << file;
            auto entries = lines(*text);
            ASSERT_EQ(entries.size(), 1u) << file;
            EXPECT_EQ(entryText(entries[0]), run) << file;
        };
        check("orvanelle.log", e.current);
        check("orvanelle.log.1", e.previous);
        check("orvanelle.log.2", e.old);
    }
    // Rotation leaves an existing .3 file and unrelated files untouched.
    EXPECT_EQ(readFile(logFile("orvanelle.log.3")), "not ours");
    EXPECT_EQ(readFile(logFile("notes.txt")), "user notes");
}

TEST_F(OVLLoggerTest, EntryCarriesLocalTimeProcessAndThread) {
    // A zone far from UTC shows whether the time is local.
    setenv("TZ", "IST-5:30", 1);
    // tzset makes the C library read TZ again. IST-5:30 is five and a half hours ahead of UTC.
    tzset();
    OVLLogger& logger = logger_;
    logger.prepare();
    OVLLogMessage(logger, nullptr, "WARNING: something odd");
    logger.flush();
    auto entries = lines(readFile(logFile("orvanelle.log")).value_or(""));
    unsetenv("TZ");
    tzset();

    ASSERT_EQ(entries.size(), 1u);
    std::smatch m;
    const std::regex format(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3} ([^ ]+)\[(\d+):([0-9a-f]+)\] (.*)$)");
    ASSERT_TRUE(std::regex_match(entries[0], m, format)) << entries[0];
    // processInfo is the process name, the bracket and the pid, without the thread id.
    EXPECT_EQ(m[2].str() + "[" + m[3].str(), logger.processInfo());
    EXPECT_EQ(std::stol(m[3].str()), static_cast<long>(getpid()));
    EXPECT_EQ(m[5].str(), "WARNING: something odd");

    setenv("TZ", "IST-5:30", 1);
    tzset();
    tm written{};
    ASSERT_TRUE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &written));
    // tm_isdst = -1 lets mktime decide on daylight time itself. The zone is set again so that the
    // written time is read back as local time.
    written.tm_isdst = -1;
    const double skew = std::difftime(mktime(&written), time(nullptr));
    unsetenv("TZ");
    tzset();
    // A minute of slack covers the time between writing and checking. A UTC timestamp would be off
    // by 5.5 x 3600 = 19800 seconds.
    EXPECT_LT(std::abs(skew), 60.0);
}

TEST_F(OVLLoggerTest, SenderAddsItsClassNameAndAddress) {
    logger_.prepare();
    const test::Gadget gadget;
    const test::Gadget* noGadget = nullptr;
    const test::Circle circle;
    const test::Shape* shape = &circle;

    OVLLogMessage(logger_, nullptr, "plain");
    // A typed null pointer logs like no sender at all, with no prefix.
    OVLLogMessage(logger_, noGadget, "typed null sender");
    OVLLogMessage(logger_, &gadget, "from a gadget");
    OVLLogMessage(logger_, shape, "ERROR: from a shape");

    auto entries = currentEntries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], "plain");
    EXPECT_EQ(entries[1], "typed null sender");
    // The prefix is the class name without namespaces and the address as fmt prints a pointer.
    EXPECT_EQ(entries[2], fmt::format("[Gadget:{}] from a gadget", static_cast<const void*>(&gadget)));
    // The dynamic class, as the original names the receiver's class.
    EXPECT_EQ(entries[3], fmt::format("[Circle:{}] ERROR: from a shape", static_cast<const void*>(&circle)));
    EXPECT_TRUE(std::regex_match(entries[2], std::regex(R"(\[Gadget:0x[0-9a-f]+\] from a gadget)")));
}

// A peer's text cannot end an entry early or start a forged one, whichever way it is logged.
TEST_F(OVLLoggerTest, APeersControlCharactersStayInsideTheirEntry) {
    struct Case {
        std::string host;
        std::string shown;
    };
    const Case cases[] = {
        {"10.0.0.5\n2024-01-01 00:00:00.000 orvanelle[1:1] forged", "10.0.0.5\\n2024-01-01 00:00:00.000 orvanelle[1:1] forged"},
        {"tv\r\nforged", "tv\\r\\nforged"},
        {"tv\rforged", "tv\\rforged"},
        {"a\tb", "a\\tb"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"a\x0b\x0c\x7f" "b", "a\\x0b\\x0c\\x7fb"},
        {"a\xc2\x85" "b", "a\\u0085b"},
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // other text stays as it is
        {"C:\\path", "C:\\path"},
    };
    logger_.prepare();
    const test::Gadget gadget;
    for (const auto& c : cases) {
        const std::string message = "received message with host " + c.host;
        OVLLogMessage(logger_, nullptr, message);
        OVLLogToFileOnly(logger_, &gadget, message);
        // The lazy form builds its text only when it is written, and that text must be escaped the
        // same way.
        OVLLogToFileOnlyLater(logger_, &gadget, [message] { return message; });
    }
    const auto entries = currentEntries();
    // Each case is logged three ways, so the entries come in groups of three in call order.
    ASSERT_EQ(entries.size(), 3 * std::size(cases));
    const std::string prefix = fmt::format("[Gadget:{}] ", static_cast<const void*>(&gadget));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].shown);
        const std::string shown = "received message with host " + cases[i].shown;
        EXPECT_EQ(entries[3 * i], shown);
        EXPECT_EQ(entries[3 * i + 1], prefix + shown);
        EXPECT_EQ(entries[3 * i + 2], prefix + shown);
    }
    // A line break that ends a message adds nothing: the entry ends its line anyway.
    OVLLogMessage(logger_, nullptr, "Refreshing device list\n");
    EXPECT_EQ(currentEntries().back(), "Refreshing device list");
}

TEST_F(OVLLoggerTest, EntriesLoggedBeforePrepareComeFirstAndInOrder) {
    // Entries held before prepare, from any thread, keep their call order and are written ahead of
    // later entries.
    OVLLogMessage(logger_, nullptr, "held 1");
    // join makes sure "held 2" is logged before "held 3".
    std::thread([this] { OVLLogMessage(logger_, nullptr, "held 2"); }).join();
    OVLLogMessage(logger_, nullptr, "held 3");
    logger_.prepare();
    OVLLogMessage(logger_, nullptr, "after prepare");

    EXPECT_EQ(currentEntries(), (std::vector<std::string>{"held 1", "held 2", "held 3", "after prepare"}));
}

TEST_F(OVLLoggerTest, ConcurrentEntriesAreNeitherLostNorReorderedAcrossTheFileOpening) {
    constexpr int kThreads = 6;
    constexpr int kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) OVLLogMessage(logger_, nullptr, fmt::format("t{} n{}", t, i));
        });
    }
    // prepare runs while the threads are still logging, so some entries are held and others
    // written directly. Within each thread the n values must still run 0, 1, 2 and so on without
    // gaps.
    logger_.prepare();
    for (auto& thread : threads) thread.join();
    OVLLogMessage(logger_, nullptr, "done");

    logger_.flush();
    auto all = lines(readFile(logFile("orvanelle.log")).value_or(""));
    ASSERT_EQ(all.size(), size_t(kThreads * kEach + 1));
    std::map<int, int> next;
    std::set<std::string> writers;
    // Captures the hex thread id between the colon and the closing bracket.
    const std::regex threadId(R"(^[^\[]+\[\d+:([0-9a-f]+)\] )");
    for (size_t k = 0; k + 1 < all.size(); ++k) {
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(entryText(all[k]).c_str(), "t%d n%d", &t, &n), 2) << all[k];
        // next[t] starts at 0 because the map value-initializes a missing key, so each thread's
        // first entry must be n0.
        EXPECT_EQ(n, next[t]++) << "thread " << t;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(all[k], m, threadId)) << all[k];
        writers.insert(m[1].str());
    }
    EXPECT_EQ(entryText(all.back()), "done");
    // Entries carry the thread that logged them, not the writer's.
    EXPECT_EQ(writers.size(), size_t(kThreads));
}

TEST_F(OVLLoggerTest, ConsoleEchoFollowsTheSettingOrTheForceFlag) {
    struct Case {
        bool enabled;
        bool force;
        bool echoed;
    };
    // The console echoes when the setting is on or the force flag is set; only enabled false with
    // force false stays silent.
    const Case cases[] = {
        {true, false, true}, {true, true, true}, {false, false, false}, {false, true, true}};
    logger_.prepare();
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("enabled {} force {}", c.enabled, c.force));
        logger_.setStderrLoggingEnabled(c.enabled);
        ::testing::internal::CaptureStderr();
        OVLLogMessage(logger_, nullptr, "echo me", c.force);
        std::string console = ::testing::internal::GetCapturedStderr();
        // The echo is the bare message and a newline, without the time and process prefix written
        // to the file.
        EXPECT_EQ(console == "echo me\n", c.echoed) << console;
    }
    // The file receives every entry whatever the console does.
    EXPECT_EQ(currentEntries().size(), std::size(cases));
}

TEST_F(OVLLoggerTest, AnUnusableLogFolderStillEchoesAndNeverWrites) {
    fs::create_directories(logs_.parent_path());
    // A regular file at the folder's path makes creating the log folder fail.
    std::ofstream(logs_) << "a file where the folder should be";
    ::testing::internal::CaptureStderr();
    logger_.prepare();
    OVLLogMessage(logger_, nullptr, "still visible");
    logger_.flush();
    std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        console.find("Orvanelle: Couldn't create log directory! All debug messages will be sent to stderr!"),
        std::string::npos);
    EXPECT_NE(console.find("still visible"), std::string::npos);
    // The file placed at that path stays a file and is not replaced by a folder.
    EXPECT_TRUE(fs::is_regular_file(logs_));
}

}  // namespace
}  // namespace orv
