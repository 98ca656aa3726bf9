/*
 * Converts H.264 NAL units between the Annex B form, where each unit follows a start code, and the
 * length-prefixed form, where each unit follows its big-endian length. splitAnnexB finds units by
 * scanning for start codes with nextStartCodeEnd, while the length-prefixed side goes through
 * forEachLengthPrefixed, which checks each unit as it walks. The file also builds an AVC decoder
 * configuration record from an SPS and a PPS, and tests a stream for IDR slices.
 */
#include "app/pipeline/H264NALUnits.h"

namespace orv {

namespace {

// Start codes are always written as four bytes, whatever length the input's start codes had.
constexpr uint8_t kStartCode[] = {0x00, 0x00, 0x00, 0x01};

// Offset of the byte after the next start code at or after `from`, or size when none.
size_t nextStartCodeEnd(std::span<const uint8_t> s, size_t from, size_t* startCodeBegin) {
    // Matches the 3-byte code 00 00 01 and takes one zero byte before it as part of a 4-byte code.
    // Example: 00 00 00 01 65 scanned from 0 matches at 1, sets startCodeBegin to 0 and returns 4.
    for (size_t i = from; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            *startCodeBegin = (i > from && s[i - 1] == 0) ? i - 1 : i;
            return i + 3;
        }
    }
    *startCodeBegin = s.size();
    return s.size();
}

// Walks the length-prefixed units; false at the first that does not fit.
template <typename Visit>
bool forEachLengthPrefixed(std::span<const uint8_t> data, int lengthCodeSize, Visit visit) {
    // Only prefix sizes 1 to 4 are accepted; any other size fails before any unit is visited.
    if (lengthCodeSize < 1 || lengthCodeSize > 4) return false;
    size_t i = 0;
    while (i < data.size()) {
        if (data.size() - i < size_t(lengthCodeSize)) return false;
        size_t length = 0;
        // The length is read big-endian. Example: with a size of 4, the bytes 00 00 00 02 65 88
        // give the 2-byte unit 65 88. A zero length visits an empty unit.
        for (int k = 0; k < lengthCodeSize; ++k) length = (length << 8) | data[i++];
        // Units visited before a failing one stay visited; empty data succeeds with no visits.
        if (length > data.size() - i) return false;
        visit(data.subspan(i, length));
        i += length;
    }
    return true;
}

}  // namespace

std::vector<std::span<const uint8_t>> H264NALUnits::splitAnnexB(std::span<const uint8_t> stream) {
    std::vector<std::span<const uint8_t>> units;
    size_t begin = 0;
    // Bytes before the first start code are skipped.
    size_t payload = nextStartCodeEnd(stream, 0, &begin);
    while (payload < stream.size()) {
        size_t nextBegin = 0;
        size_t nextPayload = nextStartCodeEnd(stream, payload, &nextBegin);
        size_t end = nextBegin;
        // A NAL unit ends in its stop bit; zero bytes after it are trailing padding.
        while (end > payload && stream[end - 1] == 0) --end;
        // A unit that is empty, or all zeros, is dropped.
        if (end > payload) units.push_back(stream.subspan(payload, end - payload));
        payload = nextPayload;
    }
    return units;
}

void H264NALUnits::appendAnnexB(std::span<const uint8_t> unit, std::vector<uint8_t>& out) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), unit.begin(), unit.end());
}

void H264NALUnits::appendLengthPrefixed(std::span<const uint8_t> unit, std::vector<uint8_t>& out) {
    // The prefix is always 4 bytes, whatever lengthCodeSize elsewhere says, and the size is cast
    // to 32 bits.
    const auto n = static_cast<uint32_t>(unit.size());
    const uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), length, length + 4);
    out.insert(out.end(), unit.begin(), unit.end());
}

bool H264NALUnits::appendAnnexBFromLengthPrefixed(std::span<const uint8_t> data, int lengthCodeSize,
                                                  std::vector<uint8_t>& out) {
    return forEachLengthPrefixed(data, lengthCodeSize, [&](std::span<const uint8_t> unit) { appendAnnexB(unit, out); });
}

std::optional<std::vector<uint8_t>> H264NALUnits::annexBFromLengthPrefixed(std::span<const uint8_t> data,
                                                                           int lengthCodeSize) {
    std::vector<uint8_t> out;
    // The reservation is only an estimate; on failure the partial output is discarded and nullopt
    // is returned.
    out.reserve(data.size() + data.size() / 64 + 16);
    if (!appendAnnexBFromLengthPrefixed(data, lengthCodeSize, out)) return std::nullopt;
    return out;
}

std::vector<uint8_t> H264NALUnits::lengthPrefixedFromAnnexB(std::span<const uint8_t> stream) {
    std::vector<uint8_t> out;
    out.reserve(stream.size() + 16);
    for (auto unit : splitAnnexB(stream)) appendLengthPrefixed(unit, out);
    return out;
}

bool H264NALUnits::isLengthPrefixed(std::span<const uint8_t> data, int lengthCodeSize) {
    return forEachLengthPrefixed(data, lengthCodeSize, [](std::span<const uint8_t>) {});
}

std::vector<uint8_t> H264NALUnits::avcDecoderConfigurationRecord(std::span<const uint8_t> sps,
                                                                 std::span<const uint8_t> pps) {
    // Returns an empty record when the SPS is too short to supply the profile, constraint and
    // level bytes that follow its NAL header, when the PPS is empty, or when either is too large
    // for the 16-bit size fields.
    if (sps.size() < 4 || pps.empty() || sps.size() > 0xFFFF || pps.size() > 0xFFFF) return {};
    std::vector<uint8_t> record{1, sps[1], sps[2], sps[3],
                                0xFC | (kLengthCodeSize - 1),  // reserved bits, length size - 1
                                0xE0 | 1};                     // reserved bits, one SPS
    record.push_back(uint8_t(sps.size() >> 8));
    record.push_back(uint8_t(sps.size()));
    record.insert(record.end(), sps.begin(), sps.end());
    record.push_back(1);  // one PPS
    record.push_back(uint8_t(pps.size() >> 8));
    record.push_back(uint8_t(pps.size()));
    record.insert(record.end(), pps.begin(), pps.end());
    // High profiles carry the chroma format and bit depths: 4:2:0 at 8 bits, the only kind
    // our encoders make.
    const uint8_t profile = sps[1];
    // For these profiles four more bytes follow: chroma format 1, both bit-depth-minus-8 fields
    // set to 0, and no SPS extensions.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        record.insert(record.end(), {uint8_t(0xFC | 1), uint8_t(0xF8 | 0), uint8_t(0xF8 | 0), 0});
    }
    return record;
}

// nal_unit_type is the low 5 bits of a unit's first byte, and type 5 is an IDR slice.
bool H264NALUnits::containsIDRSlice(std::span<const uint8_t> stream) {
    for (auto unit : splitAnnexB(stream))
        if (!unit.empty() && (unit[0] & 0x1F) == 5) return true;
    return false;
}

}  // namespace orv
