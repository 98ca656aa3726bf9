/*
 * Reads bytes, 16- and 32-bit integers and raw runs from a caller-owned buffer by advancing a
 * cursor. A short read leaves the cursor in place, returns 0 or false, and sets *failed when a
 * flag pointer is given. swap selects big-endian order; otherwise values are read little-endian.
 */
#include "OVLDLNA/HLS/BitStreamReader.h"

#include <cstring>

namespace orv {

BitStreamReader::BitStreamReader(uint8_t* buffer, size_t length, bool swap)
    : start_(buffer), cursor_(buffer), end_(buffer + length), swap_(swap) {}

bool BitStreamReader::canRead(size_t count, bool* failed) const {
    const bool ok = remaining() >= count;
    if (failed) *failed = !ok;
    return ok;
}

uint8_t BitStreamReader::readByte(bool* failed) {
    if (!canRead(1, failed)) return 0;
    return *cursor_++;
}

uint16_t BitStreamReader::readUInt16(bool* failed) {
    if (!canRead(2, failed)) return 0;
    // For example, bytes 12 34 give 0x1234 with swap and 0x3412 without.
    uint16_t value = swap_ ? uint16_t(cursor_[0] << 8 | cursor_[1]) : uint16_t(cursor_[1] << 8 | cursor_[0]);
    cursor_ += 2;
    return value;
}

uint32_t BitStreamReader::readUInt32(bool* failed) {
    if (!canRead(4, failed)) return 0;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int at = swap_ ? i : 3 - i;
        value = value << 8 | cursor_[at];
    }
    cursor_ += 4;
    return value;
}

bool BitStreamReader::read(uint8_t* destination, size_t count) {
    if (!canRead(count, nullptr)) return false;
    std::memcpy(destination, cursor_, count);
    cursor_ += count;
    return true;
}

void BitStreamReader::skip(int64_t count) {
    const int64_t fromStart = static_cast<int64_t>(cursor_ - start_);
    // A negative count reaching past the buffer's start stops at the start.
    if (count < -fromStart) count = -fromStart;
    cursor_ += count;
}

void BitStreamReader::popPosition() {
    // Returns the cursor to the last saved position and forgets that position. An empty stack
    // leaves the cursor unchanged.
    if (positions_.empty()) return;
    cursor_ = positions_.back();
    positions_.pop_back();
}

}  // namespace orv
