/*
 * Builds one framed chunk: the magic bytes, then the fragment's length and the chunk's start CTS,
 * duration, sequence number and flags in little-endian order, then the fragment's bytes.
 */
#include "OVLDLNA/CMAFChunkFrame.h"

namespace orv {

namespace {

void putLittleEndian(platform::Bytes& out, uint64_t value, int bytes) {
    // Appends the low `bytes` bytes, least significant first: 0x0102 written with 4 gives 02 01 00
    // 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::optional<platform::Bytes> CMAFChunkFrame::frameWithFragment(const platform::Bytes& fragment) const {
    // A fragment longer than kMaxFragmentLength gets no frame at all.
    if (fragment.size() > kMaxFragmentLength) return std::nullopt;
    platform::Bytes frame;
    frame.reserve(kHeaderLength + fragment.size());
    frame.insert(frame.end(), std::begin(kMagic), std::end(kMagic));
    putLittleEndian(frame, fragment.size(), 4);
    putLittleEndian(frame, startCTS, 8);
    putLittleEndian(frame, duration, 8);
    putLittleEndian(frame, sequenceNumber, 8);
    putLittleEndian(frame, flags, 8);
    frame.insert(frame.end(), fragment.begin(), fragment.end());
    return frame;
}

}  // namespace orv
