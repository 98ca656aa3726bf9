#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/PixelBuffer.h"

namespace orv::platform {

// Recycles the memory of buffers of one size and layout: the live path makes a new frame
// for every screen change, and fresh multi-megabyte allocations each time cost page faults
// and leave the heap fragmented.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    // Keeps at most `maxIdle` buffers' memory while no frame uses it.
    static std::shared_ptr<PixelBufferPool> create(PixelFormat format, int width, int height, size_t maxIdle = 4);
    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    // A buffer whose memory comes back to the pool when the last user lets go (also after
    // the pool itself is gone). Contents are whatever the memory held before.
    std::shared_ptr<PixelBuffer> createPixelBuffer();

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    size_t idleCount() const;

private:
    PixelBufferPool(PixelFormat format, int width, int height, size_t maxIdle);
    void giveBack(uint8_t* memory);

    PixelFormat format_;
    int width_;
    int height_;
    size_t size_;
    size_t maxIdle_;
    mutable std::mutex mutex_;
    std::vector<uint8_t*> idle_;
};

}  // namespace orv::platform
