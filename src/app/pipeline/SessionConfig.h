#pragma once

#include <cstdint>
#include <string_view>

#include "OVLModel/OVLReceiverKinds.h"
#include "app/pipeline/FrameSize.h"

namespace orv {

// Fragment lengths of the session's fragmented-MP4 muxer.
struct CMAFFragmentLimits {
    int32_t maxFragmentDurationInMiliSec = 200;
    int32_t minFragmentDurationInMiliSec = 150;

    bool operator==(const CMAFFragmentLimits&) const = default;
};

// The user's settings a session reads, taken once when the session is built.
struct MirroringSettingsSnapshot {
    bool fillTvScreen = false;
    bool enableAudio = false;
};

// What a mirroring session settles once, when it is built: the receiver kind's row and its
// road, the captured source, the stream height, the raw frame sizes, the fill-screen flag, the
// fragment limits and whether sound is captured. Every stage gets its copy at construction and
// never asks for these again; what may change mid-session (the captured window or display, the
// fill-screen flag, the user's sound setting) reaches the stages as an event.
struct SessionConfig {
    enum class Road { CMAF, TS, HLS };

    OVLReceiverKinds::Kind kind = OVLReceiverKinds::kind(std::string_view());
    Road road = Road::TS;
    uint32_t displayID = 0;
    int64_t windowNumber = -1;     // -1: the whole display
    uint32_t streamHeight = 1080;  // 720, 1080 or 2160
    bool systemAudio = false;      // false: a silent sound track
    bool fillScreen = false;       // stretch the picture over the whole stream
    bool enableAudio = false;      // the user's sound setting as it was at the start (logged)
    FrameSize rawFrameSize{1920, 1080};          // for the session encoder
    FrameSize softwareRawFrameSize{1920, 1080};  // for the libx264 encoder
    CMAFFragmentLimits fragmentLimits;

    static SessionConfig forReceiver(std::string_view alias, bool isCMAF, bool isHLS = false) {
        SessionConfig config;
        config.setReceiver(alias, isCMAF, isHLS);
        return config;
    }

    // The whole config of a session: `screen` is the captured display's size (empty when
    // unknown).
    static SessionConfig settle(std::string_view alias, bool isCMAF, uint32_t displayID, int64_t windowNumber,
                                uint32_t streamHeight, const MirroringSettingsSnapshot& settings, FrameSize screen);

    // The receiver moved to another road (an LG TV played over DLNA without a hardware encoder).
    void setReceiver(std::string_view alias, bool isCMAF, bool isHLS = false);

    // The frame size requested from the captured display for a stream of `streamHeight` lines
    // (720, 1080 or 2160; any other: 1080).
    static FrameSize rawFrameSizeForScreen(FrameSize screen, uint32_t streamHeight, bool usingX264Encoder,
                                           bool fillScreen);
    FrameSize rawFrameSizeFor(bool usingX264Encoder) const {
        return usingX264Encoder ? softwareRawFrameSize : rawFrameSize;
    }
    static CMAFFragmentLimits fragmentLimitsFor(const OVLReceiverKinds::Kind& kind, bool isWindow);

    bool isCMAF() const { return road == Road::CMAF; }
    bool isHLS() const { return road == Road::HLS; }
    bool isWindow() const { return windowNumber >= 0; }
};

}  // namespace orv
