#pragma once

#include <cstdint>
#include <functional>

#include "platform/Value.h"

namespace orv {

// Flag bits of a CMAF fragment record.
constexpr int64_t CMAFFragmentFlagKeyFrame = 1;        // the fragment holds a video key frame
constexpr int64_t CMAFFragmentFlagInitialSegment = 4;  // first record: starts with the initialisation segment

// One unit of the live mirroring stream, the same record from the muxer through the
// mirroring engine to the HTTP stream and the relay: the fragment bytes and four numbers.
// Times are microseconds of the stream clock.
struct CMAFFragment {
    platform::Bytes data;
    int64_t startCTS = 0;
    int64_t duration = 0;
    int64_t sequenceNumber = 0;
    int64_t flags = 0;
};

// How a pull ended. Every pull is answered exactly once; anything but Fragment ends the
// consumer's stream.
enum class CMAFPullStatus {
    Fragment = 0,    // the fragment argument holds the next unit
    Superseded = 1,  // a later consumer took this waiting place
    Finished = 2,    // the muxer was finalised; no unit will come
    TimedOut = 3,    // no muxer appeared within the wait limit
};

using CMAFFragmentBlock = std::function<void(CMAFPullStatus status, CMAFFragment fragment)>;

}  // namespace orv
