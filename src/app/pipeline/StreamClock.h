#pragma once

#include <atomic>
#include <cstdint>

namespace orv {

// The stream clock of one session: presentation time = capture time - startPlaybackTime -
// playbackAccelerationAccumulatedTime. The frame pump moves it; the sound stream and the
// packagers read it without asking anyone.
struct StreamClock {
    std::atomic<uint64_t> startPlaybackTime{0};  // 0: no frame has gone out yet
    std::atomic<uint64_t> playbackAccelerationAccumulatedTime{0};
};

}  // namespace orv
