#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "platform/LoopTarget.h"
#include "platform/ManualRunLoop.h"

namespace orv::platform {
namespace {

// The owner's hold closes the target however the owner lets go of it: by going, or by taking
// another in its place; what a pending request kept then posts nothing.
TEST(LoopTargetOwner, ClosesItsTargetWhenItGoesOrTakesAnother) {
    ManualRunLoop loop;
    int ran = 0;
    auto owner = std::make_unique<LoopTargetOwner>(loop);
    const auto kept = owner->target();
    EXPECT_TRUE(kept->post([&] { ++ran; }));
    EXPECT_EQ(loop.runUntilIdle(), 1u);

    auto replaced = owner->target();
    *owner = LoopTargetOwner(loop);
    EXPECT_FALSE(replaced->post([&] { ++ran; }));
    const auto second = owner->target();
    EXPECT_TRUE(second->post([&] { ++ran; }));

    LoopTargetOwner moved(std::move(*owner));
    owner.reset();  // moved from: holds nothing, closes nothing
    EXPECT_TRUE(second->post([&] { ++ran; }));
    loop.runUntilIdle();
    EXPECT_EQ(ran, 3);

    { LoopTargetOwner gone(std::move(moved)); }
    EXPECT_FALSE(second->post([&] { ++ran; }));
    EXPECT_EQ(loop.pendingCount(), 0u);
}

}  // namespace
}  // namespace orv::platform
