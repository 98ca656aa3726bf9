/*
 * Turns one Annex B access unit into a sample of length-prefixed NAL units. Any SPS and PPS are
 * pulled out of the data into a shared H264ParameterSets that the caller carries from unit to
 * unit. Access-unit delimiters are dropped, and every other unit is copied behind a 4-byte length.
 */
#include "app/pipeline/H264SampleBuffer.h"

#include <algorithm>

#include "app/pipeline/H264NALUnits.h"

namespace orv {

namespace {

constexpr uint8_t kNalTypeAUD = 9;
constexpr uint8_t kNalTypeSPS = 7;
constexpr uint8_t kNalTypePPS = 8;

bool sameBytes(const std::vector<uint8_t>& a, std::span<const uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::optional<H264SampleBuffer> H264SampleBuffer::fromAnnexB(std::span<const uint8_t> accessUnit,
                                                             bool isKeyFrame, uint64_t ptsNSec,
                                                             std::shared_ptr<const H264ParameterSets>& current) {
    H264SampleBuffer sample;
    sample.ptsNSec = ptsNSec;
    sample.dependsOnOthers = !isKeyFrame;
    sample.data.reserve(accessUnit.size() + 16);
    std::optional<std::span<const uint8_t>> sps, pps;
    for (auto unit : H264NALUnits::splitAnnexB(accessUnit)) {
        // The low five bits of the first header byte give the NAL unit type.
        const uint8_t type = unit[0] & 0x1F;
        if (type == kNalTypeSPS) {
            sps = unit;
        } else if (type == kNalTypePPS) {
            pps = unit;
        } else if (type != kNalTypeAUD) {
            H264NALUnits::appendLengthPrefixed(unit, sample.data);
        }
    }
    const bool spsChanged = sps && (!current || !sameBytes(current->sps, *sps));
    const bool ppsChanged = pps && (!current || !sameBytes(current->pps, *pps));
    if (spsChanged || ppsChanged) {
        // A fresh object is copied from the current sets, so a unit carrying only a PPS keeps the
        // earlier SPS, and samples already holding the old pointer see no change.
        auto sets = std::make_shared<H264ParameterSets>(current ? *current : H264ParameterSets{});
        if (sps) sets->sps.assign(sps->begin(), sps->end());
        if (pps) sets->pps.assign(pps->begin(), pps->end());
        current = std::move(sets);
    }
    // The sets are updated before this check, so a unit holding only parameter sets still moves
    // `current` for the next unit.
    if (sample.data.empty()) return std::nullopt;
    sample.parameterSets = current;
    return sample;
}

}  // namespace orv
