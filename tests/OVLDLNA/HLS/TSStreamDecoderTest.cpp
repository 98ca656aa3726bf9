#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "OVLDLNA/HLS/OVLTSStreamDecoder.h"
#include "OVLDLNA/HLS/TSStreamDecoder.h"
#include "fakes/HLSTestMedia.h"
#include "fakes/PeerAvailability.h"

namespace orv {
namespace {

using Packet = std::vector<uint8_t>;

constexpr uint16_t kPMT = 0x100;
constexpr uint16_t kVideo = 0x101;
constexpr uint16_t kAudio = 0x102;

// A 188-byte packet; the payload is padded with 0xFF. afc 1 payload only, 2 adaptation only,
// 3 both (a one-byte adaptation field of stuffing).
Packet packet(uint16_t pid, bool unitStart, const std::vector<uint8_t>& payload, int afc = 1, int cc = 0) {
    Packet p(188, 0xFF);
    p[0] = 0x47;
    p[1] = uint8_t((unitStart ? 0x40 : 0) | (pid >> 8));
    p[2] = uint8_t(pid);
    p[3] = uint8_t(afc << 4 | (cc & 0xF));
    size_t at = 4;
    if (afc == 2) {
        p[4] = 183;
        return p;
    }
    if (afc == 3) {
        p[4] = 1;
        p[5] = 0;
        at = 6;
    }
    std::memcpy(p.data() + at, payload.data(), std::min(payload.size(), p.size() - at));
    return p;
}

Packet pat(const std::vector<uint16_t>& pmtPIDs) {
    std::vector<uint8_t> s = {0x00, 0x00};  // pointer field, table id
    const uint16_t length = uint16_t(9 + 4 * pmtPIDs.size());
    s.push_back(uint8_t(0xB0 | length >> 8));
    s.push_back(uint8_t(length));
    s.insert(s.end(), {0x00, 0x01, 0xC1, 0x00, 0x00});
    uint16_t number = 1;
    for (uint16_t pid : pmtPIDs) {
        s.insert(s.end(), {uint8_t(number >> 8), uint8_t(number), uint8_t(0xE0 | pid >> 8), uint8_t(pid)});
        ++number;
    }
    s.insert(s.end(), {0, 0, 0, 0});  // CRC, never checked
    return packet(0, true, s);
}

Packet pmt(const std::vector<std::pair<uint8_t, uint16_t>>& streams) {
    std::vector<uint8_t> s = {0x00, 0x02};
    const uint16_t length = uint16_t(13 + 5 * streams.size());
    s.push_back(uint8_t(0xB0 | length >> 8));
    s.push_back(uint8_t(length));
    s.insert(s.end(), {0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x01, 0xF0, 0x00});
    for (auto [type, pid] : streams) s.insert(s.end(), {type, uint8_t(0xE0 | pid >> 8), uint8_t(pid), 0xF0, 0x00});
    s.insert(s.end(), {0, 0, 0, 0});
    return packet(kPMT, true, s);
}

std::vector<uint8_t> adts(uint16_t frameLength, uint8_t second = 0xF1) {
    return {0xFF, second, 0x50, uint8_t(0x80 | (frameLength >> 11)), uint8_t(frameLength >> 3),
            uint8_t((frameLength & 7) << 5 | 0x1F), 0xFC};
}

std::vector<uint8_t> concat(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<uint8_t> kPTSAndDTSHeader = {0x00, 0x00, 0x01, 0xC0, 0x01, 0x00, 0x81, 0xC0, 0x0A, 0x31,
                                               0x00, 0x05, 0xBF, 0x21, 0x11, 0x00, 0x05, 0x9D, 0x61};
const std::vector<uint8_t> kPTSOnlyHeader = {0x00, 0x00, 0x01, 0xC0, 0x01, 0x00, 0x81,
                                             0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21};

class TSStreamDecoderTest : public ::testing::Test {
protected:
    // A stream with an AAC (or other) audio PID and an H.264 PID; tables already read.
    void start(uint8_t audioType = TSStreamDecoder::kStreamTypeAAC) {
        Packet p = pat({kPMT});
        EXPECT_TRUE(decoder.decodePacket(p.data()));
        p = pmt({{TSStreamDecoder::kStreamTypeH264, kVideo}, {audioType, kAudio}});
        EXPECT_TRUE(decoder.decodePacket(p.data()));
    }
    Packet decoded(Packet p) {
        decoder.decodePacket(p.data());
        return p;
    }
    TSStreamDecoder decoder;
};

TEST_F(TSStreamDecoderTest, AudioHeaderWithPTSAndDTSKeepsThePTSInTheSameLength) {
    start();
    Packet out = decoded(packet(kAudio, true, concat({kPTSAndDTSHeader, adts(7)})));
    const std::vector<uint8_t> expected = {0x00, 0x00, 0x01, 0xC0, 0x01, 0x00, 0x81, 0x80, 0x0A, 0x21,
                                           0x00, 0x05, 0xBF, 0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 4, out.begin() + 23), expected);
    // The payload stays where it was, its header marked MPEG-2.
    EXPECT_EQ(out[23], 0xFF);
    EXPECT_EQ(out[24], 0xF9);
}

TEST_F(TSStreamDecoderTest, HeadersThatAreNotRewritten) {
    struct Case {
        const char* name;
        uint16_t pid;
        std::vector<uint8_t> header;
    };
    std::vector<uint8_t> videoHeader = kPTSAndDTSHeader;
    videoHeader[3] = 0xE0;
    const Case cases[] = {
        {"video PES with PTS and DTS", kVideo, videoHeader},
        {"PES without start code", kAudio, {0x00, 0x00, 0x02, 0xC0, 0x00, 0x00, 0x81, 0xC0, 0x0A}},
        {"null packet", 0x1FFF, kPTSAndDTSHeader},
        {"unlisted PID", 0x555, kPTSAndDTSHeader},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Packet in = packet(c.pid, true, c.header);
        EXPECT_EQ(decoded(in), in);
    }
}

TEST_F(TSStreamDecoderTest, ADTSWalkMarksEveryHeaderAndFollowsFrameLengths) {
    start();
    // PTS-only header: not rewritten, but its payload is walked. Frame of 371 bytes:
    // the next header starts 371 bytes after this one, in the third packet.
    Packet first = packet(kAudio, true, concat({kPTSOnlyHeader, {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}}));
    Packet out = decoded(first);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 4, out.begin() + 18), kPTSOnlyHeader);
    const std::vector<uint8_t> marked = {0xFF, 0xF9, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 18, out.begin() + 25), marked);

    // Header at offset 18 of the first payload: 184 - 14 = 170 payload bytes there, so the
    // next header lies 371 - 170 = 201 payload bytes on: 184 in the second, 17 in the third.
    std::vector<uint8_t> plain(184, 0x11);
    Packet second = packet(kAudio, false, plain);
    EXPECT_EQ(decoded(second), second);
    // An adaptation-only packet between them carries no payload and changes nothing.
    Packet gap = packet(kAudio, false, {}, 2);
    EXPECT_EQ(decoded(gap), gap);
    // There: a header already marked MPEG-2 stays so, and the next frame's header is marked.
    std::vector<uint8_t> third(184, 0x22);
    auto header = adts(100, 0xF9);
    std::copy(header.begin(), header.end(), third.begin() + 17);
    auto next = adts(50);
    std::copy(next.begin(), next.end(), third.begin() + 117);
    Packet thirdOut = decoded(packet(kAudio, false, third));
    EXPECT_EQ(thirdOut[4 + 18], 0xF9);
    EXPECT_EQ(thirdOut[4 + 118], 0xF9);
    thirdOut[4 + 118] = 0xF1;
    EXPECT_EQ(thirdOut, packet(kAudio, false, third));
}

TEST_F(TSStreamDecoderTest, HeaderSplitAcrossTwoPacketsIsMarkedAndMeasured) {
    start();
    // A first frame covers the payload up to the last three bytes, where the next header
    // begins; its last four bytes open the next packet.
    const size_t fill = 184 - kPTSOnlyHeader.size() - 7 - 3;
    std::vector<uint8_t> payload = kPTSOnlyHeader;
    auto lead = adts(uint16_t(7 + fill));
    payload.insert(payload.end(), lead.begin(), lead.end());
    payload.insert(payload.end(), fill, 0x33);
    payload.insert(payload.end(), {0xFF, 0xF1, 0x50});
    ASSERT_EQ(payload.size(), 184u);
    Packet first = decoded(packet(kAudio, true, payload));
    EXPECT_EQ(first[188 - 2], 0xF9);

    std::vector<uint8_t> rest = {0x80, 0x2E, 0x7F, 0xFC};  // frame of 371 bytes
    rest.resize(184, 0x44);
    Packet second = decoded(packet(kAudio, false, rest));
    EXPECT_EQ(std::vector<uint8_t>(second.begin() + 4, second.end()), rest);
    // 371 - 7 - 180 = 184: the whole next payload is audio, the header after it opens the one after.
    Packet third = packet(kAudio, false, std::vector<uint8_t>(184, 0xF1));
    EXPECT_EQ(decoded(third), third);
    Packet fourth = decoded(packet(kAudio, false, concat({adts(20), std::vector<uint8_t>(177, 0)})));
    EXPECT_EQ(fourth[5], 0xF9);
}

TEST_F(TSStreamDecoderTest, WalkThatLandsOffTheSyncWordChangesNothingUntilTheNextPES) {
    start();
    // A frame length that points into the middle of the audio: no bit is flipped there.
    std::vector<uint8_t> payload = concat({kPTSOnlyHeader, adts(20)});
    payload.resize(184, 0x00);
    payload[14 + 20 + 1] = 0xF1;  // a byte that would be the second header byte
    Packet out = decoded(packet(kAudio, true, payload));
    EXPECT_EQ(out[4 + 14 + 20 + 1], 0xF1);
    Packet later = packet(kAudio, false, concat({{0xFF, 0xF1}, std::vector<uint8_t>(182, 0)}));
    EXPECT_EQ(decoded(later), later);
    // The next audio PES start resumes the walk.
    Packet resumed = decoded(packet(kAudio, true, concat({kPTSOnlyHeader, adts(30)})));
    EXPECT_EQ(resumed[4 + 15], 0xF9);
}

TEST_F(TSStreamDecoderTest, MPEGAudioPIDsAreLeftAlone) {
    start(0x03);  // MPEG-1 audio
    for (const auto& header : {kPTSAndDTSHeader, kPTSOnlyHeader}) {
        Packet in = packet(kAudio, true, concat({header, adts(50)}));
        EXPECT_EQ(decoded(in), in);
    }
    EXPECT_EQ(decoder.audioPID(), 0u);
}

TEST_F(TSStreamDecoderTest, TablesAreTakenOnceAndOnlyWhenUsable) {
    Packet eleven = pat({0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108, 0x109, 0x10A});
    EXPECT_TRUE(decoder.decodePacket(eleven.data()));
    EXPECT_EQ(decoder.programTable(), nullptr);
    Packet two = pat({0x200, kPMT});
    decoder.decodePacket(two.data());
    ASSERT_NE(decoder.programTable(), nullptr);
    EXPECT_EQ(decoder.programTable()->programCount, 2u);
    Packet map = pmt({{TSStreamDecoder::kStreamTypeAAC, kAudio}});
    EXPECT_TRUE(decoder.decodePacket(map.data()));
    // A later map of the same program is not followed.
    Packet later = pmt({{TSStreamDecoder::kStreamTypeAAC, 0x333}});
    EXPECT_FALSE(decoder.decodePacket(later.data()));
    Packet unlisted = packet(0x333, true, kPTSAndDTSHeader);
    EXPECT_FALSE(decoder.decodePacket(unlisted.data()));
    Packet noSync = packet(kAudio, true, kPTSAndDTSHeader);
    noSync[0] = 0x46;
    const Packet before = noSync;
    EXPECT_FALSE(decoder.decodePacket(noSync.data()));
    EXPECT_EQ(noSync, before);
}

TEST_F(TSStreamDecoderTest, PESHeaderCutByThePacketEndIsNotWrittenPastIt) {
    start();
    // Adaptation field of 170 bytes: the PES header starts 13 bytes before the packet's end.
    Packet p(188, 0xFF);
    p[0] = 0x47;
    p[1] = 0x40 | (kAudio >> 8);
    p[2] = uint8_t(kAudio);
    p[3] = 0x30;
    p[4] = 170;
    std::memcpy(p.data() + 175, kPTSAndDTSHeader.data(), 13);
    std::vector<uint8_t> buffer(p.begin(), p.end());
    buffer.resize(188 + 16, 0xAB);  // guard bytes after the packet
    decoder.decodePacket(buffer.data());
    for (size_t i = 188; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xAB);
}

// Real transport streams from ffmpeg, packet by packet as the re-packer hands them over.
class TSStreamDecoderMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg/ffprobe not installed");
    }
    static std::string fix(const std::string& ts, size_t unit) {
        std::string out;
        OVLTSStreamDecoder decoder;
        for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
            std::vector<uint8_t> u(unit - 188, 0);
            u.insert(u.end(), ts.begin() + long(i), ts.begin() + long(i + 188));
            decoder.decodePacket(u.data(), unit);
            out.append(reinterpret_cast<const char*>(u.data()) + (unit - 188), 188);
        }
        return out;
    }
    fakes::ScratchDir dir{"ts-decoder"};
};

TEST_F(TSStreamDecoderMediaTest, EveryAACFrameOfARealSegmentIsMarkedAndNothingElseChanges) {
    ASSERT_TRUE(fakes::makeHLS(dir.path(), 3));
    const auto segment = dir.path() / "seg1.ts";
    const std::string original = fakes::readBytesFile(segment);
    ASSERT_GT(original.size(), 188u * 10);
    const int audioFrames = fakes::probeCount(segment, "a", true);
    ASSERT_GT(audioFrames, 10);
    for (size_t unit : {188u, 192u}) {
        SCOPED_TRACE(unit);
        const std::string fixedTS = fix(original, unit);
        ASSERT_EQ(fixedTS.size(), original.size());
        int marked = 0;
        for (size_t i = 0; i < original.size(); ++i) {
            if (original[i] == fixedTS[i]) continue;
            // Only the ID bit of an ADTS header's second byte.
            EXPECT_EQ(uint8_t(original[i] ^ fixedTS[i]), 0x08) << "at " << i;
            EXPECT_EQ(uint8_t(original[i]) & 0xF6, 0xF0);  // sync nibble, layer 0
            ++marked;
        }
        EXPECT_EQ(marked, audioFrames);
        const auto out = dir.path() / ("fixed" + std::to_string(unit) + ".ts");
        fakes::writeBytesFile(out, fixedTS);
        EXPECT_EQ(fakes::decodeErrors(out), "");
        EXPECT_EQ(fakes::probeCount(out, "a", true), audioFrames);
    }
}

TEST_F(TSStreamDecoderMediaTest, MP3SegmentPassesUnchanged) {
    ASSERT_TRUE(fakes::makeHLS(dir.path(), 2, "mp3"));
    const std::string original = fakes::readBytesFile(dir.path() / "seg0.ts");
    ASSERT_GT(original.size(), 188u * 10);
    EXPECT_TRUE(fix(original, 188) == original);
}

}  // namespace
}  // namespace orv
