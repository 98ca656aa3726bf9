/*
 * Builds one mirroring-stream frame by writing the 40-byte header field by field and then copying
 * the fragment bytes after it.
 */
#include "OVLDLNA/Server/CMAFChunkFrame.h"

namespace orv {

namespace {

// Appends the low bytes of value, least significant first; for example 0x0102 with 4 bytes appends
// 02 01 00 00.
void putLittleEndian(platform::Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::optional<platform::Bytes> CMAFChunkFrame::frameWithFragment(const CMAFFragment& fragment) {
    const platform::Bytes& data = fragment.data;
    if (data.size() > kMaxFragmentLength) return std::nullopt;
    platform::Bytes frame;
    frame.reserve(kHeaderLength + data.size());
    frame.insert(frame.end(), std::begin(kMagic), std::end(kMagic));
    putLittleEndian(frame, data.size(), 4);
    // Signed fields are cast to uint64_t, so a negative value is written in two's complement.
    putLittleEndian(frame, uint64_t(fragment.startCTS), 8);
    putLittleEndian(frame, uint64_t(fragment.duration), 8);
    putLittleEndian(frame, uint64_t(fragment.sequenceNumber), 8);
    putLittleEndian(frame, uint64_t(fragment.flags), 8);
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

}  // namespace orv
