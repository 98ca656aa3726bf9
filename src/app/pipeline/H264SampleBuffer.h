#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orv {

// The SPS and PPS of one encoder configuration, without start codes.
struct H264ParameterSets {
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
};

// One compressed H.264 access unit as a hardware encoder session hands it out: the NAL
// units each behind a 4-byte big-endian length, the parameter sets kept apart (as a format
// description would), the presentation time and the dependency flag.
struct H264SampleBuffer {
    std::vector<uint8_t> data;  // length-prefixed NAL units, no parameter sets, no delimiters
    // Shared by every sample of one configuration: made when the encoder's sets change, not
    // per frame.
    std::shared_ptr<const H264ParameterSets> parameterSets;
    uint64_t ptsNSec = 0;
    bool dependsOnOthers = true;  // false for a key frame

    bool isKeyFrame() const { return !dependsOnOthers; }

    // Builds a sample from an Annex B access unit. Parameter sets found in the unit that
    // differ from `current` (the sets carried from earlier units) replace it; access-unit
    // delimiters are left out. Answers nothing when the unit holds no other NAL unit.
    static std::optional<H264SampleBuffer> fromAnnexB(std::span<const uint8_t> accessUnit, bool isKeyFrame,
                                                      uint64_t ptsNSec,
                                                      std::shared_ptr<const H264ParameterSets>& current);
};

}  // namespace orv
