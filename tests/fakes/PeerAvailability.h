#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace orv::fakes {

// Both ffmpeg and ffprobe are on the PATH.
inline bool haveFFmpeg() {
    return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
}

}  // namespace orv::fakes

// Ends the test when a peer cannot be started: skipped with the reason on a developer
// machine, failed under CI, so that a green CI always means the peer was there.
#define ORV_PEER_UNAVAILABLE(reason)                                    \
    do {                                                                \
        const char* ci = std::getenv("CI");                             \
        if (ci && std::strcmp(ci, "true") == 0) FAIL() << (reason);     \
        GTEST_SKIP() << (reason);                                       \
    } while (0)
