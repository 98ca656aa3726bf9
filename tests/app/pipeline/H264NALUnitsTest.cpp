/*
 * Checks the static H264NALUnits helpers. They move H.264 NAL units between length-prefixed form
 * and Annex B start-code form, and build an AVC decoder configuration record from one SPS and one
 * PPS. Each table case pairs an input with its expected conversion, or with nullopt when the input
 * is malformed. isLengthPrefixed must agree with whether that conversion succeeds.
 */
#include "app/pipeline/H264NALUnits.h"

#include <gtest/gtest.h>

#include <optional>

namespace orv {
namespace {

using Bytes = std::vector<uint8_t>;

// annexB holds nullopt when the input must be rejected as a whole.
struct LengthCodeCase {
    const char* name;
    Bytes input;
    int codeSize;
    std::optional<Bytes> annexB;
};

TEST(H264NALUnits, LengthCodesBecomeStartCodes) {
    // Whatever the input code size, each unit comes out behind a 4-byte start code. "Length past
    // the end" claims 9 bytes with one left. "Cut inside a code" leaves two bytes of a 4-byte
    // length. A code size of 5 is rejected outright.
    const LengthCodeCase cases[] = {
        {"two units, 4-byte codes",
         {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 1, 0x41},
         4,
         Bytes{0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41}},
        {"2-byte codes", {0, 3, 0x65, 1, 2}, 2, Bytes{0, 0, 0, 1, 0x65, 1, 2}},
        {"1-byte codes", {1, 0x41, 1, 0x41}, 1, Bytes{0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x41}},
        {"length past the end", {0, 0, 0, 9, 0x65}, 4, std::nullopt},
        {"cut inside a code", {0, 0, 0, 1, 0x65, 0, 0}, 4, std::nullopt},
        {"code size 5", {0, 0, 0, 0, 1, 0x65}, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(H264NALUnits::annexBFromLengthPrefixed(c.input, c.codeSize), c.annexB);
        // The check passes exactly when the conversion produces a value.
        EXPECT_EQ(H264NALUnits::isLengthPrefixed(c.input, c.codeSize), c.annexB.has_value());
    }
    // Appending keeps the units before a broken one.
    Bytes out;
    // The second unit claims 9 bytes with one left: the call fails, yet the first unit stays
    // appended to out.
    EXPECT_FALSE(H264NALUnits::appendAnnexBFromLengthPrefixed(Bytes{0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x65}, 4, out));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x41}));
}

// Both directions: 3- and 4-byte start codes, trailing zero padding and a leading
// zero byte come back as the bare units, each behind a 4-byte length.
TEST(H264NALUnits, AnnexBRoundTrips) {
    // Four units: a delimiter, an SPS, a slice and an SEI. The two zeros before the last 4-byte
    // start code count as padding, not slice data.
    const Bytes stream{0, 0, 0, 1, 0x09, 0xF0,             // 4-byte start code
                       0, 0, 1, 0x67, 0x42, 0x00, 0x1E,    // 3-byte start code
                       0, 0, 1, 0x65, 0x11, 0x22, 0, 0,    // trailing zero bytes
                       0, 0, 0, 1, 0x06, 0x05};
    const auto units = H264NALUnits::splitAnnexB(stream);
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 0x11, 0x22}));
    // Each unit gets a big-endian 4-byte length: 2, 4, 3 and 2 bytes.
    const Bytes prefixed = H264NALUnits::lengthPrefixedFromAnnexB(stream);
    EXPECT_EQ(prefixed, (Bytes{0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 4, 0x67, 0x42, 0x00, 0x1E,
                               0, 0, 0, 3, 0x65, 0x11, 0x22, 0, 0, 0, 2, 0x06, 0x05}));
    // Converting back gives 4-byte start codes throughout, including where the input had 3-byte
    // ones.
    EXPECT_EQ(H264NALUnits::annexBFromLengthPrefixed(prefixed, 4),
              (Bytes{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E,
                     0, 0, 0, 1, 0x65, 0x11, 0x22, 0, 0, 0, 1, 0x06, 0x05}));
    // Zero bytes alone contain no start code, so no units come out.
    EXPECT_TRUE(H264NALUnits::splitAnnexB(Bytes{0, 0, 0, 0}).empty());
}

TEST(H264NALUnits, DecoderConfigurationRecord) {
    const Bytes mainSps{0x67, 0x4D, 0x40, 0x1F, 0xAA}, highSps{0x67, 0x64, 0x00, 0x28, 0xBB}, pps{0x68, 0xCE};
    // The record is version 1, then SPS bytes 1 to 3 (profile, constraints, level). Then 0xFF for
    // 4-byte lengths, 0xE1 for one SPS, a 16-bit length of 5 and the SPS, then a PPS count of 1, a
    // length of 2 and the PPS.
    EXPECT_EQ(H264NALUnits::avcDecoderConfigurationRecord(mainSps, pps),
              (Bytes{1, 0x4D, 0x40, 0x1F, 0xFF, 0xE1, 0, 5, 0x67, 0x4D, 0x40, 0x1F, 0xAA, 1, 0, 2, 0x68, 0xCE}));
    // High profile: 4:2:0, 8-bit luma and chroma, no SPS extensions.
    EXPECT_EQ(H264NALUnits::avcDecoderConfigurationRecord(highSps, pps),
              (Bytes{1, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0, 5, 0x67, 0x64, 0x00, 0x28, 0xBB, 1, 0, 2, 0x68, 0xCE,
                     0xFD, 0xF8, 0xF8, 0}));
    // An SPS too short to hold its profile and level bytes, or an empty PPS, gives no record.
    EXPECT_TRUE(H264NALUnits::avcDecoderConfigurationRecord(Bytes{0x67, 0x42}, pps).empty());
    EXPECT_TRUE(H264NALUnits::avcDecoderConfigurationRecord(mainSps, Bytes{}).empty());
}

}  // namespace
}  // namespace orv
