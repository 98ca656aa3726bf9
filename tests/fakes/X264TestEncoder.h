#pragma once

#include <cstdint>
#include <vector>

typedef struct x264_t x264_t;

namespace orv::fakes {

// Encodes synthetic moving pictures with libx264 (no B-frames, no look-ahead), so tests
// get real H.264 access units and parameter sets to feed the packagers.
class X264TestEncoder {
public:
    struct Frame {
        std::vector<uint8_t> data;  // Annex B access unit
        bool isKeyframe = false;
    };

    X264TestEncoder(int width, int height, int framesPerSecond, int keyFrameInterval);
    ~X264TestEncoder();
    X264TestEncoder(const X264TestEncoder&) = delete;
    X264TestEncoder& operator=(const X264TestEncoder&) = delete;

    // SPS and PPS, each behind a start code.
    const std::vector<uint8_t>& extradata() const { return extradata_; }
    std::vector<std::vector<uint8_t>> parameterSets() const;  // without start codes

    Frame encode(int index, bool forceKeyFrame = false);

    // Each NAL unit behind a 4-byte big-endian length instead of a start code; parameter
    // sets and delimiters left out, as a hardware encoder hands out its samples.
    static std::vector<uint8_t> toLengthPrefixed(const std::vector<uint8_t>& annexB);

private:
    int width_;
    int height_;
    x264_t* encoder_ = nullptr;
    std::vector<uint8_t> extradata_;
};

}  // namespace orv::fakes
