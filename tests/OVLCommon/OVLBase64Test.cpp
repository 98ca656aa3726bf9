/*
 * Tests OVLBase64 encode and decode three ways: fixed pairs of text and encoding checked in both
 * directions, a round trip for every length from 0 to 300 bytes, and a table of malformed inputs
 * that decode must reject with std::nullopt rather than a partial result.
 */
#include "OVLCommon/OVLBase64.h"

#include <gtest/gtest.h>

#include <random>

using namespace orv;

namespace {
// Copies the characters of s into a byte vector so that text literals can be compared with what
// decode returns; an empty string gives an empty vector.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(OVLBase64, KnownVectors) {
    const std::pair<const char*, const char*> kCases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : kCases) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(OVLBase64::encode(bytes(plain)), encoded);
        EXPECT_EQ(OVLBase64::decode(std::string(encoded)), bytes(plain));
    }
}

TEST(OVLBase64, RoundTripsEveryLengthAndByte) {
    std::mt19937 random(7);
    for (size_t length = 0; length <= 300; ++length) {
        std::vector<uint8_t> data(length);
        // For lengths below 256 the first byte is the length itself, so each value from 1 to 255
        // appears as a leading byte somewhere in the loop. The fixed seed 7 makes the remaining
        // bytes the same on every run.
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(length < 256 && i == 0 ? length : random());
        const std::string text = OVLBase64::encode(data);
        // Padded output has four characters for each started group of three bytes: length 4 gives
        // (4 + 2) / 3 * 4 = 8.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        ASSERT_EQ(OVLBase64::decode(text), data) << "length " << length;
    }
}

TEST(OVLBase64, RefusesWhatIsNotBase64) {
    const std::pair<std::string, const char*> kInvalid[] = {
        {"Zm9vY", "length not a multiple of 4"},
        {"Zg", "too short"},
        {std::string("Zm9\x80", 4), "byte 0x80"},
        {std::string("Zm9\xff", 4), "byte 0xff"},
        {std::string("Zm\0v", 4), "NUL"},
        {"Zm=v", "fill inside"},
        {"Zm 9", "blank"},
        {"Zm9v\nZg==", "line break"},
        {"Zm-_", "URL-safe alphabet"},
    };
    for (const auto& [text, why] : kInvalid) {
        SCOPED_TRACE(why);
        EXPECT_EQ(OVLBase64::decode(text), std::nullopt);
    }
    // A null buffer with a nonzero length is refused as well.
    EXPECT_EQ(OVLBase64::decode(nullptr, 4), std::nullopt);
    EXPECT_EQ(OVLBase64::decode("QQ=="), bytes("A"));  // two fill characters: one byte
}
