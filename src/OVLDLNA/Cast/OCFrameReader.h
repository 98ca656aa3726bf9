#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace orv {

// Receive state of one Cast connection: cuts the TLS byte stream into frames of a 4-byte
// big-endian body length followed by the body. Bytes may arrive in any pieces.
class OCFrameReader {
public:
    // Enough for every ordinary message; larger frames grow the buffer up to the limit.
    static constexpr size_t kInitialBufferSize = 4096;
    static constexpr uint32_t kMaxBodyLength = 64 * 1024;

    enum class Result { Ok, FrameTooLong };
    using FrameHandler = std::function<void(const uint8_t* body, size_t length)>;

    OCFrameReader();

    // Hands every frame completed by these bytes to `onFrame`, in order. A length prefix
    // over kMaxBodyLength stops the reading: the stream cannot be resynchronised, so the
    // caller has to close the connection.
    Result consume(const uint8_t* data, size_t size, const FrameHandler& onFrame);
    void reset();

    bool headerComplete() const { return headerComplete_; }
    uint32_t bodyLength() const { return bodyLength_; }
    size_t bytesRead() const { return bytesRead_; }
    size_t bufferSize() const { return frameBuffer_.size(); }

private:
    bool headerComplete_ = false;
    size_t bytesRead_ = 0;  // length bytes included
    uint32_t bodyLength_ = 0;
    std::vector<uint8_t> frameBuffer_;
};

}  // namespace orv
