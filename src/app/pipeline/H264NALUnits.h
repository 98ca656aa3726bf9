#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orv {

// The two ways H.264 NAL units are framed: Annex B (start codes; libx264, MPEG-TS) and
// length-prefixed (big-endian lengths; compression sessions, MP4 samples). The one place
// that converts between them.
class H264NALUnits {
public:
    static constexpr int kLengthCodeSize = 4;

    // The units of an Annex B stream (3- or 4-byte start codes), without their start codes.
    static std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> stream);

    // Whether an Annex B access unit carries an IDR slice: a decoder can start there.
    static bool containsIDRSlice(std::span<const uint8_t> stream);

    static void appendAnnexB(std::span<const uint8_t> unit, std::vector<uint8_t>& out);
    static void appendLengthPrefixed(std::span<const uint8_t> unit, std::vector<uint8_t>& out);

    // Appends the length-prefixed units of `data` to `out` behind 4-byte start codes. False at
    // the first unit that does not fit in `data`; the units before it stay appended.
    static bool appendAnnexBFromLengthPrefixed(std::span<const uint8_t> data, int lengthCodeSize,
                                               std::vector<uint8_t>& out);
    // Nothing unless every unit fits.
    static std::optional<std::vector<uint8_t>> annexBFromLengthPrefixed(std::span<const uint8_t> data,
                                                                        int lengthCodeSize);
    static std::vector<uint8_t> lengthPrefixedFromAnnexB(std::span<const uint8_t> stream);
    // Whether `data` is a whole number of length-prefixed units.
    static bool isLengthPrefixed(std::span<const uint8_t> data, int lengthCodeSize);

    // The MP4 decoder configuration record (avcC) for one SPS and one PPS with 4-byte lengths;
    // empty when the SPS is too short to carry profile and level.
    static std::vector<uint8_t> avcDecoderConfigurationRecord(std::span<const uint8_t> sps,
                                                              std::span<const uint8_t> pps);
};

}  // namespace orv
