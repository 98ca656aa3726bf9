/*
 * Drives MPEG2TSEncoder with a manual host clock and checks the transport stream it delivers at
 * the byte level: table packets, PCR and PTS fields, PES framing, stuffing, continuity counters
 * and the order in which sound and picture leave. Each TSFixture test builds an encoder with
 * make(), which also sets the playback start to kStart. It then pushes frames whose host capture
 * times are kStart plus their PTS. drain() packetizes, pulls deliveries one 188-byte packet at a
 * time and splits them into packets, and helpers read the PID, payload offset and 33-bit PTS back
 * out of them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/pipeline/MPEG2TSEncoder.h"

namespace orv {
namespace {

using Packet = std::vector<uint8_t>;

// Host time in nanoseconds (50 s) at which the manual clock starts and playback is set to begin,
// so a frame with PTS 0 is captured exactly at playback start.
constexpr uint64_t kStart = 50'000'000'000;

std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    // Reads two hex digits at a time and skips single spaces; a lone trailing digit is dropped
    // because the loop needs two characters left, so "47 1F" gives {0x47, 0x1F}.
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') { ++i; continue; }
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// A PSI packet as a decoder expects it: the given head, then 0xFF to 188 bytes.
Packet psiPacket(const std::string& head) {
    Packet p = hex(head);
    // Pads with 0xFF up to kTSPacketSize; a head longer than that would be cut by resize.
    p.resize(kTSPacketSize, 0xFF);
    return p;
}

// The 13-bit PID spans the low five bits of byte 1 and all of byte 2. Bit 0x20 of byte 3 flags an
// adaptation field whose length sits in byte 4, so the payload starts at 5 plus that length, or at
// 4 without one.
uint16_t pidOf(const Packet& p) { return uint16_t(((p[1] & 0x1F) << 8) | p[2]); }
bool hasAdaptationField(const Packet& p) { return p[3] & 0x20; }
size_t payloadOffset(const Packet& p) { return hasAdaptationField(p) ? 5 + p[4] : 4; }

// Rebuilds the 33-bit timestamp from five PES timestamp bytes, dropping the marker bit at the low
// end of bytes 0, 2 and 4; bits 3..1 of byte 0 become the top three bits.
uint64_t ptsOf(const uint8_t* b) {
    return (uint64_t((b[0] >> 1) & 0x07) << 30) | (uint64_t(b[1]) << 22) | (uint64_t(b[2] >> 1) << 15) |
           (uint64_t(b[3]) << 7) | (b[4] >> 1);
}

// The packager with a manual host clock and everything it wrote, split into packets.
class TSFixture : public ::testing::Test {
protected:
    // Each call replaces the encoder; without setStartPlaybackTime nothing is packetized, as the
    // last test shows.
    void make(bool audio) {
        encoder_ = std::make_unique<MPEG2TSEncoder>(audio, clock_);
        encoder_->setStartPlaybackTime(kStart);
    }
    void pushVideo(size_t size, uint64_t pts, uint8_t fill = 0xAB) {
        encoder_->pushVideoFrame(std::vector<uint8_t>(size, fill), kStart + pts, pts, false);
    }
    // Asks for exactly one packet's worth at a time until the encoder declines, and each delivery
    // must still be whole packets. Passing false only pulls what an earlier call such as
    // beginSegment already packetized.
    std::vector<Packet> drain(bool packetize = true) {
        if (packetize) encoder_->packetizeAvailableData(0);
        std::vector<Packet> packets;
        while (encoder_->requestDelivery(kTSPacketSize)) {
            auto d = encoder_->deliverAvailableMPEG2TSData();
            EXPECT_EQ(d.bytes.size() % kTSPacketSize, 0u);
            for (size_t i = 0; i < d.bytes.size(); i += kTSPacketSize)
                packets.emplace_back(d.bytes.begin() + ptrdiff_t(i), d.bytes.begin() + ptrdiff_t(i + kTSPacketSize));
        }
        return packets;
    }
    // The payload bytes of one PID, in order.
    static std::vector<uint8_t> payloadOf(const std::vector<Packet>& packets, uint16_t pid) {
        std::vector<uint8_t> out;
        for (const auto& p : packets)
            if (pidOf(p) == pid) out.insert(out.end(), p.begin() + ptrdiff_t(payloadOffset(p)), p.end());
        return out;
    }

    // Starts at kStart so host time and the playback start coincide until a test advances the
    // clock.
    platform::ManualClock clock_{platform::Clock::time_point(std::chrono::nanoseconds(kStart))};
    std::unique_ptr<MPEG2TSEncoder> encoder_;
};

TEST_F(TSFixture, TablesAreByteExactWithAndWithoutSound) {
    struct Case {
        bool audio;
        const char* pmt;
    };
    // The PMT differs with sound, while the SDT and PAT expected below are the same in both cases.
    const Case cases[] = {
        {false, "47 50 00 10 00 02 B0 12 00 01 C1 00 00 E1 00 F0 00 1B E1 00 F0 00 15 BD 4D 56"},
        {true, "47 50 00 10 00 02 B0 17 00 01 C1 00 00 E1 00 F0 00 1B E1 00 F0 00 0F E1 01 F0 00 2F 44 B9 9B"},
    };
    const Packet sdt = psiPacket(
        "47 40 11 10 00 42 F0 28 00 01 C1 00 00 FF 01 FF 00 01 FC 80 17 48 15 01 09 4F 72 76 61 6E 65 6C 6C 65 09 "
        "53 65 72 76 69 63 65 30 31 AA AA D7 E8");
    const Packet pat = psiPacket("47 40 00 10 00 00 B0 0D 00 01 C1 00 00 00 01 F0 00 2A B1 04 B2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.audio);
        make(c.audio);
        pushVideo(100, 0);
        // A sound chunk captured just after the picture lets the picture out, because with sound
        // enabled video waits for sound at least as old.
        if (c.audio) encoder_->pushAudioDataChunk(std::vector<uint8_t>(20, 0x11), kStart + 1, 1, nullptr);
        auto packets = drain();
        // Three table packets lead, so the fourth is the first media packet.
        ASSERT_GE(packets.size(), 4u);
        EXPECT_EQ(packets[0], sdt);
        EXPECT_EQ(packets[1], pat);
        EXPECT_EQ(packets[2], psiPacket(c.pmt));
        EXPECT_EQ(pidOf(packets[3]), 0x0100);
    }
}

// 0x0376E6E7 is the standard CRC-32/MPEG-2 check value over the ASCII digits 1 to 9, with the
// register seeded to all ones.
TEST(MPEG2TSEncoderCRC, MatchesTheMpeg2CheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(MPEG2TSEncoder::mpeg2CRC32(reinterpret_cast<const uint8_t*>(check.data()), check.size(), 0xFFFFFFFF),
              0x0376E6E7u);
}

TEST_F(TSFixture, TablesRecurOnTheirScheduleWithTheirOwnCounters) {
    make(false);
    // One big access unit gives well over 1,000 media packets.
    pushVideo(184 * 1100, 0);
    auto packets = drain();
    // The frame needs at least 1,100 packets of 184 payload bytes, with table packets interleaved
    // among them.
    ASSERT_GT(packets.size(), 1100u);
    struct Slot {
        size_t n;
        uint16_t pid;
        int counter;  // -1: not checked
    };
    // Positions pin the schedule: PAT and PMT come back every 100 packets after the first video
    // packet at 3, and the SDT at 500 and 1000. Each table counts only its own packets, so the PAT
    // at 501 is its sixth, hence counter 5.
    const Slot slots[] = {{0, 0x0011, 0},   {1, 0x0000, 0},   {2, 0x1000, 0},   {3, 0x0100, 0},
                          {100, 0x0100, -1}, {101, 0x0000, 1}, {102, 0x1000, 1}, {200, 0x0100, -1},
                          {201, 0x0000, 2},  {500, 0x0011, 1}, {501, 0x0000, 5}, {1000, 0x0011, 2}};
    for (const auto& s : slots) {
        SCOPED_TRACE(s.n);
        EXPECT_EQ(pidOf(packets[s.n]), s.pid);
        if (s.counter >= 0) {
            EXPECT_EQ(packets[s.n][3] & 0x0F, s.counter);
        }
    }
    // Video continuity runs on without gaps across the tables.
    int expected = 0;
    for (const auto& p : packets) {
        if (pidOf(p) != 0x0100) continue;
        // Masked to 4 bits, so the video counter wraps from 15 to 0 every 16 packets.
        ASSERT_EQ(p[3] & 0x0F, expected & 0x0F);
        ++expected;
    }
}

TEST_F(TSFixture, FirstVideoPacketCarriesPcrRandomAccessAndPts) {
    make(false);
    // The test expects stream time to be host time since playback start minus the accumulated
    // acceleration: 1,200 ms minus 200 ms gives the 1.0 s the PCR must show.
    encoder_->setPlaybackAccelerationAccumulatedTime(200'000'000);
    clock_.advance(std::chrono::milliseconds(1200));  // stream time 1.0 s
    pushVideo(100, 0);
    auto packets = drain();
    // Three tables and one media packet: 100 bytes plus the 14-byte PES header fit in a single
    // packet.
    ASSERT_EQ(packets.size(), 4u);
    const Packet& v = packets[3];
    // 0x41 sets payload-unit-start plus the high PID bits, and 0x30 means adaptation field and
    // payload with counter 0.
    EXPECT_EQ(v[1], 0x41);
    EXPECT_EQ(v[2], 0x00);
    EXPECT_EQ(v[3], 0x30);
    EXPECT_EQ(v[5], 0x50);  // PCR + random access
    // PCR of 1.0 s: base 90,000, extension 0, reserved bits set.
    const uint64_t base = (uint64_t(v[6]) << 25) | (v[7] << 17) | (v[8] << 9) | (v[9] << 1) | (v[10] >> 7);
    EXPECT_EQ(base, 90'000u);
    EXPECT_EQ(v[10] & 0x7E, 0x7E);
    EXPECT_EQ(((v[10] & 1) << 8) | v[11], 0);
    // The PES (and its 100 bytes) sit at the end, behind stuffing.
    const size_t pes = kTSPacketSize - 100 - 14;
    EXPECT_EQ(v[4], pes - 5);
    for (size_t i = 12; i < pes; ++i) ASSERT_EQ(v[i], 0xFF) << i;
    EXPECT_EQ(Packet(v.begin() + ptrdiff_t(pes), v.begin() + ptrdiff_t(pes + 9)),
              hex("00 00 01 E0 00 6C 80 80 05"));
    // PTS 0 comes out as 36,000 ticks, 0.4 s at 90 kHz, the same as in the next test, where the
    // clock is not moved.
    EXPECT_EQ(ptsOf(&v[pes + 9]), 36'000u);
    // The top nibble 0010 marks a PTS-only timestamp, and the low bit is its marker bit.
    EXPECT_EQ(v[pes + 9] & 0xF1, 0x21);
}

TEST_F(TSFixture, PtsArithmeticAndPesLength) {
    struct Case {
        uint64_t ptsNSec;
        size_t size;
        uint64_t pts90;
        uint16_t pesLength;
    };
    // The PES length counts 8 header bytes after the length field plus the data, so 100 gives 108
    // and 65,527 gives 65,535, the largest 16-bit value; 65,528 cannot fit, so the field is 0.
    // Nanoseconds become ticks by × 9 / 100,000, truncated (33,333,333 gives 2,999), plus 36,000;
    // the last case is 2^33 − 1 ticks before that offset, so it wraps to 35,999.
    const Case cases[] = {
        {0, 100, 36'000, 108},
        {1'000'000'000, 65'527, 126'000, 65'535},
        {33'333'333, 65'528, 36'000 + 2'999, 0},                     // 90 kHz truncates
        {95'443'717'688'888ull, 10, (95'443'717'688'888ull * 9 / 100'000 + 36'000) % (1ull << 33), 18},  // wraps
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ptsNSec);
        make(false);
        pushVideo(c.size, c.ptsNSec);
        auto packets = drain();
        ASSERT_GE(packets.size(), 4u);
        const Packet& v = packets[3];
        const uint8_t* pes = v.data() + payloadOffset(v);
        EXPECT_EQ((pes[4] << 8) | pes[5], c.pesLength);
        EXPECT_EQ(ptsOf(pes + 9), c.pts90);
        // Across all video packets the payload is the whole frame plus one 14-byte PES header, so
        // a large frame continues without further headers.
        EXPECT_EQ(payloadOf(packets, 0x0100).size(), c.size + 14);
    }
}

TEST_F(TSFixture, OneFreeByteBecomesATwoByteAdaptationField) {
    make(false);
    // First packet: 8 adaptation bytes (PCR) and 14 PES bytes leave 162; the second would
    // end with one byte free.
    std::vector<uint8_t> unit(162 + 183);
    for (size_t i = 0; i < unit.size(); ++i) unit[i] = uint8_t(i);
    encoder_->pushVideoFrame(unit, kStart, 0, false);
    auto packets = drain();
    // Three tables and three video packets: 162 bytes, then 182 because the spare byte becomes a
    // 2-byte adaptation field, then the last byte alone.
    ASSERT_EQ(packets.size(), 6u);
    const Packet& second = packets[4];
    EXPECT_EQ(second[3] & 0x30, 0x30);
    // Length 1 with every flag clear: one flag byte and no stuffing.
    EXPECT_EQ(second[4], 1);
    EXPECT_EQ(second[5], 0x00);
    const Packet& third = packets[5];
    // The third packet carries a single payload byte, so its adaptation field takes the length
    // byte plus 182 more.
    EXPECT_EQ(third[4], 182);
    EXPECT_EQ(third[5], 0x00);
    EXPECT_EQ(third[187], uint8_t(unit.size() - 1));
    auto payload = payloadOf(packets, 0x0100);
    EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 14, payload.end()), unit);
}

TEST_F(TSFixture, PcrEveryHundredMillisecondsWithoutRandomAccessLater) {
    make(false);
    struct Step {
        int advanceMs;
        bool pcr;
    };
    // Cumulative advances put the frames at 0, 50, 99, 100 and 250 ms. A PCR returns once 100 ms
    // have passed since the last one, at 100 and again at 250, and only the first frame is flagged
    // for random access.
    const Step steps[] = {{0, true}, {50, false}, {49, false}, {1, true}, {150, true}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        clock_.advance(std::chrono::milliseconds(steps[i].advanceMs));
        // Each 50-byte frame fits in one video packet, and PTS steps by 33 ms.
        pushVideo(50, i * 33'000'000);
        auto packets = drain();
        std::vector<Packet> video;
        for (auto& p : packets) {
            if (pidOf(p) == 0x0100) video.push_back(p);
        }
        ASSERT_EQ(video.size(), 1u);
        EXPECT_EQ(bool(video[0][5] & 0x10), steps[i].pcr);
        EXPECT_EQ(bool(video[0][5] & 0x40), i == 0);
    }
}

TEST_F(TSFixture, VideoWaitsForSoundThatOldAndSoundInterleavesByCaptureTime) {
    make(true);
    // With sound enabled, this picture is held until sound captured at or after its time has been
    // queued.
    pushVideo(50, 100);
    auto packets = drain();
    EXPECT_EQ(packets.size(), 3u) << "only the tables while no sound has been seen";

    encoder_->pushAudioDataChunk(std::vector<uint8_t>(30, 0x22), kStart + 50, 50, nullptr);
    encoder_->pushAudioDataChunk(std::vector<uint8_t>(30, 0x33), kStart + 150, 150, nullptr);
    pushVideo(50, 200);
    packets = drain();
    std::vector<uint16_t> order;
    for (auto& p : packets) order.push_back(pidOf(p));
    // audio@50, video@100, audio@150, video@200; nothing newer than the last sound
    EXPECT_EQ(order, (std::vector<uint16_t>{0x0101, 0x0100, 0x0101}));
    const Packet& audio = packets[0];
    EXPECT_EQ(audio[1], 0x41);
    EXPECT_EQ(audio[5], 0x40);  // random access, no PCR
    // Byte 3 after the start code prefix is the stream id: 0xC0 here for sound, against 0xE0 for
    // video in the first-packet test.
    EXPECT_EQ(audio[payloadOffset(audio) + 3], 0xC0);
}

TEST_F(TSFixture, ResetRestartsTablesAndCountersButKeepsQueuedChunks) {
    make(false);
    pushVideo(500, 0);
    drain();
    pushVideo(60, 33'000'000);
    // The queued 60-byte chunk survives, and the next drain starts over with the SDT, a video
    // counter of 0, and a PCR plus the random access flag.
    encoder_->resetOutput();
    EXPECT_EQ(encoder_->bufferedBytes(), 60u);
    auto packets = drain();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(pidOf(packets[0]), 0x0011);
    EXPECT_EQ(packets[3][3] & 0x0F, 0);
    EXPECT_EQ(packets[3][5] & 0x50, 0x50);
}

TEST_F(TSFixture, SegmentPassEndsBeforeTheNextSegmentStart) {
    make(false);
    // The last argument marks frames 1 and 3; beginSegment packetizes from the first marked frame
    // up to, but not including, the next one.
    encoder_->pushVideoFrame(std::vector<uint8_t>(400, 1), kStart + 1, 1, true);
    encoder_->pushVideoFrame(std::vector<uint8_t>(400, 2), kStart + 2, 2, false);
    encoder_->pushVideoFrame(std::vector<uint8_t>(400, 3), kStart + 3, 3, true);
    ASSERT_TRUE(encoder_->beginSegment());
    auto packets = drain(/*packetize=*/false);
    // Two frames, each with its 14-byte PES header; the third stays queued as the single remaining
    // chunk.
    EXPECT_EQ(payloadOf(packets, 0x0100).size(), 2 * (400 + 14u));
    EXPECT_EQ(encoder_->frameManager().videoChunkCount(), 1u);
}

TEST(MPEG2TSEncoderNulls, WholeNullPackets) {
    // 18,900 bytes hold 100 whole packets with 100 bytes left over, and the return value counts
    // whole packets only.
    std::vector<uint8_t> buffer(18'800 + 100, 0);
    EXPECT_EQ(MPEG2TSEncoder::fillNullTSPackets(buffer.data(), buffer.size()), 100u);
    for (size_t i = 0; i < 100; ++i) {
        const uint8_t* p = buffer.data() + i * kTSPacketSize;
        ASSERT_EQ(Packet(p, p + 4), hex("47 1F FF 10"));
        ASSERT_TRUE(std::all_of(p + 4, p + kTSPacketSize, [](uint8_t b) { return b == 0xFF; }));
    }
}

TEST_F(TSFixture, NothingIsPacketizedBeforeThePlaybackClockStarts) {
    // Built directly rather than through make(), so no playback start time is set.
    encoder_ = std::make_unique<MPEG2TSEncoder>(false, clock_);
    pushVideo(100, 0);
    encoder_->packetizeAvailableData(0);
    EXPECT_FALSE(encoder_->requestDelivery(kTSPacketSize));
    EXPECT_EQ(encoder_->bufferedBytes(), 100u);
    // The frame pushed with PTS 0 was captured at kStart, which is reported as the oldest buffered
    // capture.
    EXPECT_EQ(encoder_->earliestBufferedCaptureTime(), kStart);
}

}  // namespace
}  // namespace orv
