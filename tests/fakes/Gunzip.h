/*
 * Inflates a gzip string into memory in 16 KiB steps and accepts the result only when zlib reports
 * the stream end and every input byte has been used.
 */
#pragma once

#include <zlib.h>

#include <optional>
#include <string>

namespace orv::fakes {

// Inflates one complete gzip member (header and trailer checked); empty on any fault.
inline std::optional<std::string> gunzip(const std::string& compressed) {
    z_stream stream{};
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a zlib one.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char buffer[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        // No progress with no input left means the data is truncated; empty input ends here too.
        if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    // Bytes after the first member also count as a fault.
    const bool complete = rc == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!complete) return std::nullopt;
    return out;
}

}  // namespace orv::fakes
