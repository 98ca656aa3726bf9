/*
 * Copies slices of an in-memory body starting at the current offset, and advances the offset by
 * what was copied.
 */
#include "OVLDLNA/Server/OVLDataResponse.h"

#include <algorithm>

namespace orv {

platform::Bytes OVLDataResponse::readDataOfLength(uint64_t length) {
    // An offset that setOffset moved past the end yields an empty read instead of a negative
    // length.
    if (offset_ >= data_.size()) return {};
    // Example: with 10 bytes, offset 7 and length 5, n is 3 and the offset ends at 10, so isDone
    // turns true.
    const uint64_t n = std::min<uint64_t>(length, data_.size() - offset_);
    auto begin = data_.begin() + static_cast<std::ptrdiff_t>(offset_);
    platform::Bytes out(begin, begin + static_cast<std::ptrdiff_t>(n));
    offset_ += n;
    return out;
}

}  // namespace orv
