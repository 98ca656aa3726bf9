/*
 * Checks that OCFrameReader cuts a byte stream into frames, each a four-byte big-endian length
 * followed by that many body bytes, however the stream is split across consume calls. Helpers
 * build frames and feed them in chosen piece sizes, collecting each body the callback hands over.
 * A table of piece layouts drives one test, and other tests cover a frame missing its last byte
 * and a length over kMaxBodyLength. After a stream that ends on a frame boundary, the reader must
 * be waiting for a fresh header with no bytes read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OVLDLNA/Cast/OCFrameReader.h"

namespace orv {
namespace {

// Puts the body's length ahead of it as four bytes, most significant first, so a 5-byte body gets
// the bytes 0, 0, 0, 5 in front.
std::string frame(const std::string& body) {
    const auto n = static_cast<uint32_t>(body.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

// Feeds `bytes` in pieces of the given sizes (the rest in one last piece) and collects frames.
std::vector<std::string> readInPieces(OCFrameReader& reader, const std::string& bytes,
                                      std::vector<size_t> pieces, OCFrameReader::Result* result = nullptr) {
    std::vector<std::string> frames;
    size_t offset = 0;
    // The stream's full size becomes the last piece and is clamped below to whatever is left, so
    // an empty piece list feeds the whole stream in one call.
    pieces.push_back(bytes.size());
    for (size_t n : pieces) {
        // Clamps each piece to the bytes left, so a size past the end does no harm: with 9 bytes
        // left and a piece of 11, the call gets all 9.
        n = std::min(n, bytes.size() - offset);
        auto r = reader.consume(reinterpret_cast<const uint8_t*>(bytes.data()) + offset, n,
                                [&](const uint8_t* body, size_t length) {
                                    frames.emplace_back(reinterpret_cast<const char*>(body), length);
                                });
        offset += n;
        if (result) *result = r;
        // Stops at the first non-Ok result, so no more bytes reach a reader that refused a frame.
        // Also stops once the stream is used up, so the trailing piece is skipped when the listed
        // pieces already covered everything.
        if (r != OCFrameReader::Result::Ok || offset == bytes.size()) break;
    }
    return frames;
}

const std::string kSmall = "hello";
const std::string kFull(OCFrameReader::kInitialBufferSize - 4, 'f');   // fills the first buffer exactly
const std::string kLarge(3 * OCFrameReader::kInitialBufferSize, 'L');  // needs the buffer to grow

struct PieceCase {
    const char* name;
    std::string stream;
    std::vector<size_t> pieces;
    std::vector<std::string> frames;
};

// Each case gives a stream, the piece sizes that cut it and the bodies expected, in order.
// frame(kSmall) is 9 bytes, so a cut at 11 leaves the second frame's length split two and two
// across calls.
const PieceCase kPieceCases[] = {
    {"whole frame", frame(kSmall), {}, {kSmall}},
    {"length in two halves", frame(kSmall), {2, 2}, {kSmall}},
    {"length byte by byte, body in pieces", frame(kSmall), {1, 1, 1, 1, 2, 1}, {kSmall}},
    {"two frames in one read", frame(kSmall) + frame("second"), {}, {kSmall, "second"}},
    {"second frame's length split across reads", frame(kSmall) + frame("second"), {11}, {kSmall, "second"}},
    {"empty body", frame("") + frame(kSmall), {}, {"", kSmall}},
    {"body of exactly the first buffer", frame(kFull), {1000}, {kFull}},
    {"body larger than the first buffer", frame(kLarge) + frame(kSmall), {4096, 4096}, {kLarge, kSmall}},
};

TEST(OCFrameReader, CutsTheStreamIntoFramesWhateverThePieces) {
    for (const auto& c : kPieceCases) {
        SCOPED_TRACE(c.name);
        OCFrameReader reader;
        EXPECT_EQ(readInPieces(reader, c.stream, c.pieces), c.frames);
        // A stream that ends on a frame boundary must leave the reader waiting for a new header.
        EXPECT_FALSE(reader.headerComplete());
        EXPECT_EQ(reader.bytesRead(), 0u);
    }
}

TEST(OCFrameReader, AnIncompleteFrameWaitsForItsLastByte) {
    OCFrameReader reader;
    const std::string bytes = frame(kSmall);
    // Feeds everything but the last body byte: the header is parsed and its length is known, yet
    // no frame is delivered until a later call to the same reader brings the missing byte.
    EXPECT_TRUE(readInPieces(reader, bytes.substr(0, bytes.size() - 1), {}).empty());
    EXPECT_TRUE(reader.headerComplete());
    EXPECT_EQ(reader.bodyLength(), kSmall.size());
    EXPECT_EQ(readInPieces(reader, bytes.substr(bytes.size() - 1), {}), std::vector<std::string>{kSmall});
}

TEST(OCFrameReader, RefusesALengthOverTheLimitWithoutGrowing) {
    OCFrameReader reader;
    OCFrameReader::Result result = OCFrameReader::Result::Ok;
    const std::string atLimit = frame(std::string(OCFrameReader::kMaxBodyLength, 'x'));
    EXPECT_EQ(readInPieces(reader, atLimit, {}, &result).size(), 1u);
    EXPECT_EQ(result, OCFrameReader::Result::Ok);

    OCFrameReader fresh;
    // One past the limit. After the header the reader must report FrameTooLong, keep the parsed
    // length for inspection and leave its buffer at the initial size instead of growing it.
    const uint32_t over = OCFrameReader::kMaxBodyLength + 1;
    const std::string header{char(over >> 24), char(over >> 16), char(over >> 8), char(over)};
    EXPECT_TRUE(readInPieces(fresh, header + "abc", {}, &result).empty());
    EXPECT_EQ(result, OCFrameReader::Result::FrameTooLong);
    EXPECT_EQ(fresh.bodyLength(), over);
    EXPECT_EQ(fresh.bufferSize(), OCFrameReader::kInitialBufferSize);
}

}  // namespace
}  // namespace orv
