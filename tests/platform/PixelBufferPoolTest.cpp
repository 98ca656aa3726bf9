#include "platform/PixelBufferPool.h"

#include <gtest/gtest.h>

namespace orv::platform {
namespace {

TEST(PixelBufferPoolTest, RecyclesMemoryUpToItsIdleLimit) {
    auto pool = PixelBufferPool::create(PixelFormat::kNV12FullRange, 1920, 1080, 2);
    ASSERT_TRUE(pool);
    auto a = pool->createPixelBuffer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->width(), 1920);
    EXPECT_EQ(a->planeCount(), 2u);
    // The chroma plane follows the luma plane inside the one allocation.
    EXPECT_GE(a->baseAddressOfPlane(1), a->baseAddressOfPlane(0) + size_t(a->bytesPerRowOfPlane(0)) * 1080);
    const uint8_t* memory = a->baseAddressOfPlane(0);
    a.reset();
    EXPECT_EQ(pool->idleCount(), 1u);
    auto b = pool->createPixelBuffer();
    EXPECT_EQ(b->baseAddressOfPlane(0), memory);
    EXPECT_EQ(pool->idleCount(), 0u);

    std::vector<std::shared_ptr<PixelBuffer>> many;
    for (int i = 0; i < 5; ++i) many.push_back(pool->createPixelBuffer());
    many.clear();
    EXPECT_EQ(pool->idleCount(), 2u);

    // A frame may outlive its pool.
    pool.reset();
    b.reset();
}

}  // namespace
}  // namespace orv::platform
