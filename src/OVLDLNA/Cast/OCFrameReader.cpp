/*
 * Reassembles length-prefixed frames from chunks of any size. consume alternates between filling
 * the 4-byte prefix and the body into one buffer. It keeps partial state across calls and calls
 * the handler once per completed frame. reset discards a partial frame.
 */
#include "OVLDLNA/Cast/OCFrameReader.h"

#include <algorithm>
#include <cstring>

namespace orv {

OCFrameReader::OCFrameReader() : frameBuffer_(kInitialBufferSize) {}

OCFrameReader::Result OCFrameReader::consume(const uint8_t* data, size_t size, const FrameHandler& onFrame) {
    while (size > 0) {
        if (!headerComplete_) {
            const size_t n = std::min(size, 4 - bytesRead_);
            std::memcpy(frameBuffer_.data() + bytesRead_, data, n);
            bytesRead_ += n;
            data += n;
            size -= n;
            if (bytesRead_ < 4) break;
            headerComplete_ = true;
            // Big-endian: the bytes 00 00 01 2C give a body of 300.
            bodyLength_ = (uint32_t(frameBuffer_[0]) << 24) | (uint32_t(frameBuffer_[1]) << 16) |
                          (uint32_t(frameBuffer_[2]) << 8) | uint32_t(frameBuffer_[3]);
            if (bodyLength_ > kMaxBodyLength) return Result::FrameTooLong;
            // The buffer only grows, to prefix plus body, and is never shrunk.
            if (frameBuffer_.size() < 4 + size_t(bodyLength_)) frameBuffer_.resize(4 + size_t(bodyLength_));
        }
        const size_t n = std::min(size, 4 + size_t(bodyLength_) - bytesRead_);
        std::memcpy(frameBuffer_.data() + bytesRead_, data, n);
        bytesRead_ += n;
        data += n;
        size -= n;
        if (bytesRead_ == 4 + size_t(bodyLength_)) {
            // State is cleared before onFrame. The body pointer is valid only during the call,
            // since the next frame overwrites the buffer. A length of 0 delivers an empty frame at
            // once.
            const uint32_t length = bodyLength_;
            headerComplete_ = false;
            bytesRead_ = 0;
            bodyLength_ = 0;
            onFrame(frameBuffer_.data() + 4, length);
        }
    }
    return Result::Ok;
}

void OCFrameReader::reset() {
    headerComplete_ = false;
    bytesRead_ = 0;
    bodyLength_ = 0;
}

}  // namespace orv
