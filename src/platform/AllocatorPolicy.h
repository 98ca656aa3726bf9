#pragma once

#include <cstddef>

namespace orv::platform {

// How the process's allocator treats the live path's large blocks (frames, encoder pictures,
// muxer buffers). glibc raises its mapping threshold to the largest block freed so far, after
// which such blocks come from the per-thread arenas; each session's pipeline threads then leave
// megabytes of free blocks behind in some arena under a small block that lives on, and the
// resident size climbs a step with many a session until every arena holds its share. With a
// fixed threshold every large block is mapped on its own and goes back to the system when freed.
class AllocatorPolicy {
public:
    static constexpr size_t kMapThreshold = size_t(1) << 20;

    // Process-wide; main() applies it before any thread starts. False when the allocator
    // refuses it.
    static bool apply();
};

}  // namespace orv::platform
