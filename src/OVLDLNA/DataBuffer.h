#pragma once

#include <cstdint>
#include <mutex>

#include "platform/Value.h"

namespace orv {

// The growable byte buffer behind a client context's shared output.
class DataBuffer {
public:
    uint64_t length() const;
    void appendData(const platform::Bytes& data);
    void clear();
    // Keeps the bytes from offset on; an offset past the end empties the buffer.
    void clearUntil(uint64_t offset);
    // The bytes in [location, location + length), cut at the end of the buffer.
    platform::Bytes subdataWithRange(uint64_t location, uint64_t length) const;

private:
    mutable std::mutex mutex_;
    platform::Bytes buffer_;
};

}  // namespace orv
