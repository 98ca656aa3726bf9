/*
 * Keeps the latency figures that decide how far the receiver app may fall behind live and how much
 * video the pipeline may skip to catch up. The app's reports feed notePosition with position and
 * buffer levels. Each counted stall raises both the acceptable delay and its floor, and quiet
 * periods let the delay drift back toward that floor. durationToSkipFrameInNanoSec reads a copy
 * taken under latencyMutex_, so the pipeline's thread never sees a half-updated record while the
 * main loop writes it.
 */
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/LG/LGTVWSDevice.h"

namespace orv {

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStallDebounce = 2 * kSecond;
// One sixth of a second, added to the floor at each counted stall.
constexpr int64_t kFloorStep = 166'666'666;
constexpr int64_t kFloorCap = 6 * kSecond;
constexpr int64_t kDelayStep = 500'000'000;
constexpr int64_t kRelaxAfterStall = 10 * kSecond;
constexpr int64_t kRelaxAfterChange = 5 * kSecond;
constexpr int64_t kMaxSkip = 250'000'000;

// Seconds to nanoseconds; nothing reported, negative or not a number counts as 0.
int64_t nanosOf(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    // 9e9 seconds is 9e18 ns, just under INT64_MAX, so larger reports saturate instead of
    // overflowing the cast.
    if (seconds >= 9.0e9) return INT64_MAX;
    return static_cast<int64_t>(seconds * 1e9);
}

// Saturates the pipeline's unsigned times so their signed sum below cannot wrap.
int64_t clampToInt64(uint64_t value) { return value > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(value); }

}  // namespace

LGTVWSDevice::Latency LGTVWSDevice::latency() const {
    std::lock_guard lock(latencyMutex_);
    return latency_;
}

double LGTVWSDevice::playbackAccelerationMarginSec() const {
    std::lock_guard lock(latencyMutex_);
    return double(latency_.acceptableDelay) / 1e9;
}

void LGTVWSDevice::setPlaybackAccelerationMarginSec(double seconds) {
    if (std::isnan(seconds)) return;
    OVLLogMessage(this, fmt::format("Set LG Native acceleration margin to {:.2f}", seconds));
    // The clamp keeps clamped * 1e9 inside int64. The floor is half the margin, so 3.0 gives a
    // margin of 3e9 ns and a floor of 1.5e9 ns.
    const double clamped = std::clamp(seconds, -9.0e9, 9.0e9);
    std::lock_guard lock(latencyMutex_);
    latency_.acceptableDelay = static_cast<int64_t>(clamped * 1e9);
    latency_.minAcceptableDelay = latency_.acceptableDelay / 2;
}

std::optional<uint64_t> LGTVWSDevice::durationToSkipFrameInNanoSec(uint64_t playbackStartNs, uint64_t skippedNs,
                                                                   uint32_t fps, uint32_t maxKeyFrameInterval) {
    // A TV whose OS version is not above 3.49, including the unknown 0, is never told to skip.
    if (!(deviceOSReleaseVersion_ > 3.49)) return 0;
    return durationToSkipFrameInNanoSecForCMAFStream(playbackStartNs, skippedNs, fps, maxKeyFrameInterval);
}

uint64_t LGTVWSDevice::durationToSkipFrameInNanoSecForCMAFStream(uint64_t playbackStartNs, uint64_t skippedNs,
                                                                 uint32_t fps, uint32_t maxKeyFrameInterval) const {
    if (fps == 0) return 0;
    const Latency l = latency();
    // A negative margin switches skipping off.
    if (l.acceptableDelay < 0) return 0;
    const int64_t produced = clampToInt64(playbackStartNs) > INT64_MAX - clampToInt64(skippedNs)
                                 ? INT64_MAX
                                 : clampToInt64(playbackStartNs) + clampToInt64(skippedNs);
    // The lag is the report's clock time minus where the stream started plus skipped time, minus
    // the position the app reached. It never goes below zero.
    const int64_t delay = std::max<int64_t>(0, l.lastPositionUpdateTime - produced - l.lastKnownPosition);
    const int64_t frame = kSecond / fps;
    const int64_t keySpan = int64_t(maxKeyFrameInterval) * frame;
    const int64_t reserve = keySpan + kSecond;
    // Example: at 30 fps a frame is 33,333,333 ns and 60 key-frame frames make about 2e9 ns, so
    // reserve is about 3e9. With buffer 4e9, lag 3e9 and margin 2e9, skip = min(about 1e9, 1e9,
    // about 2e9, 250 ms) = 250 ms.
    if (l.buffer < reserve) return 0;
    if (delay < l.acceptableDelay) return 0;
    int64_t skip = l.buffer - reserve;
    skip = std::min({skip, delay - l.acceptableDelay, keySpan, kMaxSkip});
    return uint64_t(std::max<int64_t>(0, skip));
}

void LGTVWSDevice::latencyAtPlay(int64_t now) {
    std::lock_guard lock(latencyMutex_);
    latency_.totalBufferCount = 0;
    // Setting both times to now means a stall within two seconds of play is ignored, and no
    // relaxing happens for ten seconds.
    latency_.lastStalledTime = now;
    latency_.lastDelayModificationTime = now;
    // Positions of an earlier stream say nothing about this one.
    latency_.buffer = latency_.totalBuffer = 0;
    latency_.lastKnownPosition = latency_.lastPositionUpdateTime = 0;
}

void LGTVWSDevice::stallResponse(int64_t now) {
    std::lock_guard lock(latencyMutex_);
    auto& l = latency_;
    OVLLogMessage(this, fmt::format("stall: minAcceptableDelay = {:.3f}, acceptableDelay = {:.3f}",
                                    double(l.minAcceptableDelay) / 1e9, double(l.acceptableDelay) / 1e9));
    // A stall within two seconds of the last counted one changes nothing.
    if (now - l.lastStalledTime <= kStallDebounce) return;
    const int64_t weight = 2 * l.totalBufferCount;
    // A weighted mean that pulls the floor harder toward the current margin as stalls accumulate.
    // On the first stall the weight is 0, so a floor of 1e9 becomes 1,166,666,666 and the margin
    // goes from 2e9 to 2.5e9.
    l.minAcceptableDelay = (l.minAcceptableDelay + weight * l.acceptableDelay) / (weight + 1) + kFloorStep;
    l.minAcceptableDelay = std::min(l.minAcceptableDelay, kFloorCap);
    l.totalBufferCount += 1;
    l.acceptableDelay += kDelayStep;
    l.lastStalledTime = l.lastDelayModificationTime = now;
}

void LGTVWSDevice::updateMinAccepableDelay() {
    const int64_t now = nowNanos();
    std::lock_guard lock(latencyMutex_);
    auto& l = latency_;
    // Relaxes only after ten seconds without a stall and five without a change, and only while the
    // margin is above its floor.
    if (now - l.lastStalledTime <= kRelaxAfterStall || now - l.lastDelayModificationTime <= kRelaxAfterChange ||
        l.acceptableDelay <= l.minAcceptableDelay)
        return;
    const int64_t old = l.acceptableDelay;
    // Closes a quarter of the gap, so a margin of 3e9 with a floor of 1e9 becomes 2.5e9. It can do
    // this at most once every five seconds.
    l.acceptableDelay -= (l.acceptableDelay - l.minAcceptableDelay) / 4;
    OVLLogMessage(this, fmt::format("old acceptableDelay = {:f}, new acceptableDelay = {:f}", double(old) / 1e9,
                                    double(l.acceptableDelay) / 1e9));
    l.lastDelayModificationTime = now;
}

void LGTVWSDevice::notePosition(double position, double buffer, int64_t time) {
    const int64_t p = nanosOf(position);
    const int64_t b = nanosOf(buffer);
    {
        std::lock_guard lock(latencyMutex_);
        // A zero position counts as no report. Buffer is only trusted alongside a position.
        if (p != 0) {
            latency_.lastKnownPosition = p;
            latency_.lastPositionUpdateTime = time;
        }
        if (b != 0 && p != 0) {
            // Buffer is stored as the seconds held ahead of the position: a report of 12.5 with
            // position 10 stores 2.5e9.
            latency_.buffer = std::max<int64_t>(0, b - p);
            latency_.totalBuffer = b;
        }
    }
    // Called after the lock is released, because it takes the same non-recursive mutex itself.
    updateMinAccepableDelay();
}

}  // namespace orv
