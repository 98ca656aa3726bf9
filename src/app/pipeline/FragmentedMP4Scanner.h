#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/Value.h"

namespace orv {

// Cuts the byte stream of libavformat's fragmented-MP4 output into units and reads the
// numbers of each unit from its own boxes: the initialisation segment (ftyp, moov) is
// kept and put in front of the first media fragment; every moof with its mdat makes one
// unit. The output arrives in writes of any size, so boxes are only read once complete.
class FragmentedMP4Scanner {
public:
    struct Unit {
        platform::Bytes data;
        bool hasInitialSegment = false;
        int64_t sequenceNumber = 0;  // mfhd
        bool hasVideo = false;       // the fragment has a video track run
        // Video track, in microseconds of the track's own time line (tfdt and trun).
        int64_t videoDecodeTime = 0;  // first video sample
        int64_t videoEndTime = 0;     // end of the last video sample
        bool hasVideoKeyFrame = false;
    };

    void append(const uint8_t* bytes, size_t size);
    // The next complete unit, in output order.
    std::optional<Unit> nextUnit();

    // Read from the moov once it went by; 0 until then.
    uint32_t videoTrackID() const { return videoTrackID_; }
    uint32_t videoTimescale() const { return videoTimescale_; }

private:
    struct TrackRun {
        bool found = false;
        uint64_t decodeTime = 0;
        uint64_t totalDuration = 0;
        bool keyFrame = false;
    };

    void readMoov(const uint8_t* box, size_t size);
    TrackRun readVideoTraf(const uint8_t* moof, size_t size, int64_t* sequenceNumber) const;

    platform::Bytes pending_;  // bytes not yet cut into a unit
    size_t scanned_ = 0;       // offset in pending_ of the first box not yet looked at
    size_t moofOffset_ = 0;
    bool sawMoof_ = false;  // the unit being collected has its moof
    bool initialSegmentSent_ = false;
    uint32_t videoTrackID_ = 0;
    uint32_t videoTimescale_ = 0;
    uint32_t trexDefaultDuration_ = 0;
    uint32_t trexDefaultFlags_ = 0;
};

}  // namespace orv
