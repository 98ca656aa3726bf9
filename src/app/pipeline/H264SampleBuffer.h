#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orv {

// One compressed H.264 access unit as a hardware encoder session hands it out: the NAL
// units each behind a 4-byte big-endian length, the parameter sets kept apart (as a format
// description would), the presentation time and the dependency flag.
struct H264SampleBuffer {
    std::vector<uint8_t> data;  // length-prefixed NAL units, no parameter sets, no delimiters
    std::vector<uint8_t> sps;   // without start code
    std::vector<uint8_t> pps;   // without start code
    uint64_t ptsNSec = 0;
    bool dependsOnOthers = true;  // false for a key frame

    bool isKeyFrame() const { return !dependsOnOthers; }

    // Builds a sample from an Annex B access unit. Parameter sets found in the unit replace
    // `sps`/`pps` (the format description carried from earlier units); access-unit
    // delimiters are left out. Answers nothing when the unit holds no NAL unit.
    static std::optional<H264SampleBuffer> fromAnnexB(std::span<const uint8_t> accessUnit, bool isKeyFrame,
                                                      uint64_t ptsNSec, std::vector<uint8_t>& sps,
                                                      std::vector<uint8_t>& pps);

    // The NAL units of an Annex B byte stream (3- or 4-byte start codes), without their start
    // codes.
    static std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> stream);
};

}  // namespace orv
