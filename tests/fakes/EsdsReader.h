#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orv::fakes {

// The AudioSpecificConfig inside an MPEG-4 elementary-stream descriptor, read independently of
// the muxer so that a test can decode what the encoder produced.
inline std::optional<std::vector<uint8_t>> audioSpecificConfigFromESDS(const std::vector<uint8_t>& esds) {
    size_t i = 0;
    auto header = [&](uint8_t tag, size_t& length) {
        if (i >= esds.size() || esds[i++] != tag) return false;
        length = 0;
        for (int k = 0; k < 4 && i < esds.size(); ++k) {
            const uint8_t b = esds[i++];
            length = (length << 7) | (b & 0x7F);
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    size_t length = 0;
    if (!header(0x03, length)) return std::nullopt;
    if (i + 3 > esds.size()) return std::nullopt;
    const uint8_t flags = esds[i + 2];
    i += 3;
    if (flags & 0x80) i += 2;                               // depends-on ES id
    if (flags & 0x40 && i < esds.size()) i += 1 + esds[i];  // URL
    if (flags & 0x20) i += 2;                               // OCR ES id
    if (!header(0x04, length)) return std::nullopt;
    i += 13;  // object type, stream type, buffer size, bit rates
    if (!header(0x05, length) || i + length > esds.size()) return std::nullopt;
    return std::vector<uint8_t>(esds.begin() + long(i), esds.begin() + long(i + length));
}

}  // namespace orv::fakes
