#include "app/pipeline/StreamSettings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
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
constexpr double kWindowOrSoftwareMarginIncrease = 3.0;
constexpr double kTierMarginStep = 5.0 / 3.0;
constexpr double kMarginFollowsTiersForSeconds = 60.0;
constexpr const char* kNoHWEncoderURL = "mirror://OurScreen?noHWEncoder=true";

using platform::yesNo;

int64_t toNanos(double seconds) { return static_cast<int64_t>(seconds * kNSecPerSec); }

}  // namespace

StreamSettings::StreamSettings(std::weak_ptr<MirroringSessionContext> context, platform::Clock& hostClock,
                               EncoderFactory factory)
    : context_(std::move(context)),
      hostClock_(hostClock),
      factory_(factory ? std::move(factory) : EncoderFactory(&H264Encoder::createEncoderWithVideoToolbox)) {
    updateAdaptiveSettingsTiers();
}

void StreamSettings::setChangeListener(ChangeListener listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

void StreamSettings::notifyChanged() {
    ChangeListener listener;
    {
        std::lock_guard lock(listenerMutex_);
        listener = listener_;
    }
    if (listener) listener(videoSettings());
}

bool StreamSettings::isSamsungNativeAlias(const std::string& alias) { return OVLReceiverKinds::isSamsungNativeApp(alias); }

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

void StreamSettings::setH264Encoder(std::shared_ptr<H264Encoder> encoder) {
    std::shared_ptr<H264Encoder> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(h264Encoder_, std::move(encoder));
    }
    if (previous && previous != h264Encoder()) previous->stopOperation();
}

void StreamSettings::setAdaptiveSettingsTierChangeIndication(int32_t indication, uint64_t hostTimeNSec) {
    adaptiveSettingsTierChangeIndication_ = indication;
    adaptiveSettingsTierChangeIndictionUpdateTime_ = hostTimeNSec;
}

bool StreamSettings::isUsingX264Encoder() const {
    auto encoder = h264Encoder();
    return encoder && encoder->isX264Encoder();
}

FrameSize StreamSettings::targetVideoResolutionForFrameSize(FrameSize frameSize) const {
    OVLLogMessage(this, fmt::format("Original raw video frame size: {:.1f} x {:.1f}", frameSize.width,
                                    frameSize.height));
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

// The session and the encoder are asked before the lock is taken and told after it is
// released: either may call back into these settings.
void StreamSettings::initializeVideoSettingsForFrameSize(FrameSize frameSize) {
    auto ctx = context_.lock();
    const std::string alias = ctx ? ctx->currentDeviceAlias() : std::string();
    const bool isCMAF = ctx && ctx->isCurrentDeviceCMAF();
    const bool isWindow = ctx && ctx->capturedWindowNumber() >= 0;
    const FrameSize size = targetVideoResolutionForFrameSize(frameSize);

    bool samsungPresetApplied = false;
    double margin = 0;
    {
        std::lock_guard lock(mutex_);
        samsungPresetApplied = initializeVideoSettingsLocked(size, alias, isCMAF, isWindow);
        margin = videoSettings_.playbackAccelerationMargin;
    }
    // The receiver app's preset takes its first tier before the margin is handed on.
    if (samsungPresetApplied) updateStreamSettingsForTier(0, true);
    if (ctx) ctx->setCurrentDevicePlaybackAccelerationMarginSec(margin);
    {
        std::lock_guard lock(mutex_);
        VideoSettings& s = videoSettings_;
        currentPlaybackAccelerationMargin_ = toNanos(s.playbackAccelerationMargin);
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
    if (isWindow) {
        OVLLogMessage(this, "Mirroring an app window, increase the acceleration margin");
        increaseAccelerationMarginBy(kWindowOrSoftwareMarginIncrease);
    }
}

bool StreamSettings::initializeVideoSettingsLocked(FrameSize size, const std::string& alias, bool isCMAF,
                                                   bool isWindow) {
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

    return applyReceiverRules(s, alias, isCMAF, isWindow);
}

bool StreamSettings::applyReceiverRules(VideoSettings& s, const std::string& alias, bool isCMAF,
                                        bool isWindow) {
    const OVLReceiverKinds::Kind& kind = OVLReceiverKinds::kind(alias);
    const OVLReceiverKinds::StreamRules& rules = kind.stream;
    double& margin = s.playbackAccelerationMargin;
    DataRateSettings& rate = s.dataRateVT;
    if (rules.cmafDisablesAcceleration && isCMAF)
        margin = -1.0;
    else if (rules.margin == OVLReceiverKinds::Margin::Disable)
        margin = -1.0;
    else if (rules.margin == OVLReceiverKinds::Margin::Add)
        margin += rules.marginSeconds;
    if (rules.bufferDurationAccelerationMargin) s.bufferDurationAccelerationMargin = *rules.bufferDurationAccelerationMargin;
    bool samsungPresetApplied = false;
    if (kind.samsungNativeApp) {
        const int32_t preset = currentAdaptiveSettingsTierSamsungTizen_;
        samsungPresetApplied =
            applySamsungNativeQualityTier(preset < 0 ? 2 : static_cast<uint32_t>(preset), true, alias, isCMAF);
    }
    if (rules.maxBytesPerSecond) rate.maxBytesPerSecond = *rules.maxBytesPerSecond;
    rate.maxBytesPerSecond = rate.maxBytesPerSecond * rules.maxBytesNumerator / rules.maxBytesDenominator;
    if (rules.minBytesPerSecond) rate.minBytesPerSecond = *rules.minBytesPerSecond;
    if (rules.minBytesPerSecondWhenNotPlaying) rate.minBytesPerSecondWhenNotPlaying = *rules.minBytesPerSecondWhenNotPlaying;
    if (isCMAF) {
        const auto interval = isWindow ? rules.cmafMaxKeyFrameIntervalWindow : rules.cmafMaxKeyFrameInterval;
        if (interval) s.maxKeyFrameInterval = *interval;
    } else if (rules.minBytesPerSecondWhenNotPlayingWithoutCMAF) {
        rate.minBytesPerSecondWhenNotPlaying = *rules.minBytesPerSecondWhenNotPlayingWithoutCMAF;
    }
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
    auto ctx = context_.lock();
    initializeVideoSettingsForFrameSize(frameSize);
    setH264Encoder(factory_(true, true, videoSettings(), context_));
    const auto hardware = h264Encoder();
    if (!hardware || !hardware->isHWAccelerated()) {
        OVLLogMessage(this, "Failed to create a HW H264 encoder, creating a SW encoder instead");
        // The software encoder's frame size is capped at 1080p below; the user's setting stays.
        if (videoSettings().height > 1080)
            OVLLogMessage(this, "Using a SW H264 encoder with 4K, reduce video stream resolution to 1080p");
        const FrameSize softwareFrameSize =
            ctx ? ctx->rawFrameResolutionForCapturedDisplay(true) : kSoftwareEncoderCap;
        if (ctx) ctx->setCurrentDevicePlaybackURL(kNoHWEncoderURL);
        initializeVideoSettingsForFrameSize(softwareFrameSize);
        OVLLogMessage(this, "Using a SW H264 encoder, increase the acceleration margin");
        increaseAccelerationMarginBy(kWindowOrSoftwareMarginIncrease);
        setH264Encoder(factory_(false, false, videoSettings(), context_));
    }
    updateAdaptiveSettingsTiers();
    const std::string alias = ctx ? ctx->currentDeviceAlias() : std::string();
    updateStreamSettingsForTier(OVLReceiverKinds::kind(alias).stream.initialTier, true);
    notifyChanged();
}

void StreamSettings::updateAdaptiveSettingsTiers() {
    std::lock_guard lock(mutex_);
    OVLLogMessage(this, "Adaptive stream settings tiers:");
    const uint64_t max = videoSettings_.dataRateVT.maxBytesPerSecond;
    const uint64_t min = videoSettings_.dataRateVT.minBytesPerSecond;
    const uint64_t minNP = videoSettings_.dataRateVT.minBytesPerSecondWhenNotPlaying;
    const double margin = videoSettings_.playbackAccelerationMargin;
    const uint64_t stepMax = (max - max / 30) / 3;
    const uint64_t stepMin = min / 3;
    const uint64_t stepMinNP = minNP / 3;
    const double marginStep = margin > 0 ? kTierMarginStep : 0.0;
    for (uint32_t i = 0; i < kTierCount; ++i) {
        AdaptiveSettingsTier& tier = adaptiveSettingsTiers_[i];
        tier.dataRate.maxBytesPerSecond = max - i * stepMax;
        tier.dataRate.minBytesPerSecond = min - i * stepMin;
        tier.dataRate.minBytesPerSecondWhenNotPlaying = minNP - i * stepMinNP;
        tier.playbackAccelerationMargin = margin + i * marginStep;
        OVLLogMessage(
            this,
            fmt::format("  Tier {}: max {}, min {}, minWhenNotPlaying {}, acceleration margin {:.2f}", i,
                        tier.dataRate.maxBytesPerSecond, tier.dataRate.minBytesPerSecond,
                        tier.dataRate.minBytesPerSecondWhenNotPlaying, tier.playbackAccelerationMargin));
    }
}

void StreamSettings::updateStreamSettingsForTier(uint32_t tier, bool forceUpdate) {
    auto ctx = context_.lock();
    const double duration = ctx ? ctx->mirroringDuration() : 0.0;
    std::shared_ptr<H264Encoder> encoder;
    DataRateSettings rate;
    {
        std::lock_guard lock(mutex_);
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
        setAdaptiveSettingsTierChangeIndication(0, hostClock_.nowNanos());
    }
    if (encoder) encoder->setDataRateSettings(rate);
}

void StreamSettings::setSamsungNativeQualityTier(uint32_t qualityTier, bool forceUpdate) {
    auto ctx = context_.lock();
    const std::string alias = ctx ? ctx->currentDeviceAlias() : std::string();
    const bool isCMAF = ctx && ctx->isCurrentDeviceCMAF();
    bool applied = false;
    {
        std::lock_guard lock(mutex_);
        applied = applySamsungNativeQualityTier(qualityTier, forceUpdate, alias, isCMAF);
    }
    if (!applied) return;
    updateStreamSettingsForTier(0, true);
    notifyChanged();
}

bool StreamSettings::applySamsungNativeQualityTier(uint32_t qualityTier, bool forceUpdate,
                                                   const std::string& alias, bool isCMAF) {
    if (!isSamsungNativeAlias(alias)) {
        OVLLogMessage(
            this, fmt::format("ERROR: Setting the Samsung native app quality tier (to {}) for a wrong device "
                              "type \"{}\"",
                              qualityTier, alias));
        return false;
    }
    if (!forceUpdate && int64_t(qualityTier) == currentAdaptiveSettingsTierSamsungTizen_) return false;
    OVLLogMessage(
        this, fmt::format("Update video settings for the Samsung native app quality tier {}", qualityTier));
    const auto preset = OVLReceiverKinds::qualityPreset(alias, qualityTier, isCMAF);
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
    if (preset->maxKeyFrameInterval) s.maxKeyFrameInterval = *preset->maxKeyFrameInterval;
    updateAdaptiveSettingsTiers();
    currentAdaptiveSettingsTierSamsungTizen_ = static_cast<int32_t>(qualityTier);
    return true;
}

void StreamSettings::increaseAccelerationMarginBy(double seconds) {
    {
        std::lock_guard lock(mutex_);
        if (videoSettings_.playbackAccelerationMargin < 0) {
            OVLLogMessage(this, fmt::format("Acceleration is disabled, keep the margin of {:.2f} sec",
                                            double(currentPlaybackAccelerationMargin_) / kNSecPerSec));
            return;
        }
        OVLLogMessage(this, fmt::format("{} acceleration margin by {:.2f} sec",
                                        seconds > 0 ? "Increase" : "Decrease", std::fabs(seconds)));
        videoSettings_.playbackAccelerationMargin += seconds;
        currentPlaybackAccelerationMargin_ += toNanos(seconds);
    }
    notifyChanged();
}

CMAFFragmentLimits StreamSettings::cmafFragmentLimitsForCurrentDevice() {
    auto ctx = context_.lock();
    const std::string alias = ctx ? ctx->currentDeviceAlias() : std::string();
    const bool isWindow = ctx && ctx->capturedWindowNumber() >= 0;
    const OVLReceiverKinds::Kind& kind = OVLReceiverKinds::kind(alias);
    if (kind.samsungNativeApp) {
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
    const auto limit = isWindow ? kind.stream.cmafMaxFragmentMsWindow : kind.stream.cmafMaxFragmentMs;
    return limit ? CMAFFragmentLimits{*limit, 0} : CMAFFragmentLimits{};
}

}  // namespace orv
