#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/AsioRunLoop.h"
#include "platform/ManualRunLoop.h"
#include "platform/SerialQueue.h"

using namespace orv::platform;
using namespace std::chrono_literals;

TEST(RunLoop, PostAndWaitRunsInlineOnItsOwnLoop) {
    SerialQueue queue("test.inline");
    std::atomic<int> depth{0};
    queue.sync([&] {
        // A nested sync on the same queue would deadlock if it were queued.
        queue.sync([&] { depth = 2; });
    });
    EXPECT_EQ(depth.load(), 2);
}

