#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "app/pipeline/AdaptiveSettingsTier.h"
#include "app/pipeline/FrameSize.h"
#include "app/pipeline/H264Encoder.h"
#include "app/pipeline/MirroringSessionContext.h"
#include "app/pipeline/SessionConfig.h"
#include "app/pipeline/VideoSettings.h"
#include "platform/Clock.h"

namespace orv {

// The stream settings of one mirroring session and the encoder made for them: size, frame
// rate, key-frame interval, data rates, software rate control, acceleration margins, the
// four adaptive quality tiers, the Samsung receiver-app presets and the fragment limits, all
// derived from the frame size, the session's settled config and the encoder that could be
// created. The frame pump owns one and forwards its settings operations to it. What the
// receiver must be told goes up to `upstream` as events.
class StreamSettings {
public:
    using EncoderFactory = std::function<std::shared_ptr<H264Encoder>(
        bool useVideoToolbox, bool hwAccelerated, const VideoSettings&, const H264EncoderContext&)>;

    static constexpr uint32_t kNoTier = UINT32_MAX;
    static constexpr size_t kTierCount = 4;

    StreamSettings(const SessionConfig& config, std::weak_ptr<MirroringSessionContext> upstream,
                   platform::Clock& hostClock = platform::Clock::system(), EncoderFactory factory = {});

    // The session's receiver moved to another road while its encoder was being made.
    void setSessionConfig(const SessionConfig& config);
    SessionConfig sessionConfig() const;
    // Capture started at this host time; tiers move the margin only in the first minute.
    void setSessionStartTime(uint64_t hostTimeNanos) { sessionStartTime_ = hostTimeNanos; }

    static bool isDeviceGoodPerformer() { return true; }

    // Told once after each change of the settings (a receiver app's preset, the margin, the
    // encoder made for a size), outside the lock: the frame pump keeps its own copy.
    using ChangeListener = std::function<void(const VideoSettings&)>;
    void setChangeListener(ChangeListener listener);

    // Settings, encoder (hardware first), tiers and initial tier for a frame size.
    void initializeH264EncoderForFrameSize(FrameSize frameSize);
    void initializeVideoSettingsForFrameSize(FrameSize frameSize);
    // 16:9, never cut, capped by the encoder.
    FrameSize targetVideoResolutionForFrameSize(FrameSize frameSize) const;
    void updateAdaptiveSettingsTiers();
    void updateStreamSettingsForTier(uint32_t tier, bool forceUpdate);
    void setSamsungNativeQualityTier(uint32_t qualityTier, bool forceUpdate);
    bool isUsingX264Encoder() const;
    void increaseAccelerationMarginBy(double seconds);
    // Fragment limits for the receiver's muxer; for the Samsung receiver app this also turns
    // both acceleration margins off.
    CMAFFragmentLimits cmafFragmentLimitsForCurrentDevice();

    VideoSettings videoSettings() const;
    void setVideoSettings(const VideoSettings& settings);
    std::array<AdaptiveSettingsTier, kTierCount> adaptiveSettingsTiers() const;
    uint32_t currentAdaptiveSettingsTier() const { return currentAdaptiveSettingsTier_; }
    int32_t currentAdaptiveSettingsTierSamsungTizen() const {
        return currentAdaptiveSettingsTierSamsungTizen_;
    }
    int64_t currentPlaybackAccelerationMargin() const { return currentPlaybackAccelerationMargin_; }
    void setCurrentPlaybackAccelerationMargin(int64_t nanos) { currentPlaybackAccelerationMargin_ = nanos; }
    int32_t adaptiveSettingsTierChangeIndication() const { return adaptiveSettingsTierChangeIndication_; }
    void setAdaptiveSettingsTierChangeIndication(int32_t indication, uint64_t hostTimeNSec);
    uint64_t adaptiveSettingsTierChangeIndictionUpdateTime() const {
        return adaptiveSettingsTierChangeIndictionUpdateTime_;
    }

    std::shared_ptr<H264Encoder> h264Encoder() const;
    void setH264Encoder(std::shared_ptr<H264Encoder> encoder);

private:
    // Callers hold mutex_. Each answers whether a receiver app's quality preset was applied:
    // its first tier is then set once the lock is released.
    bool initializeVideoSettingsLocked(FrameSize size);
    bool applyReceiverRules(VideoSettings& s);
    bool applySamsungNativeQualityTier(uint32_t qualityTier, bool forceUpdate);
    double sessionDuration() const;
    // The most video a bounded link and its pump carry at the current frame rate; 0: unbounded.
    uint64_t linkCeilingLocked() const;
    void notifyChanged();
    H264EncoderContext encoderContext() const;

    std::weak_ptr<MirroringSessionContext> upstream_;
    platform::Clock& hostClock_;
    EncoderFactory factory_;
    std::mutex listenerMutex_;
    ChangeListener listener_;

    // Guards the settings, the tiers and the encoder; recursive because the tiers are rebuilt
    // inside the receiver rules. Never held while the session or the encoder is called.
    mutable std::recursive_mutex mutex_;
    SessionConfig config_;
    VideoSettings videoSettings_;
    std::array<AdaptiveSettingsTier, kTierCount> adaptiveSettingsTiers_{};
    std::shared_ptr<H264Encoder> h264Encoder_;

    std::atomic<uint32_t> currentAdaptiveSettingsTier_{kNoTier};
    std::atomic<int32_t> currentAdaptiveSettingsTierSamsungTizen_{-1};
    std::atomic<int64_t> currentPlaybackAccelerationMargin_{-1};
    std::atomic<int32_t> adaptiveSettingsTierChangeIndication_{0};
    std::atomic<uint64_t> adaptiveSettingsTierChangeIndictionUpdateTime_{0};
    std::atomic<uint64_t> sessionStartTime_{0};
};

}  // namespace orv
