/*
 * Tests OVLGzipUtility::gzipData by decompressing its output with a test gunzip and comparing the
 * result with the input. Empty input yields no result. Every other input, compressible or not,
 * must come back as a gzip stream with the magic bytes 0x1f 0x8b and the original contents.
 */
#include <gtest/gtest.h>

#include <random>

#include "fakes/Gunzip.h"
#include "OVLCommon/OVLGzipUtility.h"

namespace orv {
namespace {

// Bytes from a fixed seed, so a failure repeats on every run; data like this does not compress.
std::string randomBytes(size_t n) {
    std::mt19937 rng(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Repeats one log line and cuts it to exactly n bytes, which gives text that compresses to well
// under a quarter of its size.
std::string repeatedLog(size_t n) {
    std::string s;
    while (s.size() < n) s += "2024-01-01 10:00:00.000 orvanelle[42:1a2b] [Renderer:0x55d0] Polling state\n";
    s.resize(n);
    return s;
}

TEST(OVLGzipUtility, EmptyInputGivesNothing) { EXPECT_FALSE(OVLGzipUtility::gzipData({})); }

TEST(OVLGzipUtility, EveryInputRoundTripsAsGzip) {
    struct Case {
        const char* name;
        std::string input;
        bool compressible;
    };
    // Tiny and incompressible inputs are those a buffer of 1.01 x input + 12 cannot hold.
    const Case cases[] = {
        {"one byte", "x", false},
        {"short text", "Log sent.\n", false},
        {"random 64 KiB", randomBytes(64 * 1024), false},
        {"random 1 MiB", randomBytes(1024 * 1024), false},
        {"log text 2 MiB", repeatedLog(2 * 1024 * 1024), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gz = OVLGzipUtility::gzipData(platform::Bytes(c.input.begin(), c.input.end()));
        ASSERT_TRUE(gz);
        // 18 bytes is the smallest gzip stream: a 10-byte header plus an 8-byte trailer.
        ASSERT_GE(gz->size(), 18u);
        EXPECT_EQ((*gz)[0], 0x1f);
        EXPECT_EQ((*gz)[1], 0x8b);
        auto back = fakes::gunzip(std::string(gz->begin(), gz->end()));
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == c.input);
        if (c.compressible) {
            EXPECT_LT(gz->size(), c.input.size() / 4);
        }
    }
}

}  // namespace
}  // namespace orv
