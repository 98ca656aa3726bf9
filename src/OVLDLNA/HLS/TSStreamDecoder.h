#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orv {

class BitStreamReader;
struct _ts_program_t;

// One elementary stream of a program map.
struct _ts_stream_t {
    int32_t pid = 0;
    int32_t type = 0;  // 0x1B H.264, 0x0F AAC (ADTS)
    _ts_program_t* program = nullptr;
};

// One program of the program association table.
struct _ts_program_t {
    uint32_t number = 0;
    uint32_t pmtPID = 0;
    uint32_t streamCount = 0;  // 0 until the program map has been read
    std::vector<std::unique_ptr<_ts_stream_t>> streams;
};

struct _ts_pat_t {
    uint32_t programCount = 0;
    std::vector<std::unique_ptr<_ts_program_t>> programs;
};

// Follows a transport stream just far enough to fix its AAC audio in place: a PES header
// with PTS and DTS keeps the PTS only (same length), and every ADTS header is marked
// MPEG-2. Nothing else changes and no packet is added or removed. One decoder per
// continuous stream, packets in stream order, one thread at a time.
class TSStreamDecoder {
public:
    static constexpr uint8_t kStreamTypeH264 = 0x1B;
    static constexpr uint8_t kStreamTypeAAC = 0x0F;

    TSStreamDecoder() = default;
    virtual ~TSStreamDecoder() = default;

    // `length` is 188, or 192 for a unit whose packet follows four zero bytes.
    bool decodePacket(uint8_t* packet, size_t length = 188);

    uint32_t packetSize() const { return packetSize_; }
    uint32_t audioPID() const { return audioPID_; }
    const _ts_pat_t* programTable() const { return pat_.get(); }

private:
    void parsePAT(BitStreamReader& reader);
    void parsePMT(BitStreamReader& reader, _ts_program_t& program);
    void fixAudioPESHeader(BitStreamReader& reader, const _ts_stream_t& stream);
    void fixADTSHeaders(BitStreamReader& reader);
    _ts_program_t* programForPMTPID(uint32_t pid) const;
    _ts_stream_t* streamForPID(uint32_t pid) const;

    uint8_t adtsHeader_[7] = {};
    uint32_t adtsHeaderLength_ = 0;
    int32_t adtsSkip_ = 0;
    // Set when the walk lost the ADTS framing; it waits for the next audio PES start.
    bool adtsLost_ = false;
    uint32_t audioPID_ = 0;
    std::unique_ptr<_ts_pat_t> pat_;
    uint32_t packetSize_ = 188;
};

}  // namespace orv
