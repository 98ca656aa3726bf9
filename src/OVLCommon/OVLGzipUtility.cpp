/*
 * Compresses a byte buffer into gzip format with zlib. Output goes into one buffer sized by
 * deflateBound, and input is fed in chunks no larger than zlib's 32-bit counters. Every failure is
 * logged with a readable text for the zlib code and gives an empty optional. Success logs the
 * sizes before and after in KB.
 */
#include "OVLCommon/OVLGzipUtility.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "OVLCommon/OVLLogger.h"

namespace orv {

namespace {

constexpr const char* kOperation = "OVLGzipUtility::gzipData";
// 31 is 15 (the largest window) plus 16, which makes zlib write a gzip header and trailer instead
// of a zlib one.
constexpr int kWindowBitsGzip = 31;
// 8 is zlib's default memory level.
constexpr int kMemoryLevel = 8;

// Maps a deflateInit2 return code to text; any code not listed reads as unknown.
const char* initErrorText(int code) {
    switch (code) {
        case Z_VERSION_ERROR:
            return "The version of zlib.h and the version of the library linked do not match.";
        case Z_MEM_ERROR:
            return "Insufficient memory.";
        case Z_STREAM_ERROR:
            return "Invalid parameter passed in to function.";
        default:
            return "Unknown error code.";
    }
}

// Maps the code left by the last deflate call. The loop can also end with Z_BUF_ERROR when deflate
// could make no progress.
const char* deflateErrorText(int code) {
    switch (code) {
        case Z_ERRNO:
            return "Error occured while reading file.";
        case Z_STREAM_ERROR:
            return "The stream state was inconsistent (e.g., next_in or next_out was NULL).";
        case Z_DATA_ERROR:
            return "The deflate data was invalid or incomplete.";
        case Z_MEM_ERROR:
            return "Memory could not be allocated for processing.";
        case Z_BUF_ERROR:
            return "Ran out of output buffer for writing compressed bytes.";
        case Z_VERSION_ERROR:
            return "The version of zlib.h and the version of the library linked do not match.";
        default:
            return "Unknown error code.";
    }
}

}  // namespace

std::optional<platform::Bytes> OVLGzipUtility::gzipData(const platform::Bytes& data) {
    // Empty input is refused before zlib is touched, so this path has no stream to end.
    if (data.empty()) {
        OVLLogMessage(nullptr,
                      fmt::format("{}: Error: Can't compress an empty or null NSData object.", kOperation));
        return std::nullopt;
    }
    // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its own allocator.
    z_stream stream{};
    int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBitsGzip, kMemoryLevel,
                          Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        OVLLogMessage(nullptr, fmt::format("{}: deflateInit2() Error: \"{}\" Message: \"{}\"", kOperation,
                                           initErrorText(rc), stream.msg ? stream.msg : "(null)"));
        return std::nullopt;
    }

    // deflateBound (which counts the gzip wrapper) makes the buffer fit any input, also
    // tiny or incompressible ones that a fixed percentage would not hold.
    platform::Bytes out(deflateBound(&stream, data.size()));
    size_t consumed = 0;
    size_t produced = 0;
    // Each round offers the next input chunk and all remaining output space, both capped at uInt.
    // Z_FINISH is asked only on the round whose chunk reaches the end of the data. deflate answers
    // Z_OK while it has more to do and Z_STREAM_END once the trailer is written; any other code
    // stops the loop.
    do {
        // zlib counts in 32 bits: feed and drain very large inputs in steps.
        const size_t chunk = std::min<size_t>(data.size() - consumed, std::numeric_limits<uInt>::max());
        stream.next_in = const_cast<Bytef*>(data.data() + consumed);
        stream.avail_in = static_cast<uInt>(chunk);
        const bool last = consumed + chunk == data.size();
        stream.next_out = out.data() + produced;
        stream.avail_out =
            static_cast<uInt>(std::min<size_t>(out.size() - produced, std::numeric_limits<uInt>::max()));
        rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        // Only the input deflate took is counted; whatever it left in avail_in is offered again
        // next round.
        consumed += chunk - stream.avail_in;
        // total_out is the running total over all calls, so produced is where the next round
        // writes.
        produced = stream.total_out;
    } while (rc == Z_OK);

    if (rc != Z_STREAM_END) {
        OVLLogMessage(nullptr,
                      fmt::format("{}: zlib error while attempting compression: \"{}\" Message: \"{}\"",
                                  kOperation, deflateErrorText(rc), stream.msg ? stream.msg : "(null)"));
        // Once init has succeeded, the stream is ended on both the failure and the success path.
        deflateEnd(&stream);
        return std::nullopt;
    }
    deflateEnd(&stream);
    // The buffer is cut from the deflateBound size down to the bytes actually written.
    out.resize(produced);
    // Integer division: a 900-byte input logs as 0 KB.
    OVLLogMessage(nullptr, fmt::format("{}: Compressed file from {} KB to {} KB", kOperation,
                                       data.size() / 1024, out.size() / 1024));
    return out;
}

}  // namespace orv
