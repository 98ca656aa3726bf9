#include "app/pipeline/H264SampleBuffer.h"

namespace orv {

namespace {

constexpr uint8_t kNalTypeAUD = 9;
constexpr uint8_t kNalTypeSPS = 7;
constexpr uint8_t kNalTypePPS = 8;

// Offset of the byte after the next start code at or after `from`, or size when none.
size_t nextStartCodeEnd(std::span<const uint8_t> s, size_t from, size_t* startCodeBegin) {
    for (size_t i = from; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            *startCodeBegin = (i > from && s[i - 1] == 0) ? i - 1 : i;
            return i + 3;
        }
    }
    *startCodeBegin = s.size();
    return s.size();
}

}  // namespace

std::vector<std::span<const uint8_t>> H264SampleBuffer::splitAnnexB(std::span<const uint8_t> stream) {
    std::vector<std::span<const uint8_t>> units;
    size_t begin = 0;
    size_t payload = nextStartCodeEnd(stream, 0, &begin);
    while (payload < stream.size()) {
        size_t nextBegin = 0;
        size_t nextPayload = nextStartCodeEnd(stream, payload, &nextBegin);
        size_t end = nextBegin;
        // A NAL unit ends in its stop bit; zero bytes after it are trailing padding.
        while (end > payload && stream[end - 1] == 0) --end;
        if (end > payload) units.push_back(stream.subspan(payload, end - payload));
        payload = nextPayload;
    }
    return units;
}

std::optional<H264SampleBuffer> H264SampleBuffer::fromAnnexB(std::span<const uint8_t> accessUnit,
                                                             bool isKeyFrame, uint64_t ptsNSec,
                                                             std::vector<uint8_t>& sps,
                                                             std::vector<uint8_t>& pps) {
    H264SampleBuffer sample;
    sample.ptsNSec = ptsNSec;
    sample.dependsOnOthers = !isKeyFrame;
    for (auto unit : splitAnnexB(accessUnit)) {
        const uint8_t type = unit[0] & 0x1F;
        if (type == kNalTypeSPS) {
            sps.assign(unit.begin(), unit.end());
        } else if (type == kNalTypePPS) {
            pps.assign(unit.begin(), unit.end());
        } else if (type != kNalTypeAUD) {
            const uint32_t n = static_cast<uint32_t>(unit.size());
            const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                       static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            sample.data.insert(sample.data.end(), length, length + 4);
            sample.data.insert(sample.data.end(), unit.begin(), unit.end());
        }
    }
    if (sample.data.empty()) return std::nullopt;
    sample.sps = sps;
    sample.pps = pps;
    return sample;
}

}  // namespace orv
