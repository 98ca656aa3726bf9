/*
 * Settles the session's config once: settle records the captured source, receiver, stream height
 * and user flags, then derives the raw frame size for each encoder path. setReceiver picks the
 * road and the fragment limits from the receiver kind's row. rawFrameSizeForScreen turns the
 * stream height into a target size and, on the hardware path without fill-screen, shrinks one side
 * to keep the screen's shape.
 */
#include "app/pipeline/SessionConfig.h"

#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"

namespace orv {

SessionConfig SessionConfig::settle(std::string_view alias, bool isCMAF, uint32_t displayID, int64_t windowNumber,
                                    uint32_t streamHeight, const MirroringSettingsSnapshot& settings,
                                    FrameSize screen) {
    SessionConfig config;
    config.displayID = displayID;
    config.windowNumber = windowNumber;
    // Must follow the windowNumber assignment, because the fragment limits depend on isWindow().
    config.setReceiver(alias, isCMAF);
    config.streamHeight = streamHeight;
    config.fillScreen = settings.fillTvScreen;
    config.enableAudio = settings.enableAudio;
    config.rawFrameSize = rawFrameSizeForScreen(screen, streamHeight, false, config.fillScreen);
    config.softwareRawFrameSize = rawFrameSizeForScreen(screen, streamHeight, true, config.fillScreen);
    return config;
}

void SessionConfig::setReceiver(std::string_view alias, bool isCMAF, bool isHLS) {
    kind = OVLReceiverKinds::kind(alias);
    // CMAF wins over HLS, and neither gives TS; settle passes no HLS flag, so it only yields CMAF
    // or TS.
    road = isCMAF ? Road::CMAF : isHLS ? Road::HLS : Road::TS;
    fragmentLimits = fragmentLimitsFor(kind, isWindow());
}

CMAFFragmentLimits SessionConfig::fragmentLimitsFor(const OVLReceiverKinds::Kind& kind, bool isWindow) {
    const auto limit = isWindow ? kind.stream.cmafMaxFragmentMsWindow : kind.stream.cmafMaxFragmentMs;
    // When the kind sets a limit, it becomes the maximum and the minimum drops to 0; otherwise the
    // defaults of 200 and 150 ms apply.
    return limit ? CMAFFragmentLimits{*limit, 0} : CMAFFragmentLimits{};
}

FrameSize SessionConfig::rawFrameSizeForScreen(FrameSize screen, uint32_t streamHeight, bool usingX264Encoder,
                                               bool fillScreen) {
    // Any height other than 720 or 2160 falls back to 1080p.
    FrameSize target{1920, 1080};
    if (streamHeight == 720) target = {1280, 720};
    else if (streamHeight == 2160) target = {3840, 2160};
    OVLLogMessage(nullptr, fmt::format("Target video stream resolution: {:.1f} x {:.1f}", target.width, target.height));

    if (usingX264Encoder) {
        // The software path never adapts to the display's shape: the stream letterboxes.
        if (target.width > 1920 || target.height > 1080) {
            OVLLogMessage(nullptr, "WARNING: 4K stream with the x264 encoder! Forcing 1080p.");
            return {1920, 1080};
        }
        return target;
    }
    if (fillScreen) return target;

    // An unknown display has no aspect ratio to keep.
    if (screen.width <= 0 || screen.height <= 0) return target;
    const double r = screen.width / screen.height;
    const double t = target.width / target.height;
    // This is an exact floating-point comparison, so only an identical ratio keeps the target
    // unchanged.
    if (r == t) return target;
    // The side that would overflow shrinks. For example, a 1440x900 screen has r = 1.6 against t ≈
    // 1.778, so the result is 1728x1080.
    const FrameSize answer = t > r ? FrameSize{target.height * r, target.height} : FrameSize{target.width, target.width / r};
    OVLLogMessage(nullptr, fmt::format("Raw frame resolution adapted to preserve the screen aspect ratio {:.2f}: "
                                       "{:.1f} x {:.1f}",
                                       r, answer.width, answer.height));
    return answer;
}

}  // namespace orv
