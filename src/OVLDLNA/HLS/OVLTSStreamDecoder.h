#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orv {

class TSStreamDecoder;

// The packet fixer as the HLS re-packer holds it: one per continuous stream.
class OVLTSStreamDecoder {
public:
    OVLTSStreamDecoder();
    ~OVLTSStreamDecoder();

    // Fixes one packet (188 bytes, or a 192-byte unit) in place.
    void decodePacket(uint8_t* packet, size_t length = 188);

private:
    std::unique_ptr<TSStreamDecoder> decoder_;
};

}  // namespace orv
