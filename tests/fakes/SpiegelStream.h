#pragma once

#include <cstdint>
#include <string>

#include "OVLDLNA/Server/CMAFChunkFrame.h"
#include "OVLDLNA/Server/OVLCMAFResponse.h"

namespace orv::fakes {

// What a receiver does with "/spiegel": undo the scrambling and join the payloads of the
// complete framed units into one fragmented MP4. Answers how many units there were; the
// first unit's flags go to `firstFlags` when given.
inline int unframeSpiegel(const std::string& wire, std::string& mp4, uint64_t* firstFlags = nullptr) {
    const auto readLE = [](const std::string& s, size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + size_t(i)]);
        return v;
    };
    std::string plain = wire;
    for (auto& c : plain) c = char(uint8_t(c) ^ OVLCMAFResponse::kScrambleKey);
    int units = 0;
    size_t at = 0;
    while (at + CMAFChunkFrame::kHeaderLength <= plain.size() && plain.compare(at, 4, "KWEN") == 0) {
        const size_t length = readLE(plain, at + 4, 4);
        if (units == 0 && firstFlags) *firstFlags = readLE(plain, at + 32, 8);
        if (at + CMAFChunkFrame::kHeaderLength + length > plain.size()) break;
        mp4.append(plain, at + CMAFChunkFrame::kHeaderLength, length);
        at += CMAFChunkFrame::kHeaderLength + length;
        ++units;
    }
    return units;
}

}  // namespace orv::fakes
