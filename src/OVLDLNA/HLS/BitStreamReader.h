#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

// A cursor over a byte buffer it does not own. Reads past the end answer 0, leave the
// cursor where it was and report the failure through the optional flag.
class BitStreamReader {
public:
    BitStreamReader(uint8_t* buffer, size_t length, bool swap);
    virtual ~BitStreamReader() = default;

    uint8_t readByte(bool* failed = nullptr);
    uint16_t readUInt16(bool* failed = nullptr);
    uint32_t readUInt32(bool* failed = nullptr);
    bool read(uint8_t* destination, size_t count);
    // Never moves below the start; not limited at the end.
    void skip(int64_t count);

    size_t position() const { return static_cast<size_t>(cursor_ - start_); }
    size_t remaining() const { return cursor_ < end_ ? static_cast<size_t>(end_ - cursor_) : 0; }
    uint8_t* current() const { return cursor_; }
    bool isAtEnd() const { return cursor_ >= end_; }
    size_t length() const { return static_cast<size_t>(end_ - start_); }
    void setLength(size_t length) { end_ = start_ + length; }
    void pushPosition() { positions_.push_back(cursor_); }
    void popPosition();

private:
    bool canRead(size_t count, bool* failed) const;

    uint8_t* start_;
    uint8_t* cursor_;
    uint8_t* end_;
    std::vector<uint8_t*> positions_;
    bool swap_;
};

}  // namespace orv
