#include "OVLDLNA/HLS/TSStreamDecoder.h"

#include "OVLDLNA/HLS/BitStreamReader.h"

namespace orv {

namespace {
constexpr size_t kPacket = 188;
constexpr uint32_t kMaxPrograms = 10;
constexpr uint32_t kNullPID = 0x1FFF;
}  // namespace

bool TSStreamDecoder::decodePacket(uint8_t* packet, size_t length) {
    if (!packet || length < kPacket) return false;
    BitStreamReader reader(packet, kPacket, true);
    uint32_t header = reader.readUInt32();
    if (header == 0) {
        packetSize_ = 192;
        // Only a caller that handed the whole unit lets the walk see its last four bytes.
        if (length >= kPacket + 4) reader.setLength(kPacket + 4);
        header = reader.readUInt32();
    }
    if ((header >> 24) != 0x47) return false;
    const bool unitStart = header & 0x400000;
    const uint32_t pid = (header >> 8) & 0x1FFF;
    const uint32_t adaptationControl = (header >> 4) & 0x3;

    if (pid == 0) {
        if (!pat_) parsePAT(reader);
        return true;
    }
    if (pid == kNullPID) return true;

    const bool hasPayload = adaptationControl != 2;
    if (adaptationControl == 3) reader.skip(reader.readByte());

    if (_ts_program_t* program = programForPMTPID(pid); program && program->streamCount == 0) {
        if (hasPayload) parsePMT(reader, *program);
        return true;
    }
    _ts_stream_t* stream = streamForPID(pid);
    if (!stream) return false;
    if (!hasPayload || reader.remaining() == 0) return true;
    if (unitStart) fixAudioPESHeader(reader, *stream);
    if (audioPID_ != 0 && pid == audioPID_) fixADTSHeaders(reader);
    return true;
}

void TSStreamDecoder::parsePAT(BitStreamReader& reader) {
    reader.readByte();  // pointer field, taken as 0
    reader.readByte();  // table id
    const uint32_t sectionLength = reader.readUInt16() & 0x0FFF;
    reader.readUInt16();  // transport stream id
    reader.readByte();    // version
    reader.readByte();    // section number
    reader.readByte();    // last section number
    if (sectionLength < 9) return;
    const uint32_t count = (sectionLength - 9) / 4;
    if (count == 0 || count > kMaxPrograms) return;
    auto pat = std::make_unique<_ts_pat_t>();
    pat->programCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        auto program = std::make_unique<_ts_program_t>();
        program->number = reader.readUInt16();
        program->pmtPID = reader.readUInt16() & 0x1FFF;
        pat->programs.push_back(std::move(program));
    }
    pat_ = std::move(pat);
}

void TSStreamDecoder::parsePMT(BitStreamReader& reader, _ts_program_t& program) {
    reader.readByte();  // pointer field
    reader.readByte();  // table id
    const uint32_t sectionLength = reader.readUInt16() & 0x0FFF;
    // The CRC is neither read nor checked.
    const int64_t sectionEnd = int64_t(reader.position()) + int64_t(sectionLength) - 4;
    reader.readUInt16();  // program number
    reader.readByte();    // version
    reader.readByte();    // section number
    reader.readByte();    // last section number
    reader.readUInt16();  // PCR PID
    reader.skip(reader.readUInt16() & 0x0FFF);
    // A section longer than its packet ends with the packet: its entries there are lost.
    while (int64_t(reader.position()) < sectionEnd && reader.remaining() >= 5) {
        auto stream = std::make_unique<_ts_stream_t>();
        stream->type = reader.readByte();
        stream->pid = reader.readUInt16() & 0x1FFF;
        reader.skip(reader.readUInt16() & 0x0FFF);
        stream->program = &program;
        program.streams.push_back(std::move(stream));
    }
    program.streamCount = static_cast<uint32_t>(program.streams.size());
}

void TSStreamDecoder::fixAudioPESHeader(BitStreamReader& reader, const _ts_stream_t& stream) {
    // MP3 and other audio keep their headers: only ADTS AAC is rewritten.
    if (stream.type != kStreamTypeAAC) return;
    uint8_t* pes = reader.current();
    const size_t available = reader.remaining();
    if (available < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return;
    const uint8_t streamID = pes[3];
    if (streamID < 0xC0 || streamID > 0xDF) return;
    const uint8_t headerDataLength = pes[8];
    // The rewrite reaches byte 18; every write stays inside the packet.
    if ((pes[7] & 0xC0) == 0xC0 && available >= 19 && headerDataLength >= 10) {
        pes[7] = (pes[7] & 0x0F) | 0x80;
        pes[9] &= 0xEF;
        for (int i = 14; i <= 18; ++i) pes[i] = 0xFF;
    }
    reader.skip(9 + int64_t(headerDataLength));
    adtsHeaderLength_ = 0;
    adtsSkip_ = 0;
    adtsLost_ = false;
    audioPID_ = static_cast<uint32_t>(stream.pid);
}

void TSStreamDecoder::fixADTSHeaders(BitStreamReader& reader) {
    for (;;) {
        if (adtsLost_) return;
        const size_t remaining = reader.remaining();
        if (static_cast<uint64_t>(static_cast<int64_t>(adtsSkip_)) >= remaining) {
            if (adtsSkip_ > 0) adtsSkip_ -= static_cast<int32_t>(remaining);
            return;
        }
        reader.skip(adtsSkip_);
        adtsSkip_ = 0;
        while (reader.remaining() > 0 && adtsHeaderLength_ < 7) {
            uint8_t* at = reader.current();
            // The ID bit is set only inside a real header: a walk that lands off the sync
            // word stops until the next PES start rather than flip a bit in the audio.
            if ((adtsHeaderLength_ == 0 && *at != 0xFF) || (adtsHeaderLength_ == 1 && (*at & 0xF0) != 0xF0)) {
                adtsLost_ = true;
                adtsHeaderLength_ = 0;
                return;
            }
            if (adtsHeaderLength_ == 1) *at |= 0x08;
            adtsHeader_[adtsHeaderLength_++] = reader.readByte();
        }
        if (adtsHeaderLength_ < 7) return;
        adtsHeaderLength_ = 0;
        const uint32_t word = uint32_t(adtsHeader_[3]) << 24 | uint32_t(adtsHeader_[4]) << 16 |
                              uint32_t(adtsHeader_[5]) << 8 | adtsHeader_[6];
        const int32_t frameLength = static_cast<int32_t>((word >> 13) & 0x1FFF);
        adtsSkip_ = frameLength - 7;
        if (adtsSkip_ < 0) {
            adtsLost_ = true;
            return;
        }
    }
}

_ts_program_t* TSStreamDecoder::programForPMTPID(uint32_t pid) const {
    if (!pat_) return nullptr;
    for (const auto& program : pat_->programs)
        if (program->pmtPID == pid) return program.get();
    return nullptr;
}

_ts_stream_t* TSStreamDecoder::streamForPID(uint32_t pid) const {
    if (!pat_) return nullptr;
    for (const auto& program : pat_->programs)
        for (const auto& stream : program->streams)
            if (static_cast<uint32_t>(stream->pid) == pid) return stream.get();
    return nullptr;
}

}  // namespace orv
