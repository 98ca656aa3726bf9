#pragma once

#include <cstdint>

namespace orv {

// Data-rate limits of a stream, in bytes per second.
struct DataRateSettings {
    uint64_t maxBytesPerSecond = 0;                // upper limit of the stream
    uint64_t minBytesPerSecond = 0;                // floor held with filler while the receiver plays
    uint64_t minBytesPerSecondWhenNotPlaying = 0;  // floor while it does not play

    bool operator==(const DataRateSettings&) const = default;
};

}  // namespace orv
