/*
 * Derives one session's stream settings from a captured frame size, the session config and the
 * receiver kind's rules, makes the encoder for them, and keeps four adaptive quality tiers.
 * initializeH264EncoderForFrameSize drives the flow: it computes the target resolution, applies
 * the base settings and the receiver rules, and tries a hardware encoder first. If that fails, it
 * makes a software encoder from the software frame size. It then rebuilds the tiers and forces the
 * kind's initial tier. The settings, tiers and encoder sit under a recursive mutex, while the tier
 * number, margin in force and indication are atomics read without it.
 */
#include "app/pipeline/StreamSettings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "platform/StringHelpers.h"

namespace orv {

namespace {

constexpr double kNSecPerSec = 1'000'000'000.0;
constexpr double kAspect16x9 = 16.0 / 9.0;
constexpr FrameSize kSoftwareEncoderCap{1920, 1080};
constexpr FrameSize kHardwareEncoderCap{3840, 2160};
// Seconds added once when a window is mirrored and once more when the software encoder has to be
// used; both can stack on one session.
constexpr double kWindowOrSoftwareMarginIncrease = 3.0;
// Each tier down adds this to a positive margin: from a 1.5 s base the four tiers get 1.5, 3.17,
// 4.83 and 6.5 s.
constexpr double kTierMarginStep = 5.0 / 3.0;
// Tier changes move the margin in force only while sessionDuration is below this; after that the
// margin stays where it is.
constexpr double kMarginFollowsTiersForSeconds = 60.0;
constexpr const char* kNoHWEncoderURL = "mirror://OurScreen?noHWEncoder=true";

using platform::yesNo;

// Truncates toward zero; negative seconds give negative nanoseconds, which is how
// increaseAccelerationMarginBy applies a decrease.
int64_t toNanos(double seconds) { return static_cast<int64_t>(seconds * kNSecPerSec); }

// Tiers here are 1-based: tier 1 picks qualityPresets[0], and tier 0 or a tier past the list gives
// nullopt. A CMAF session uses the kind's CMAF preset, when it has one, for any valid tier.
std::optional<OVLReceiverKinds::QualityPreset> qualityPresetOf(const OVLReceiverKinds::Kind& kind, uint32_t tier,
                                                               bool isCMAF) {
    if (tier < 1 || tier > kind.qualityPresets.size()) return std::nullopt;
    if (isCMAF && kind.cmafQualityPreset) return kind.cmafQualityPreset;
    return kind.qualityPresets[tier - 1];
}

}  // namespace

// Without a factory the VideoToolbox maker is used. The tiers are built at once from
// default-constructed settings, so they are filled before any frame size is known.
StreamSettings::StreamSettings(const SessionConfig& config, std::weak_ptr<MirroringSessionContext> upstream,
                               platform::Clock& hostClock, EncoderFactory factory)
    : upstream_(std::move(upstream)),
      hostClock_(hostClock),
      factory_(factory ? std::move(factory) : EncoderFactory(&H264Encoder::createEncoderWithVideoToolbox)),
      config_(config) {
    updateAdaptiveSettingsTiers();
}

void StreamSettings::setSessionConfig(const SessionConfig& config) {
    std::lock_guard lock(mutex_);
    config_ = config;
}

SessionConfig StreamSettings::sessionConfig() const {
    std::lock_guard lock(mutex_);
    return config_;
}

H264EncoderContext StreamSettings::encoderContext() const { return {sessionConfig(), upstream_, {}}; }

// Seconds since setSessionStartTime; 0 before a start is set or when the clock reads at or before
// it, so tier changes at that point still move the margin.
double StreamSettings::sessionDuration() const {
    const uint64_t start = sessionStartTime_.load();
    const uint64_t now = hostClock_.nowNanos();
    return start && now > start ? double(now - start) / kNSecPerSec : 0.0;
}

void StreamSettings::setChangeListener(ChangeListener listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

// The listener is copied under its own mutex and called outside it, so it may call back into these
// settings or replace itself; it receives a fresh copy of the settings.
void StreamSettings::notifyChanged() {
    ChangeListener listener;
    {
        std::lock_guard lock(listenerMutex_);
        listener = listener_;
    }
    if (listener) listener(videoSettings());
}

VideoSettings StreamSettings::videoSettings() const {
    std::lock_guard lock(mutex_);
    return videoSettings_;
}

void StreamSettings::setVideoSettings(const VideoSettings& settings) {
    {
        std::lock_guard lock(mutex_);
        videoSettings_ = settings;
    }
    notifyChanged();
}

std::array<AdaptiveSettingsTier, StreamSettings::kTierCount> StreamSettings::adaptiveSettingsTiers() const {
    std::lock_guard lock(mutex_);
    return adaptiveSettingsTiers_;
}

std::shared_ptr<H264Encoder> StreamSettings::h264Encoder() const {
    std::lock_guard lock(mutex_);
    return h264Encoder_;
}

// The old encoder is stopped outside the lock, and only when it differs from the one now stored;
// storing the same pointer again keeps it running.
void StreamSettings::setH264Encoder(std::shared_ptr<H264Encoder> encoder) {
    std::shared_ptr<H264Encoder> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(h264Encoder_, std::move(encoder));
    }
    if (previous && previous != h264Encoder()) previous->stopOperation();
}

// Two separate atomic stores without the mutex, so a reader may see the new indication paired with
// the previous time.
void StreamSettings::setAdaptiveSettingsTierChangeIndication(int32_t indication, uint64_t hostTimeNSec) {
    adaptiveSettingsTierChangeIndication_ = indication;
    adaptiveSettingsTierChangeIndictionUpdateTime_ = hostTimeNSec;
}

bool StreamSettings::isUsingX264Encoder() const {
    auto encoder = h264Encoder();
    return encoder && encoder->isX264Encoder();
}

// Widens whichever side is short of 16:9, never cropping: 1440x1080 becomes 1920x1080, 2560x1080
// becomes 2560x1440, and portrait 1080x1920 comes out as 1920x1080. If either side then exceeds
// the encoder's cap, the whole cap is used: 3000x2000 widens to 3555.6x2000 and, on a software
// encoder, becomes 1920x1080.
FrameSize StreamSettings::targetVideoResolutionForFrameSize(FrameSize frameSize) const {
    OVLLogMessage(this, fmt::format("Original raw video frame size: {:.1f} x {:.1f}", frameSize.width,
                                    frameSize.height));
    // The encoder is checked at call time; before any encoder is stored, the hardware cap applies.
    const FrameSize cap = isUsingX264Encoder() ? kSoftwareEncoderCap : kHardwareEncoderCap;
    double longSide = std::max(frameSize.width, frameSize.height);
    double shortSide = std::min(frameSize.width, frameSize.height);
    const double ratio = longSide / shortSide;
    if (ratio < kAspect16x9) {
        longSide = kAspect16x9 * shortSide;
    } else if (ratio > kAspect16x9) {
        shortSide = longSide / kAspect16x9;
    }
    FrameSize target{longSide, shortSide};
    if (cap.width < longSide || cap.height < shortSide) target = cap;
    OVLLogMessage(
        this, fmt::format("Adapted target video resolution: {:.1f} x {:.1f}", target.width, target.height));
    return target;
}

// The session and the encoder are told after the lock is released: either may call back into
// these settings.
void StreamSettings::initializeVideoSettingsForFrameSize(FrameSize frameSize) {
    const FrameSize size = targetVideoResolutionForFrameSize(frameSize);

    bool samsungPresetApplied = false;
    bool isWindow = false;
    double margin = 0;
    {
        std::lock_guard lock(mutex_);
        // Base values and receiver rules go in as one locked step; the margin and window flag are
        // copied out so the session can be called unlocked.
        samsungPresetApplied = initializeVideoSettingsLocked(size);
        margin = videoSettings_.playbackAccelerationMargin;
        isWindow = config_.isWindow();
    }
    // The receiver app's preset takes its first tier before the margin is handed on.
    if (samsungPresetApplied) updateStreamSettingsForTier(0, true);
    // Nothing is told when the session is already gone.
    if (auto upstream = upstream_.lock()) upstream->playbackAccelerationMarginDidChange(margin);
    {
        std::lock_guard lock(mutex_);
        VideoSettings& s = videoSettings_;
        // The margin in force restarts from the settings' margin; a disabled -1 s becomes -1e9 ns
        // and stays negative.
        currentPlaybackAccelerationMargin_ = toNanos(s.playbackAccelerationMargin);
        // A rule minimum above the maximum lifts the maximum up to it.
        if (s.dataRateVT.maxBytesPerSecond < s.dataRateVT.minBytesPerSecond)
            s.dataRateVT.maxBytesPerSecond = s.dataRateVT.minBytesPerSecond;

        OVLLogMessage(
            this, fmt::format(
                      "Video settings: width = {}, height = {}, FPS = {}, base accelerationMargin = {:.1f} "
                      "sec, maxBytesPerSecond = {}, minBytesPerSecond = {}, "
                      "minBytesPerSecondWhenNotPlaying = {}, intraRefresh = {}, CRF = {}, vbvBufferSize "
                      "= {}, bitrateFactor = {}",
                      s.width, s.height, s.framesPerSecond, s.playbackAccelerationMargin,
                      s.dataRateVT.maxBytesPerSecond, s.dataRateVT.minBytesPerSecond,
                      s.dataRateVT.minBytesPerSecondWhenNotPlaying, yesNo(s.dataRateX264.intraRefresh),
                      yesNo(s.dataRateX264.useCRF), s.dataRateX264.vbvBufferSize, s.dataRateX264.bitrateFactor));
    }
    // The increase goes through increaseAccelerationMarginBy, which does nothing when acceleration
    // is disabled and otherwise notifies the listener.
    if (isWindow) {
        OVLLogMessage(this, "Mirroring an app window, increase the acceleration margin");
        increaseAccelerationMarginBy(kWindowOrSoftwareMarginIncrease);
    }
}

// Resets the base settings, so the software-fallback pass starts from the same defaults rather
// than from the first pass's results. The maximum rate follows the height: 2160 gives 3,000,000
// B/s, 720 gives 500,000, and any other height 1,500,000.
bool StreamSettings::initializeVideoSettingsLocked(FrameSize size) {
    VideoSettings& s = videoSettings_;
    s.width = static_cast<uint32_t>(size.width);
    s.height = static_cast<uint32_t>(size.height);
    s.framesPerSecond = 30;
    s.maxKeyFrameInterval = 0;
    s.dataRateVT.minBytesPerSecond = 0;
    s.dataRateVT.minBytesPerSecondWhenNotPlaying = 0;
    s.dataRateVT.maxBytesPerSecond = s.height == 2160 ? 3'000'000 : s.height == 720 ? 500'000 : 1'500'000;
    s.dataRateX264.intraRefresh = true;
    s.dataRateX264.useCRF = false;
    s.dataRateX264.vbvBufferSize = s.height <= 720 ? 200 : 300;
    s.dataRateX264.bitrateFactor = 1;
    s.playbackAccelerationMargin = 1.5;
    s.bufferDurationAccelerationMargin = -1.0;

    return applyReceiverRules(s);
}

bool StreamSettings::applyReceiverRules(VideoSettings& s) {
    const OVLReceiverKinds::Kind& kind = config_.kind;
    const bool isCMAF = config_.isCMAF();
    const bool isWindow = config_.isWindow();
    const OVLReceiverKinds::StreamRules& rules = kind.stream;
    double& margin = s.playbackAccelerationMargin;
    DataRateSettings& rate = s.dataRateVT;
    // CMAF disabling wins, then Disable, then Add, which adds to the 1.5 s base: a 0.5 s add gives
    // 2.0 s.
    if (rules.cmafDisablesAcceleration && isCMAF)
        margin = -1.0;
    else if (rules.margin == OVLReceiverKinds::Margin::Disable)
        margin = -1.0;
    else if (rules.margin == OVLReceiverKinds::Margin::Add)
        margin += rules.marginSeconds;
    if (rules.bufferDurationAccelerationMargin) s.bufferDurationAccelerationMargin = *rules.bufferDurationAccelerationMargin;
    bool samsungPresetApplied = false;
    // The preset is applied before the rate rules below, so a rule's maxBytesPerSecond and the
    // numerator/denominator scaling act on the preset's rate. Preset tier 2 is used until a tier
    // has been recorded (-1).
    if (kind.samsungNativeApp) {
        const int32_t preset = currentAdaptiveSettingsTierSamsungTizen_;
        samsungPresetApplied =
            applySamsungNativeQualityTier(preset < 0 ? 2 : static_cast<uint32_t>(preset), true);
    }
    if (rules.maxBytesPerSecond) rate.maxBytesPerSecond = *rules.maxBytesPerSecond;
    // Scaled after any override: 1,500,000 with 2/3 gives 1,000,000. Integer division truncates,
    // and the denominator must not be 0.
    rate.maxBytesPerSecond = rate.maxBytesPerSecond * rules.maxBytesNumerator / rules.maxBytesDenominator;
    if (rules.minBytesPerSecond) rate.minBytesPerSecond = *rules.minBytesPerSecond;
    if (rules.minBytesPerSecondWhenNotPlaying) rate.minBytesPerSecondWhenNotPlaying = *rules.minBytesPerSecondWhenNotPlaying;
    // CMAF sessions take the window or screen key-frame interval; non-CMAF sessions may instead
    // get their own not-playing minimum.
    if (isCMAF) {
        const auto interval = isWindow ? rules.cmafMaxKeyFrameIntervalWindow : rules.cmafMaxKeyFrameInterval;
        if (interval) s.maxKeyFrameInterval = *interval;
    } else if (rules.minBytesPerSecondWhenNotPlayingWithoutCMAF) {
        rate.minBytesPerSecondWhenNotPlaying = *rules.minBytesPerSecondWhenNotPlayingWithoutCMAF;
    }
    // Only lowers the frame rate; it never raises it.
    if (rules.maxFramesPerSecond && s.framesPerSecond > *rules.maxFramesPerSecond)
        s.framesPerSecond = *rules.maxFramesPerSecond;
    if (rules.bitrateFactor) s.dataRateX264.bitrateFactor = *rules.bitrateFactor;
    if (rules.intraRefresh) s.dataRateX264.intraRefresh = *rules.intraRefresh;
    if (rules.useCRF) s.dataRateX264.useCRF = true;
    if (rules.maxPlaybackAccelerationSec) s.maxPlaybackAccelerationSec = *rules.maxPlaybackAccelerationSec;
    return samsungPresetApplied;
}

// The encoder factory and the session are called without the lock held: making an encoder
// may report back into the session.
void StreamSettings::initializeH264EncoderForFrameSize(FrameSize frameSize) {
    // The first pass sizes the settings for the hardware encoder.
    initializeVideoSettingsForFrameSize(frameSize);
    setH264Encoder(factory_(true, true, videoSettings(), encoderContext()));
    const auto hardware = h264Encoder();
    // A null result or an encoder without hardware acceleration both lead to the software path;
    // the first encoder stays stored until setH264Encoder replaces and stops it below.
    if (!hardware || !hardware->isHWAccelerated()) {
        OVLLogMessage(this, "Failed to create a HW H264 encoder, creating a SW encoder instead");
        // The software encoder's frame size is capped at 1080p below; the user's setting stays.
        if (videoSettings().height > 1080)
            OVLLogMessage(this, "Using a SW H264 encoder with 4K, reduce video stream resolution to 1080p");
        // Read before the upstream call, so it comes from the config in force before the session
        // may push a new one.
        const FrameSize softwareFrameSize = sessionConfig().softwareRawFrameSize;
        // The session may move the receiver to another road and push its config back down.
        if (auto upstream = upstream_.lock()) upstream->playbackURLDidChange(kNoHWEncoderURL);
        // The second pass recomputes every base setting and rule from the software frame size,
        // undoing the first pass.
        initializeVideoSettingsForFrameSize(softwareFrameSize);
        OVLLogMessage(this, "Using a SW H264 encoder, increase the acceleration margin");
        // Stacks with the window increase: a window on the software encoder with no margin rules
        // ends at 1.5 + 3 + 3 = 7.5 s.
        increaseAccelerationMarginBy(kWindowOrSoftwareMarginIncrease);
        setH264Encoder(factory_(false, false, videoSettings(), encoderContext()));
    }
    // Tiers are rebuilt from the final settings. The initial tier is then forced, so the encoder
    // gets that tier's rate even if the same tier number was already current.
    updateAdaptiveSettingsTiers();
    updateStreamSettingsForTier(sessionConfig().kind.stream.initialTier, true);
    notifyChanged();
}

void StreamSettings::updateAdaptiveSettingsTiers() {
    std::lock_guard lock(mutex_);
    OVLLogMessage(this, "Adaptive stream settings tiers:");
    const uint64_t max = videoSettings_.dataRateVT.maxBytesPerSecond;
    const uint64_t min = videoSettings_.dataRateVT.minBytesPerSecond;
    const uint64_t minNP = videoSettings_.dataRateVT.minBytesPerSecondWhenNotPlaying;
    const double margin = videoSettings_.playbackAccelerationMargin;
    // Tier i lowers each figure by i steps. With max 1,500,000 the step is 1,450,000/3 = 483,333,
    // so the tiers are 1,500,000, 1,016,667, 533,334 and 50,001. A min of 300,000 falls by 100,000
    // per tier and reaches 0 at tier 3.
    const uint64_t stepMax = (max - max / 30) / 3;
    const uint64_t stepMin = min / 3;
    const uint64_t stepMinNP = minNP / 3;
    // A disabled (negative) margin stays the same on every tier.
    const double marginStep = margin > 0 ? kTierMarginStep : 0.0;
    const uint64_t link = linkCeilingLocked();
    for (uint32_t i = 0; i < kTierCount; ++i) {
        AdaptiveSettingsTier& tier = adaptiveSettingsTiers_[i];
        tier.dataRate.maxBytesPerSecond = max - i * stepMax;
        tier.dataRate.minBytesPerSecond = min - i * stepMin;
        tier.dataRate.minBytesPerSecondWhenNotPlaying = minNP - i * stepMinNP;
        // A link of bounded pace carries no more, whatever tier the backlog asks for: past it
        // the link's own queue drops frames. Below it the tiers share out its rate, so that
        // every step down sends less.
        if (link) {
            auto& rate = tier.dataRate;
            // With a 4,000,000 B/s ceiling, the tier maxima are capped at 4,000,000, 3,000,000,
            // 2,000,000 and 1,000,000.
            rate.maxBytesPerSecond = std::min(rate.maxBytesPerSecond, link * (kTierCount - i) / kTierCount);
            // Minimums are pulled under the capped maximum so no tier asks for more than it may
            // send.
            rate.minBytesPerSecond = std::min(rate.minBytesPerSecond, rate.maxBytesPerSecond);
            rate.minBytesPerSecondWhenNotPlaying = std::min(rate.minBytesPerSecondWhenNotPlaying, rate.maxBytesPerSecond);
        }
        tier.playbackAccelerationMargin = margin + i * marginStep;
        OVLLogMessage(
            this,
            fmt::format("  Tier {}: max {}, min {}, minWhenNotPlaying {}, acceleration margin {:.2f}", i,
                        tier.dataRate.maxBytesPerSecond, tier.dataRate.minBytesPerSecond,
                        tier.dataRate.minBytesPerSecondWhenNotPlaying, tier.playbackAccelerationMargin));
    }
}

// Example: a 2,000,000 B/s link with 100 messages/s of 16,000 bytes at 30 fps gives 3 messages per
// frame, and 3 × 16,000 × 30 × 3/4 = 1,080,000, which becomes the ceiling.
uint64_t StreamSettings::linkCeilingLocked() const {
    const OVLReceiverKinds::StreamRules& rules = config_.kind.stream;
    if (!rules.linkMaxBytesPerSecond) return 0;
    uint64_t ceiling = *rules.linkMaxBytesPerSecond;
    const uint64_t fps = videoSettings_.framesPerSecond;
    // Without both message figures, or at 0 fps, the link's own maximum is the ceiling.
    if (rules.linkMessagesPerSecond && rules.linkMessageBytes && fps) {
        // Each frame takes whole messages: with fewer than two a frame, a frame must fit one.
        // The container, the sound and the frames larger than the mean take a quarter.
        const uint64_t perFrame = std::max<uint64_t>(rules.linkMessagesPerSecond / fps, 1);
        ceiling = std::min(ceiling, perFrame * rules.linkMessageBytes * fps * 3 / 4);
    }
    return ceiling;
}

void StreamSettings::updateStreamSettingsForTier(uint32_t tier, bool forceUpdate) {
    const double duration = sessionDuration();
    std::shared_ptr<H264Encoder> encoder;
    DataRateSettings rate;
    {
        std::lock_guard lock(mutex_);
        // Out-of-range tiers change nothing, and neither does the current tier unless forced; the
        // duration was read before taking the lock.
        if (tier >= kTierCount || (tier == currentAdaptiveSettingsTier_ && !forceUpdate)) return;
        currentAdaptiveSettingsTier_ = tier;
        const AdaptiveSettingsTier& settings = adaptiveSettingsTiers_[tier];
        const double marginInForce = double(currentPlaybackAccelerationMargin_) / kNSecPerSec;
        const bool marginFollowsTier = duration < kMarginFollowsTiersForSeconds;
        const std::string note = marginFollowsTier
                                     ? fmt::format("Change acceleration margin from {:.2f} to {:.2f} sec",
                                                   marginInForce, settings.playbackAccelerationMargin)
                                     : fmt::format("Keep acceleration margin at {:.2f} sec", marginInForce);
        OVLLogMessage(
            this, fmt::format("Change the stream quality settings to tier {}: max {} bytes per sec, min {}, "
                              "minWhenNotPlaying {}. {}",
                              tier, settings.dataRate.maxBytesPerSecond, settings.dataRate.minBytesPerSecond,
                              settings.dataRate.minBytesPerSecondWhenNotPlaying, note));
        encoder = h264Encoder_;
        rate = settings.dataRate;
        if (marginFollowsTier)
            currentPlaybackAccelerationMargin_ = toNanos(settings.playbackAccelerationMargin);
        // Clears the change indication and stamps the time of this change.
        setAdaptiveSettingsTierChangeIndication(0, hostClock_.nowNanos());
    }
    // The tier's rate always reaches the encoder, outside the lock, even when the margin was kept.
    if (encoder) encoder->setDataRateSettings(rate);
}

void StreamSettings::setSamsungNativeQualityTier(uint32_t qualityTier, bool forceUpdate) {
    bool applied = false;
    {
        std::lock_guard lock(mutex_);
        applied = applySamsungNativeQualityTier(qualityTier, forceUpdate);
    }
    // Once a preset is applied, the settings fall back to tier 0 of the rebuilt tiers and the
    // listener is told once.
    if (!applied) return;
    updateStreamSettingsForTier(0, true);
    notifyChanged();
}

bool StreamSettings::applySamsungNativeQualityTier(uint32_t qualityTier, bool forceUpdate) {
    const OVLReceiverKinds::Kind& kind = config_.kind;
    const bool isCMAF = config_.isCMAF();
    if (!kind.samsungNativeApp) {
        OVLLogMessage(
            this, fmt::format("ERROR: Setting the Samsung native app quality tier (to {}) for a wrong device "
                              "type \"{}\"",
                              qualityTier, kind.alias));
        return false;
    }
    // Unless forced, asking for the tier already applied does nothing; the initial -1 lets the
    // first request through.
    if (!forceUpdate && int64_t(qualityTier) == currentAdaptiveSettingsTierSamsungTizen_) return false;
    OVLLogMessage(
        this, fmt::format("Update video settings for the Samsung native app quality tier {}", qualityTier));
    const auto preset = qualityPresetOf(kind, qualityTier, isCMAF);
    if (!preset) {
        OVLLogMessage(this, fmt::format("ERROR: Unexpected Samsung native app quality tier {}", qualityTier));
        return false;
    }
    if (isCMAF) OVLLogMessage(this, "Samsung CMAF Device Found");
    VideoSettings& s = videoSettings_;
    s.width = preset->width;
    s.height = preset->height;
    s.dataRateVT.maxBytesPerSecond = preset->maxBytesPerSecond;
    s.framesPerSecond = preset->framesPerSecond;
    // A preset without a key-frame interval keeps the current one.
    if (preset->maxKeyFrameInterval) s.maxKeyFrameInterval = *preset->maxKeyFrameInterval;
    // Rebuilt while the caller still holds the mutex, which is why that mutex is recursive.
    updateAdaptiveSettingsTiers();
    // Recorded only after success, so a rejected tier leaves the previous one in place.
    currentAdaptiveSettingsTierSamsungTizen_ = static_cast<int32_t>(qualityTier);
    return true;
}

void StreamSettings::increaseAccelerationMarginBy(double seconds) {
    {
        std::lock_guard lock(mutex_);
        // A disabled margin stays negative, and the listener is not told.
        if (videoSettings_.playbackAccelerationMargin < 0) {
            OVLLogMessage(this, fmt::format("Acceleration is disabled, keep the margin of {:.2f} sec",
                                            double(currentPlaybackAccelerationMargin_) / kNSecPerSec));
            return;
        }
        OVLLogMessage(this, fmt::format("{} acceleration margin by {:.2f} sec",
                                        seconds > 0 ? "Increase" : "Decrease", std::fabs(seconds)));
        videoSettings_.playbackAccelerationMargin += seconds;
        // Base and in-force margins shift by the same amount: an in-force 3.17 s plus 3 gives 6.17
        // s.
        currentPlaybackAccelerationMargin_ += toNanos(seconds);
    }
    notifyChanged();
}

CMAFFragmentLimits StreamSettings::cmafFragmentLimitsForCurrentDevice() {
    // One copy of the config is taken, so the returned limits belong to the same kind that was
    // checked.
    const SessionConfig config = sessionConfig();
    if (config.kind.samsungNativeApp) {
        {
            std::lock_guard lock(mutex_);
            videoSettings_.playbackAccelerationMargin = -1.0;
            videoSettings_.bufferDurationAccelerationMargin = -1.0;
            OVLLogMessage(
                this, fmt::format(
                          "Samsung CMAF Settings maxKeyFrameInterval[{}] dataRate[{}] maxFragmentSize[{}]",
                          videoSettings_.maxKeyFrameInterval, videoSettings_.dataRateVT.maxBytesPerSecond, 2000));
        }
        notifyChanged();
    }
    return config.fragmentLimits;
}

}  // namespace orv
