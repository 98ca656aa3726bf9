#pragma once

#include <cstdint>
#include <optional>

#include "OVLDLNA/Server/CMAFFragment.h"
#include "platform/Value.h"

namespace orv {

// The unit of the live mirroring stream: a 40-byte little-endian header with the
// fragment's timing, then the CMAF fragment itself.
//   0 "KWEN" | 4 u32 length | 8 startCTS | 16 duration | 24 sequenceNumber | 32 flags | 40 fragment
struct CMAFChunkFrame {
    static constexpr uint8_t kMagic[4] = {'K', 'W', 'E', 'N'};
    static constexpr size_t kHeaderLength = 40;
    static constexpr uint64_t kMaxFragmentLength = UINT32_MAX;

    // The whole frame, or empty when the fragment is too long for the 32-bit length.
    static std::optional<platform::Bytes> frameWithFragment(const CMAFFragment& fragment);
};

}  // namespace orv
