/*
 * Tests how OVLCodec parses server strings of three slash-separated integers. It also covers the
 * single shared object kept per distinct string, the log lines for failed parses and string
 * comparisons, and lookups from many threads at once.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "OVLModel/OVLCodec.h"
#include "fakes/LogCapture.h"

using namespace orv;

namespace {
constexpr const char* kParseError =
    "[Codec]: Error while parsing codec information from the server (invalid string: ";
}

TEST(OVLCodec, ParsesServerStrings) {
    struct Case {
        const char* text;
        bool parses;
        int64_t video, audio, container;
    };
    // Leading blanks, a sign, and trailing text after the digits are accepted. Values beyond the
    // 64-bit range clamp to its ends, and a field with no number reads as 0 as long as some field
    // has one. Anything but exactly three fields fails.
    const Case cases[] = {
        {"0/0/0", true, 0, 0, 0},
        {"1/2/3", true, 1, 2, 3},
        {" 7/-1/2kbps", true, 7, -1, 2},
        {"+4/\t5/6", true, 4, 5, 6},
        {"x/y/3", true, 0, 0, 3},  // one number is enough
        {"99999999999999999999/0/0", true, INT64_MAX, 0, 0},
        {"-99999999999999999999/0/0", true, INT64_MIN, 0, 0},
        {"1/2", false, 0, 0, 0},
        {"1/2/3/4", false, 0, 0, 0},
        {"a/b/c", false, 0, 0, 0},
        {"//", false, 0, 0, 0},
        {"- 5/+/x", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    // A fresh LogCapture per case holds only that case's messages, and the parse error is expected
    // exactly for the failing cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fakes::LogCapture log;
        const OVLCodec* codec = OVLCodec::codecWithServerString(c.text);
        ASSERT_EQ(codec != nullptr, c.parses);
        EXPECT_EQ(log.contains(std::string(kParseError) + c.text + ")"), !c.parses);
        if (!codec) continue;
        EXPECT_EQ(codec->videoCodec(), c.video);
        EXPECT_EQ(codec->audioCodec(), c.audio);
        EXPECT_EQ(codec->container(), c.container);
        EXPECT_EQ(codec->serverString(), c.text);
        EXPECT_EQ(codec->description(), c.text);
        EXPECT_EQ(codec->hash(), std::hash<std::string>()(c.text));
    }
}

TEST(OVLCodec, OneObjectPerStringAndBadStringsAreParsedAgain) {
    const OVLCodec* a = OVLCodec::codecWithServerString("5/6/7");
    // Equal strings give the same pointer, so codecs can be compared by address.
    EXPECT_EQ(OVLCodec::codecWithServerString("5/6/7"), a);
    EXPECT_NE(OVLCodec::codecWithServerString("5/6/8"), a);
    EXPECT_TRUE(a->isEqual(a));
    EXPECT_FALSE(a->isEqual(OVLCodec::codecWithServerString("5/6/8")));

    fakes::LogCapture log;
    EXPECT_FALSE(OVLCodec::codecWithServerString("bad"));
    EXPECT_FALSE(OVLCodec::codecWithServerString("bad"));
    // Failures are not remembered: each call parses and logs again, hence two messages.
    EXPECT_EQ(log.count(std::string(kParseError) + "bad)"), 2u);
}

TEST(OVLCodec, ComparingWithAStringWorksButIsLogged) {
    const OVLCodec* codec = OVLCodec::codecWithServerString("1/2/3");
    fakes::LogCapture log;
    EXPECT_TRUE(codec->isEqual(std::string("1/2/3")));
    EXPECT_FALSE(codec->isEqual(std::string("1/2/4")));
    // Each comparison with a plain string logs the marker once, whether or not it matches.
    EXPECT_EQ(log.count("FIXME: CODEC AS STRING!!"), 2u);
}

TEST(OVLCodec, ListsSkipStringsThatDoNotParse) {
    auto codecs = OVLCodec::codecsArrayWithArray({"1/1/1", "bad", "0/0/0"});
    ASSERT_EQ(codecs.size(), 2u);
    EXPECT_EQ(codecs[0], OVLCodec::codecWithServerString("1/1/1"));
    EXPECT_EQ(OVLCodec::codecStringsArrayWithCodecArray(codecs),
              (std::vector<std::string>{"1/1/1", "0/0/0"}));
}

TEST(OVLCodec, InterningIsSafeFromManyThreads) {
    constexpr int kThreads = 8;
    std::vector<std::vector<const OVLCodec*>> seen(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i)
                seen[t].push_back(OVLCodec::codecWithServerString(fmt::format("{}/9/9", i)));
        });
    }
    // Released only after every thread exists, so their first lookups overlap.
    go = true;
    for (auto& th : threads) th.join();
    // Every thread must get the same pointer for each string, so each string maps to a single
    // object even when it is first asked for concurrently.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

