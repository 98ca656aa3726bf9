/*
 * Packages queued H.264 access units and audio chunks into MPEG transport stream packets. Pushed
 * frames wake readers through a change counter. A packetizing pass, run on a reader's thread under
 * outputMutex_, writes tables and media packets into a queue of capped output buffers until media
 * runs out or a reader requests delivery; the reader then takes the first buffer. Tables are
 * interleaved by packet count and media by capture time, always opening with video. Each PES
 * starts with a header, video packets carry a PCR at intervals, and short packets are stuffed.
 * beginSegment uses the same packet writer to build one complete HLS segment instead.
 */
#include "app/pipeline/MPEG2TSEncoder.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace orv {

namespace {

constexpr uint16_t kVideoPID = 0x0100;
constexpr uint16_t kAudioPID = 0x0101;
// Video packets carry a PCR once at least this long has passed since the last one.
constexpr uint64_t kPCRIntervalNSec = 100'000'000;
constexpr size_t kPESHeaderSize = 14;  // start code .. PTS, no DTS
constexpr uint64_t kPTSOffset90kHz = 36'000;  // 0.4 s head start for the decoder

const std::array<uint32_t, 256>& crcTable() {
    // Built once, on first use. The table is MSB-first for the polynomial below, with one entry
    // per byte value.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// Writes a PSI packet: header, pointer field, the section with its CRC, 0xFF to the end.
void writeSection(std::array<uint8_t, kTSPacketSize>& packet, uint16_t pid, uint32_t& counter,
                  std::initializer_list<uint8_t> section) {
    // The whole packet is stuffed first, so every byte after the CRC is 0xFF. The section plus its
    // four CRC bytes must fit after the 5-byte header and pointer field.
    packet.fill(0xFF);
    packet[0] = 0x47;
    // 0x40 marks the start of a payload unit; the PID's top bits share this byte.
    packet[1] = uint8_t(0x40 | (pid >> 8));
    packet[2] = uint8_t(pid & 0xFF);
    // Payload only, with the table's own continuity counter in the low four bits; the counter
    // advances for each packet written.
    packet[3] = uint8_t(0x10 | (counter & 0x0F));
    ++counter;
    // A pointer field of 0: the section starts right after it.
    packet[4] = 0x00;
    uint8_t* s = packet.data() + 5;
    std::copy(section.begin(), section.end(), s);
    // The CRC covers the section bytes only and is stored big-endian after them.
    const uint32_t crc = MPEG2TSEncoder::mpeg2CRC32(s, section.size(), 0xFFFFFFFFu);
    s += section.size();
    s[0] = uint8_t(crc >> 24);
    s[1] = uint8_t(crc >> 16);
    s[2] = uint8_t(crc >> 8);
    s[3] = uint8_t(crc);
}

}  // namespace

MPEG2TSEncoder::MPEG2TSEncoder(bool enableAudio, platform::Clock& hostClock)
    : enableAudio_(enableAudio), clock_(hostClock) {}

MPEG2TSEncoder::~MPEG2TSEncoder() {
    terminate();
    // A pass still running on another thread holds the output lock until it sees the stop.
    std::lock_guard lock(outputMutex_);
}

void MPEG2TSEncoder::pushVideoFrame(std::vector<uint8_t> accessUnit, uint64_t captureTimeNSec,
                                    uint64_t ptsNSec, bool isNewSegment) {
    frameManager_.pushVideoFrame(std::move(accessUnit), captureTimeNSec, ptsNSec, isNewSegment);
    // Wakes readers blocked in waitForChange, such as a pull waiting for output.
    notifyChange();
}

void MPEG2TSEncoder::pushAudioDataChunk(platform::Bytes aacData, uint64_t captureTimeNSec, uint64_t ptsNSec,
                                        std::shared_ptr<const platform::AudioFormatDescription>) {
    if (!enableAudio_) return;  // the program has no audio stream to carry it
    frameManager_.pushAudioDataChunk(std::move(aacData), captureTimeNSec, ptsNSec);
    notifyChange();
}

uint64_t MPEG2TSEncoder::changeCount() const {
    std::lock_guard lock(changeMutex_);
    return changes_;
}

void MPEG2TSEncoder::waitForChange(uint64_t seen, bool wakeOnStop) {
    std::unique_lock lock(changeMutex_);
    // Returns once the count has moved from the value the caller read earlier, or, with
    // wakeOnStop, once stopped.
    changed_.wait(lock, [&] { return changes_ != seen || (wakeOnStop && terminated_); });
}

void MPEG2TSEncoder::notifyChange() {
    {
        std::lock_guard lock(changeMutex_);
        // Incremented under the lock and notified after it, so a waiter that read the old count
        // cannot miss the change.
        ++changes_;
    }
    changed_.notify_all();
}

void MPEG2TSEncoder::terminate() {
    terminated_ = true;
    // Also sets deliveryRequested_, so a running pass stops at its next loop check; once stopped,
    // delivery never clears it again.
    deliveryRequested_ = true;
    frameManager_.terminate();
    notifyChange();
}

void MPEG2TSEncoder::setStartPlaybackTime(uint64_t nanos) {
    startPlaybackTime_ = nanos;
    notifyChange();
}

void MPEG2TSEncoder::setPlaybackAccelerationAccumulatedTime(uint64_t nanos) {
    // Not announced; writePCR adds it to the PCR origin for later packets.
    playbackAccelerationAccumulatedTime_ = nanos;
}

void MPEG2TSEncoder::packetizeAvailableData(uint64_t maxPackets) {
    // No pass runs before a start playback time is set, while a reader holds a delivery request,
    // or after stop.
    if (deliveryRequested_ || terminated_ || startPlaybackTime_ == 0) return;
    // One pass at a time, with the flag shared with beginSegment: a caller that finds it taken
    // returns at once.
    if (isPacketizing_.exchange(true)) return;
    uint64_t written = 0;
    {
        std::lock_guard lock(outputMutex_);
        while (!terminated_ && !deliveryRequested_) {
            // Ends at the first packet not written, which for a live pass means no media is ready.
            if (deliverMPEG2TSPacket(false) != PacketResult::kWritten) break;
            ++written;
            // maxPackets 0 means no limit.
            if (maxPackets != 0 && written >= maxPackets) break;
        }
        refreshStatistics();
    }
    isPacketizing_ = false;
    // A pass that wrote nothing changes nothing a reader waits for: announcing it would
    // send a waiting reader straight into another empty pass, round and round.
    if (written > 0 || terminated_) notifyChange();
}

bool MPEG2TSEncoder::requestDelivery(size_t minRequiredBytes) {
    // Each output buffer is capped at this size, so a larger request could never be met.
    assert(minRequiredBytes <= MAX_TS_OUTPUT_BUFFER_BYTES);
    if (terminated_) return false;
    std::lock_guard lock(outputMutex_);
    // Only the first buffer counts; bytes spread over later buffers do not satisfy a request.
    // Success holds off packetizing until that buffer is taken.
    if (output_.empty() || output_.front().length() < minRequiredBytes) return false;
    deliveryRequested_ = true;
    return true;
}

TSDelivery MPEG2TSEncoder::deliverAvailableMPEG2TSData() {
    TSDelivery delivery;
    {
        std::lock_guard lock(outputMutex_);
        // An empty first buffer is left in place and yields empty bytes.
        if (!output_.empty() && output_.front().length() > 0) {
            TSOutputBuffer& first = output_.front();
            delivery.bytes = std::move(first.data);
            delivery.earliestCaptureTime = first.earliestCaptureTime;
            delivery.latestVideoCaptureTime = first.latestVideoCaptureTime;
            output_.pop_front();
        }
        refreshStatistics();
        // The request is dropped after each delivery so passes can resume. After stop it stays
        // set, so none do.
        if (!terminated_) deliveryRequested_ = false;
    }
    notifyChange();
    return delivery;
}

void MPEG2TSEncoder::refreshStatistics() {
    uint64_t bytes = 0;
    uint64_t earliest = 0;
    for (const auto& buffer : output_) {
        bytes += buffer.length();
        // Takes the first nonzero capture time in queue order, that is, from the oldest buffer
        // holding media.
        if (earliest == 0) earliest = buffer.earliestCaptureTime;
    }
    bufferedOutputBytes_ = bytes;
    earliestOutputCaptureTime_ = earliest;
}

uint64_t MPEG2TSEncoder::bufferedBytes() const {
    // The sum of the output queue, downstreamBytes_, and the frame manager's queued video and
    // audio bytes.
    return bufferedOutputBytes_ + downstreamBytes_ + frameManager_.bufferedVideoBytes() +
           frameManager_.bufferedAudioBytes();
}

uint64_t MPEG2TSEncoder::earliestBufferedCaptureTime() const {
    uint64_t result = 0;
    for (uint64_t t : {earliestOutputCaptureTime_.load(), frameManager_.oldestVideoCaptureTime(),
                       frameManager_.oldestAudioCaptureTime()}) {
        // The smallest nonzero of the three values; 0 when none is known.
        if (t != 0 && (result == 0 || t < result)) result = t;
    }
    return result;
}

void MPEG2TSEncoder::resetOutput() {
    std::lock_guard lock(outputMutex_);
    resetOutputLocked();
}

void MPEG2TSEncoder::resetOutputLocked() {
    // The continuity counters restart with the stream states. packetCounter_ 0 makes the next
    // packets SDT, PAT and PMT before any media.
    video_ = StreamState{};
    audio_ = StreamState{};
    output_.clear();
    if (!terminated_) deliveryRequested_ = false;
    lastPCRTime_ = 0;
    lastSeenAudioCaptureTime_ = 0;
    packetCounter_ = 0;
    segmentVideoPackets_ = 0;
    patCounter_ = pmtCounter_ = sdtCounter_ = 0;
    refreshStatistics();
}

void MPEG2TSEncoder::restartAtKeyFrame() {
    {
        // Under the output lock no pass runs: none can packetize a queued key frame that the
        // reset would then drop.
        std::lock_guard lock(outputMutex_);
        frameManager_.restartVideoAtKeyFrame();
        requestKeyFrame();
        resetOutputLocked();
    }
    // Announced so that a waiting reader checks again.
    notifyChange();
}

bool MPEG2TSEncoder::beginSegment() {
    // Waits until a start playback time is set; answers false on stop.
    for (;;) {
        const uint64_t seen = changeCount();
        if (terminated_) return false;
        if (startPlaybackTime_ != 0) break;
        waitForChange(seen);
    }
    // A live pass still running ends at the first packet without media.
    for (;;) {
        const uint64_t seen = changeCount();
        // Claims the single-pass flag, waiting for a live pass to clear it.
        if (!isPacketizing_.exchange(true)) break;
        if (terminated_) return false;
        waitForChange(seen);
    }
    bool completed = false;
    {
        std::lock_guard lock(outputMutex_);
        // The segment starts from empty output, fresh counters and tables, and
        // segmentVideoPackets_ at 0.
        resetOutputLocked();
        while (!terminated_) {
            const uint64_t seen = changeCount();
            // Loops while packets are written; table packets never complete a segment.
            const PacketResult result = deliverMPEG2TSPacket(true);
            if (result == PacketResult::kSegmentComplete) {
                completed = true;
                break;
            }
            // The count read before the attempt lets a frame pushed meanwhile end the wait. The
            // output lock stays held during the wait, so requestDelivery and other output callers
            // block until the segment is done.
            if (result == PacketResult::kNoMedia) waitForChange(seen);
        }
        refreshStatistics();
    }
    isPacketizing_ = false;
    notifyChange();
    // True only when a segment boundary was reached; after stop, the partial output stays queued.
    return completed;
}

// ---- packets ----------------------------------------------------------------

MPEG2TSEncoder::PacketResult MPEG2TSEncoder::deliverMPEG2TSPacket(bool segmentPass) {
    // Opens a new buffer when the last one cannot take another packet, so no buffer exceeds
    // MAX_TS_OUTPUT_BUFFER_BYTES. A buffer opened here stays empty if no packet gets written.
    if (output_.empty() || output_.back().length() > MAX_TS_OUTPUT_BUFFER_BYTES - kTSPacketSize) {
        output_.emplace_back();
        output_.back().data.reserve(MAX_TS_OUTPUT_BUFFER_BYTES);
    }
    Packet packet;
    std::optional<Source> source;
    const uint64_t n = packetCounter_;
    // Tables are placed by the count of packets written: 0, 500, 1000 get the SDT; 1, 101, 201 the
    // PAT; 2, 102, 202 the PMT; the rest carry media. A failed media packet does not advance the
    // count, so the same slot is tried again next time.
    if (n % 500 == 0) {
        writeSDT(packet);
    } else if (n % 100 == 1) {
        writePAT(packet);
    } else if (n % 100 == 2) {
        writePMT(packet);
    } else {
        Source s;
        const PacketResult result = deliverMediaPacket(packet, s, segmentPass);
        // No media, or a segment end: nothing is written and the counter stays where it is.
        if (result != PacketResult::kWritten) return result;
        source = s;
    }
    TSOutputBuffer& buffer = output_.back();
    buffer.data.insert(buffer.data.end(), packet.begin(), packet.end());
    if (source) {
        // earliestCaptureTime comes from the buffer's first media packet. Video packets also set
        // the first and latest video times that segment durations use.
        if (buffer.earliestCaptureTime == 0) buffer.earliestCaptureTime = source->captureTime;
        if (source->isVideo) {
            if (buffer.firstVideoCaptureTime == 0) buffer.firstVideoCaptureTime = source->captureTime;
            buffer.latestVideoCaptureTime = source->captureTime;
        }
    }
    ++packetCounter_;
    return PacketResult::kWritten;
}

void MPEG2TSEncoder::writeSDT(Packet& packet) {
    writeSection(packet, 0x0011, sdtCounter_,
                 {0x42, 0xF0, 0x28, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xFF, 0x01, 0xFF, 0x00, 0x01, 0xFC, 0x80, 0x17,
                  0x48, 0x15, 0x01, 0x09, 'O', 'r', 'v', 'a', 'n', 'e', 'l', 'l', 'e', 0x09, 'S', 'e', 'r', 'v',
                  'i', 'c', 'e', '0', '1'});
}

void MPEG2TSEncoder::writePAT(Packet& packet) {
    writeSection(packet, 0x0000, patCounter_,
                 {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00});
}

void MPEG2TSEncoder::writePMT(Packet& packet) {
    if (enableAudio_) {
        writeSection(packet, 0x1000, pmtCounter_,
                     {0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00,
                      0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00});
    } else {
        writeSection(packet, 0x1000, pmtCounter_,
                     {0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00,
                      0xF0, 0x00});
    }
}

std::optional<MPEG2TSEncoder::Source> MPEG2TSEncoder::nextMediaSource() {
    // The stream always opens with video: nothing before its first access unit. The pass
    // ends instead of waiting, so that an encoder packetizing after a dropped frame never
    // waits for a frame only it can push.
    if (segmentVideoPackets_ == 0 && frameManager_.videoChunkCount() == 0) return std::nullopt;

    // A chunk already begun is continued before any new one is chosen; when both streams have one
    // begun, audio goes first.
    if (audio_.offset > 0) return Source{audio_.chunk->captureTime, false, false};
    if (video_.offset > 0) return Source{video_.chunk->captureTime, true, false};

    const uint64_t oldestVideo = frameManager_.oldestVideoCaptureTime();
    if (oldestVideo == 0) return std::nullopt;
    // lastSeenAudioCaptureTime_ only grows, so video up to the newest audio time seen may still go
    // after the audio queue empties.
    lastSeenAudioCaptureTime_ = std::max(lastSeenAudioCaptureTime_, frameManager_.oldestAudioCaptureTime());
    // Example: video captured at 1.00 s with newest seen audio at 1.02 s sends the video. Video at
    // 1.05 s with audio at 1.02 s queued sends the audio instead.
    if (!enableAudio_ || oldestVideo <= lastSeenAudioCaptureTime_)
        return Source{oldestVideo, true, frameManager_.oldestVideoIsNewSegment()};
    if (const uint64_t oldestAudio = frameManager_.oldestAudioCaptureTime(); oldestAudio != 0)
        return Source{oldestAudio, false, false};
    return std::nullopt;  // video waits for sound that old
}

MPEG2TSEncoder::PacketResult MPEG2TSEncoder::deliverMediaPacket(Packet& packet, Source& source,
                                                                bool segmentPass) {
    const auto chosen = nextMediaSource();
    if (!chosen) return PacketResult::kNoMedia;
    source = *chosen;
    StreamState& stream = source.isVideo ? video_ : audio_;
    const bool newPes = stream.offset == 0;
    // A segment pass stops before the first new video PES that opens a new segment, once this
    // segment holds at least two video packets. The frame is only peeked, so it stays queued for
    // the next segment.
    if (segmentPass && source.isVideo && newPes && source.isNewSegment && segmentVideoPackets_ >= 2)
        return PacketResult::kSegmentComplete;

    // PES header first, into a scratch area: a chunk that cannot be popped writes nothing.
    std::array<uint8_t, kPESHeaderSize> pesHeader{};
    size_t pesHeaderSize = 0;
    // A popped chunk with no data also counts as no media.
    if (newPes && !startNewPes(stream, source.isVideo, pesHeader.data(), pesHeaderSize))
        return PacketResult::kNoMedia;

    const uint16_t pid = source.isVideo ? kVideoPID : kAudioPID;
    packet.fill(0xFF);
    packet[0] = 0x47;
    // The payload-unit-start bit is set only on a packet that begins a PES.
    packet[1] = uint8_t((newPes ? 0x40 : 0x00) | (pid >> 8));
    packet[2] = uint8_t(pid & 0xFF);
    // Each stream keeps its own 4-bit continuity counter, advanced for every packet of its PID.
    packet[3] = uint8_t(0x10 | (stream.continuityCounter & 0x0F));
    ++stream.continuityCounter;

    size_t pos = 4;
    bool hasAdaptationField = false;
    size_t afEnd = 0;  // where stuffing goes inside the adaptation field
    const uint64_t now = clock_.nowNanos();
    // The PCR goes on the first video packet after a reset, then again once the interval has
    // passed. An adaptation field length of 7 covers one flags byte and six PCR bytes, so the
    // payload starts at 12. The random-access flag is added only while fewer than four packets
    // have been written since the reset.
    if (source.isVideo && (lastPCRTime_ == 0 || now - lastPCRTime_ >= kPCRIntervalNSec)) {
        packet[3] |= 0x20;
        packet[4] = 7;
        packet[5] = uint8_t(0x10 | (packetCounter_ < 4 ? 0x40 : 0x00));
        writePCR(packet.data() + 6);
        pos = afEnd = 12;
        hasAdaptationField = true;
    } else if (!source.isVideo && newPes) {
        // A new audio PES gets a one-byte adaptation field holding only the random-access flag.
        packet[3] |= 0x20;
        packet[4] = 1;
        packet[5] = 0x40;
        pos = afEnd = 6;
        hasAdaptationField = true;
    }
    // Counts every video packet, so the segment check sees at least two before it may cut.
    if (source.isVideo) ++segmentVideoPackets_;

    std::memcpy(packet.data() + pos, pesHeader.data(), pesHeaderSize);
    pos += pesHeaderSize;
    size_t space = kTSPacketSize - pos;
    const size_t left = stream.chunk->data.size() - stream.offset;
    size_t n = std::min(left, space);
    // One free byte cannot hold an adaptation field with flags: leave two, and one payload
    // byte for the next packet.
    if (left == space - 1 && !hasAdaptationField) n = space - 2;
    // Example with 188-byte packets: a continuation packet with 184 bytes of room and 183 left
    // writes 182. That leaves a gap of 2 for a length byte and a flags byte, and the last data
    // byte goes in the next packet.
    std::memcpy(packet.data() + pos, stream.chunk->data.data() + stream.offset, n);
    stream.offset += n;
    pos += n;

    const size_t gap = kTSPacketSize - pos;
    if (gap > 0) {
        const size_t payloadStart = hasAdaptationField ? afEnd : 4;
        const size_t payloadSize = pos - payloadStart;
        // Stuffing goes between the header and the payload: the payload moves to the packet's end
        // and the gap is filled inside the adaptation field. Example without one: 14 header bytes
        // and 50 data bytes end at 68, so the gap is 120. The payload moves to 124, with length
        // byte 119, flags 0 and 118 stuffing bytes.
        std::memmove(packet.data() + payloadStart + gap, packet.data() + payloadStart, payloadSize);
        if (hasAdaptationField) {
            // An existing field just grows by the gap, with its stuffing placed after the PCR or
            // flags.
            packet[4] = uint8_t(packet[4] + gap);
            std::memset(packet.data() + afEnd, 0xFF, gap);
        } else {
            packet[3] |= 0x20;
            // A gap of 1 becomes a zero-length adaptation field with no flags byte.
            packet[4] = uint8_t(gap - 1);
            if (gap >= 2) {
                packet[5] = 0x00;
                std::memset(packet.data() + 6, 0xFF, gap - 2);
            }
        }
    }
    // A finished chunk is released; only the continuity counter carries on.
    if (stream.offset >= stream.chunk->data.size()) stream = StreamState{std::nullopt, 0, stream.continuityCounter};
    return PacketResult::kWritten;
}

bool MPEG2TSEncoder::startNewPes(StreamState& stream, bool isVideo, uint8_t* out, size_t& written) {
    assert(isVideo || enableAudio_);
    // The chunk is popped before the header is built, so an empty chunk is consumed and dropped.
    auto chunk = isVideo ? frameManager_.popVideoFrame() : frameManager_.popAudioDataChunk();
    if (!chunk || chunk->data.empty()) return false;
    stream.chunk = std::move(chunk);
    stream.offset = 0;

    // Eight header bytes follow the length field: two flag bytes, the header-data length and five
    // PTS bytes.
    const uint64_t size = stream.chunk->data.size() + 8;
    // A length that does not fit in 16 bits is written as 0.
    const uint16_t pesLength = size < 65'536 ? uint16_t(size) : 0;
    // Converts nanoseconds to 90 kHz as ns*9/100000, adds the offset and wraps to 33 bits.
    // Example: a pts of 1 s gives (9e9 + 3.6e9) / 1e5 = 126000 ticks, which is 1.4 s.
    const uint64_t pts90 = ((stream.chunk->pts * 9 + 3'600'000'000ull) / 100'000) & ((1ull << 33) - 1);
    static_assert(kPTSOffset90kHz == 3'600'000'000ull / 100'000);
    // The 33-bit PTS is spread as 3, 15 and 15 bits, each group followed by a marker bit of 1.
    const uint8_t header[kPESHeaderSize] = {
        0x00, 0x00, 0x01, uint8_t(isVideo ? 0xE0 : 0xC0), uint8_t(pesLength >> 8), uint8_t(pesLength & 0xFF),
        0x80, 0x80, 0x05,
        uint8_t(0x21 | (((pts90 >> 30) & 0x07) << 1)),
        uint8_t((pts90 >> 22) & 0xFF),
        uint8_t((((pts90 >> 15) & 0x7F) << 1) | 1),
        uint8_t((pts90 >> 7) & 0xFF),
        uint8_t(((pts90 & 0x7F) << 1) | 1)};
    std::memcpy(out, header, kPESHeaderSize);
    written = kPESHeaderSize;
    return true;
}

void MPEG2TSEncoder::writePCR(uint8_t* out) {
    const uint64_t now = clock_.nowNanos();
    lastPCRTime_ = now;
    // Clock time elapsed since the start playback time, shifted by the accumulated acceleration
    // and clamped at 0.
    const uint64_t origin = startPlaybackTime_ + playbackAccelerationAccumulatedTime_;
    const uint64_t t = now > origin ? now - origin : 0;
    // Example: t = 1 s gives 27,000,000 ticks at 27 MHz, a base of 90,000 at 90 kHz and an
    // extension of 0.
    const uint64_t ticks = t * 27 / 1000;
    const uint64_t base = t * 27 / 300'000;
    const uint64_t extension = ticks % 300;
    // The 33-bit base fills the first four bytes and the top bit of the fifth.
    out[0] = uint8_t(base >> 25);
    out[1] = uint8_t(base >> 17);
    out[2] = uint8_t(base >> 9);
    out[3] = uint8_t(base >> 1);
    // The six reserved bits are 1, as decoders that check the field expect.
    out[4] = uint8_t(((base & 1) << 7) | 0x7E | ((extension >> 8) & 1));
    out[5] = uint8_t(extension & 0xFF);
}

size_t MPEG2TSEncoder::fillNullTSPackets(uint8_t* buffer, size_t size) {
    // Only whole packets are filled; trailing bytes are left as they are, and the number of
    // packets written is returned.
    const size_t count = size / kTSPacketSize;
    for (size_t i = 0; i < count; ++i) {
        uint8_t* p = buffer + i * kTSPacketSize;
        p[0] = 0x47;
        // The null-packet PID 0x1FFF, payload only, with continuity counter 0.
        p[1] = 0x1F;
        p[2] = 0xFF;
        p[3] = 0x10;
        std::memset(p + 4, 0xFF, kTSPacketSize - 4);
    }
    return count;
}

uint32_t MPEG2TSEncoder::mpeg2CRC32(const uint8_t* data, size_t length, uint32_t crc) {
    const auto& table = crcTable();
    // MSB-first and table-driven, with no final inversion; callers pass the start value.
    for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

}  // namespace orv
