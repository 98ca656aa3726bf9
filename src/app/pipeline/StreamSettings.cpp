#include "app/pipeline/StreamSettings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "OVLCommon/OVLLogger.h"
#include "platform/UserDefaults.h"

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

const char* yesNo(bool b) { return b ? "YES" : "NO"; }

bool isOneOf(const std::string& alias, std::initializer_list<const char*> aliases) {
    return std::any_of(aliases.begin(), aliases.end(), [&](const char* a) { return alias == a; });
}

int64_t toNanos(double seconds) { return static_cast<int64_t>(seconds * kNSecPerSec); }

}  // namespace

StreamSettings::StreamSettings(std::weak_ptr<MirroringSessionContext> context, platform::Clock& hostClock,
                               EncoderFactory factory, platform::UserDefaults* userDefaults)
    : context_(std::move(context)),
      hostClock_(hostClock),
      factory_(factory ? std::move(factory) : EncoderFactory(&H264Encoder::createEncoderWithVideoToolbox)),
      userDefaults_(userDefaults) {
    updateAdaptiveSettingsTiers();
}

platform::UserDefaults& StreamSettings::userDefaults() const {
    return userDefaults_ ? *userDefaults_ : platform::UserDefaults::standard();
}

bool StreamSettings::isSamsungNativeAlias(const std::string& alias) {
    return isOneOf(alias, {"SamsungTVNative", "SamsungTVNative_Manual", "ZUZSamsung"});
}

VideoSettings StreamSettings::videoSettings() const {
    std::lock_guard lock(mutex_);
    return videoSettings_;
}

void StreamSettings::setVideoSettings(const VideoSettings& settings) {
    std::lock_guard lock(mutex_);
    videoSettings_ = settings;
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

void StreamSettings::initializeVideoSettingsForFrameSize(FrameSize frameSize) {
    std::lock_guard lock(mutex_);
    const FrameSize size = targetVideoResolutionForFrameSize(frameSize);
    auto ctx = context_.lock();
    const std::string alias = ctx ? ctx->currentDeviceAlias() : std::string();
    const bool isCMAF = ctx && ctx->isCurrentDeviceCMAF();
    const bool isWindow = ctx && ctx->capturedWindowNumber() >= 0;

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

    applyReceiverRules(s, alias, isCMAF, isWindow);

    if (ctx) ctx->setCurrentDevicePlaybackAccelerationMarginSec(s.playbackAccelerationMargin);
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
    if (isWindow) {
        OVLLogMessage(this, "Mirroring an app window, increase the acceleration margin");
        increaseAccelerationMarginBy(kWindowOrSoftwareMarginIncrease);
    }
}

void StreamSettings::applyReceiverRules(VideoSettings& s, const std::string& alias, bool isCMAF,
                                        bool isWindow) {
    double& margin = s.playbackAccelerationMargin;
    DataRateSettings& rate = s.dataRateVT;
    if (alias == "SamsungTV") {
        rate.minBytesPerSecondWhenNotPlaying = 500'000;
        s.dataRateX264.useCRF = true;
        margin += 1.5;
    }
    if (isSamsungNativeAlias(alias)) {
        margin = -1.0;
        s.bufferDurationAccelerationMargin = 0.5;
        const int32_t preset = currentAdaptiveSettingsTierSamsungTizen_;
        setSamsungNativeQualityTier(preset < 0 ? 2 : static_cast<uint32_t>(preset), true);
    }
    if (alias.rfind("ZUZ", 0) == 0) rate.maxBytesPerSecond = 500'000;
    if (alias == "LGDLNATV") {
        rate.minBytesPerSecond = 1'000'000;
        rate.minBytesPerSecondWhenNotPlaying = 1'000'000;
        margin += 2.5;
    }
    if (isOneOf(alias, {"LGTVNative", "OONCMAFLG"})) {
        margin += 1.0;
        if (isCMAF)
            s.maxKeyFrameInterval = isWindow ? 10 : 15;
        else
            rate.minBytesPerSecondWhenNotPlaying = 1'000'000;
    }
    if (alias == "SonyTV") {
        rate.minBytesPerSecond = 500'000;
        rate.minBytesPerSecondWhenNotPlaying = 500'000;
        margin = -1.0;
        if (s.framesPerSecond > 25) s.framesPerSecond = 25;
    }
    if (alias == "PhilipsTV") {
        margin = -1.0;
        s.dataRateX264.bitrateFactor = 2;
        rate.maxBytesPerSecond = rate.maxBytesPerSecond + rate.maxBytesPerSecond / 3;
        rate.minBytesPerSecond = 1'500'000;
        rate.minBytesPerSecondWhenNotPlaying = 1'500'000;
    }
    if (isOneOf(alias, {"ROKU", "ROKU_Manual"})) {
        rate.minBytesPerSecond = 1'200'000;
        rate.minBytesPerSecondWhenNotPlaying = 1'200'000;
        s.dataRateX264.intraRefresh = false;
        s.dataRateX264.useCRF = true;
        margin += 0.7;
    }
    if (isOneOf(alias, {"CAST", "CASTGoogle"})) {
        margin = isCMAF ? -1.0 : margin + 1.0;
        s.dataRateX264.intraRefresh = false;
        s.dataRateX264.useCRF = true;
        s.maxPlaybackAccelerationSec = 15;
    }
    if (alias == "PanasonicTV") {
        rate.minBytesPerSecondWhenNotPlaying = 2'000'000;
        margin -= 0.5;
    }
    if (alias == "ANDROIDTV") {
        s.dataRateX264.useCRF = true;
        s.maxPlaybackAccelerationSec = 15;
    }
    if (isOneOf(alias, {"FireTV", "FireTVOON"})) s.dataRateX264.useCRF = true;
    if (alias == "HisenseTV") {
        margin += 1.0;
        rate.minBytesPerSecond = 500'000;
        rate.minBytesPerSecondWhenNotPlaying = 500'000;
    }
    if (alias == "TCLTV") {
        rate.maxBytesPerSecond = rate.maxBytesPerSecond / 2;
        margin += 2.0;
    }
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
        if (videoSettings().height > 1080) {
            OVLLogMessage(this, "Using a SW H264 encoder with 4K, reduce video stream resolution to 1080p");
            userDefaults().setInteger("videoStreamHeight", 1080);
        }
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
    const uint32_t initialTier = isOneOf(alias, {"SonyTV", "PhilipsTV", "CAST", "CASTGoogle",
                                                 "SamsungTVNative", "SamsungTVNative_Manual"})
                                     ? 0
                                     : 2;
    updateStreamSettingsForTier(initialTier, true);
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
    std::lock_guard lock(mutex_);
    auto ctx = context_.lock();
    const std::string alias = ctx ? ctx->currentDeviceAlias() : std::string();
    if (!isSamsungNativeAlias(alias)) {
        OVLLogMessage(
            this, fmt::format("ERROR: Setting the Samsung native app quality tier (to {}) for a wrong device "
                              "type \"{}\"",
                              qualityTier, alias));
        return;
    }
    if (!forceUpdate && int64_t(qualityTier) == currentAdaptiveSettingsTierSamsungTizen_) return;
    OVLLogMessage(
        this, fmt::format("Update video settings for the Samsung native app quality tier {}", qualityTier));
    struct Preset {
        uint32_t width, height;
        uint64_t maxBytesPerSecond;
        uint32_t framesPerSecond;
    };
    static constexpr Preset kPresets[] = {
        {1920, 1080, 1'500'000, 30},
        {1920, 1080, 1'000'000, 25},
        {1280, 720, 750'000, 25},
        {1280, 720, 500'000, 25},
    };
    if (qualityTier < 1 || qualityTier > 4) {
        OVLLogMessage(this, fmt::format("ERROR: Unexpected Samsung native app quality tier {}", qualityTier));
        return;
    }
    const Preset& preset = kPresets[qualityTier - 1];
    VideoSettings& s = videoSettings_;
    s.width = preset.width;
    s.height = preset.height;
    s.dataRateVT.maxBytesPerSecond = preset.maxBytesPerSecond;
    s.framesPerSecond = preset.framesPerSecond;
    if (ctx && ctx->isCurrentDeviceCMAF()) {
        OVLLogMessage(this, "Samsung CMAF Device Found");
        s.width = 1920;
        s.height = 1080;
        s.framesPerSecond = 30;
        s.maxKeyFrameInterval = 15;
        s.dataRateVT.maxBytesPerSecond = 1'000'000;
    }
    updateAdaptiveSettingsTiers();
    updateStreamSettingsForTier(0, true);
    currentAdaptiveSettingsTierSamsungTizen_ = static_cast<int32_t>(qualityTier);
}

void StreamSettings::increaseAccelerationMarginBy(double seconds) {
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

CMAFFragmentLimits StreamSettings::cmafFragmentLimitsForCurrentDevice() {
    std::lock_guard lock(mutex_);
    auto ctx = context_.lock();
    const std::string alias = ctx ? ctx->currentDeviceAlias() : std::string();
    if (isOneOf(alias, {"LGTVNative", "OONCMAFLG"})) {
        const bool isWindow = ctx && ctx->capturedWindowNumber() >= 0;
        return CMAFFragmentLimits{isWindow ? 2000 : 1000, 0};
    }
    if (isSamsungNativeAlias(alias)) {
        videoSettings_.playbackAccelerationMargin = -1.0;
        videoSettings_.bufferDurationAccelerationMargin = -1.0;
        OVLLogMessage(
            this, fmt::format(
                      "Samsung CMAF Settings maxKeyFrameInterval[{}] dataRate[{}] maxFragmentSize[{}]",
                      videoSettings_.maxKeyFrameInterval, videoSettings_.dataRateVT.maxBytesPerSecond, 2000));
        return CMAFFragmentLimits{2000, 0};
    }
    return CMAFFragmentLimits{};
}

}  // namespace orv
