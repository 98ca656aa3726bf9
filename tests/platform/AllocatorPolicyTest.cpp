#include "platform/AllocatorPolicy.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "fakes/ProcessMemory.h"

namespace orv::platform {
namespace {

constexpr size_t kFrame = 1920 * 1080 * 3 / 2;  // one 1080p NV12 picture

// What one session's pipeline thread does to the heap: frame-sized blocks, each followed by a
// small record that outlives the session (a log line's, a cache entry's), then the frames go.
void runSession(std::vector<void*>& outliving) {
    std::thread([&outliving] {
        std::vector<void*> frames;
        for (int i = 0; i < 4; ++i) {
            void* frame = std::malloc(kFrame);
            std::memset(frame, 1, kFrame);
            frames.push_back(frame);
            outliving.push_back(std::malloc(64));
        }
        for (void* frame : frames) std::free(frame);
    }).join();
}

TEST(AllocatorPolicy, FramesFreedBySessionsThatComeAndGoAreNotHeldByTheAllocator) {
    if (fakes::kMemorySanitized) GTEST_SKIP() << "the sanitizer's allocator takes no policy";
    ASSERT_TRUE(AllocatorPolicy::apply());
    std::vector<void*> outliving;
    outliving.reserve(1024);
    const size_t heldBefore = mallinfo2().fordblks;
    for (int session = 0; session < 8; ++session) runSession(outliving);
    const size_t heldAfter = mallinfo2().fordblks;
    for (void* p : outliving) std::free(p);
    // Without the policy every session after the first leaves its frames in an arena, pinned
    // by the small records above them: some 12 MB a session.
    EXPECT_LT(heldAfter, heldBefore + kFrame) << "held free before " << heldBefore << ", after " << heldAfter;
}

}  // namespace
}  // namespace orv::platform
