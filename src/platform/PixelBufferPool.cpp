/*
 * Recycles fixed-size aligned allocations for pixel buffers of one format and size. Each buffer's
 * release callback holds the pool weakly. A live pool takes the memory back into idle_, up to
 * maxIdle_, while a pool already destroyed leaves the callback to free it.
 */
#include "platform/PixelBufferPool.h"

#include <cstdlib>

namespace orv::platform {

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(PixelFormat format, int width, int height, size_t maxIdle) {
    if (PixelBuffer::storageSize(format, width, height) == 0) return nullptr;
    // The private constructor keeps every pool owned by a shared_ptr, which weak_from_this below
    // depends on.
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(format, width, height, maxIdle));
}

PixelBufferPool::PixelBufferPool(PixelFormat format, int width, int height, size_t maxIdle)
    : format_(format),
      width_(width),
      height_(height),
      size_(PixelBuffer::storageSize(format, width, height)),
      maxIdle_(maxIdle) {}

PixelBufferPool::~PixelBufferPool() {
    for (uint8_t* memory : idle_) std::free(memory);
}

std::shared_ptr<PixelBuffer> PixelBufferPool::createPixelBuffer() {
    uint8_t* memory = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            memory = idle_.back();
            idle_.pop_back();
        }
    }
    // Allocates outside the lock; the most recently returned memory is reused first.
    if (!memory) memory = static_cast<uint8_t*>(std::aligned_alloc(64, size_));
    if (!memory) return nullptr;
    std::weak_ptr<PixelBufferPool> weak = weak_from_this();
    return PixelBuffer::createInMemory(format_, width_, height_, memory, [weak, memory] {
        if (auto pool = weak.lock()) {
            pool->giveBack(memory);
        } else {
            std::free(memory);
        }
    });
}

void PixelBufferPool::giveBack(uint8_t* memory) {
    std::lock_guard lock(mutex_);
    // With maxIdle 0, every returned block is freed.
    if (idle_.size() < maxIdle_) {
        idle_.push_back(memory);
        return;
    }
    std::free(memory);
}

size_t PixelBufferPool::idleCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace orv::platform
