/*
 * Implements DataBuffer's methods. Each one holds the single mutex for its whole body, so appends,
 * trims and range reads from different threads never interleave.
 */
#include "OVLDLNA/DataBuffer.h"

#include <algorithm>

namespace orv {

uint64_t DataBuffer::length() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
}

void DataBuffer::appendData(const platform::Bytes& data) {
    std::lock_guard lock(mutex_);
    buffer_.insert(buffer_.end(), data.begin(), data.end());
}

void DataBuffer::clear() {
    std::lock_guard lock(mutex_);
    buffer_.clear();
}

void DataBuffer::clearUntil(uint64_t offset) {
    std::lock_guard lock(mutex_);
    // Clamping keeps the erase inside the vector: an offset of 10 on a 4-byte buffer removes all 4
    // bytes.
    const auto cut = std::min<uint64_t>(offset, buffer_.size());
    buffer_.erase(buffer_.begin(), buffer_.begin() + ptrdiff_t(cut));
}

platform::Bytes DataBuffer::subdataWithRange(uint64_t location, uint64_t length) const {
    std::lock_guard lock(mutex_);
    // Location 3 with length 10 on 5 bytes yields bytes 3 and 4; location 5 or more yields
    // nothing.
    if (location >= buffer_.size()) return {};
    const auto end = location + std::min<uint64_t>(length, buffer_.size() - location);
    return platform::Bytes(buffer_.begin() + ptrdiff_t(location), buffer_.begin() + ptrdiff_t(end));
}

}  // namespace orv
