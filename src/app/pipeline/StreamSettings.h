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
#include "app/pipeline/VideoSettings.h"
#include "platform/Clock.h"

namespace orv {

// Fragment lengths of the session's fragmented-MP4 muxer.
struct CMAFFragmentLimits {
    int32_t maxFragmentDurationInMiliSec = 200;
    int32_t minFragmentDurationInMiliSec = 150;

    bool operator==(const CMAFFragmentLimits&) const = default;
};

// The stream settings of one mirroring session and the encoder made for them: size, frame
// rate, key-frame interval, data rates, software rate control, acceleration margins, the
// four adaptive quality tiers, the Samsung receiver-app presets and the fragment limits, all
// derived from the frame size, the current receiver's alias and the encoder that could be
// created. The frame pump owns one and forwards its settings operations to it.
class StreamSettings {
public:
    using EncoderFactory = std::function<std::shared_ptr<H264Encoder>(
        bool useVideoToolbox, bool hwAccelerated, const VideoSettings&,
        std::weak_ptr<MirroringSessionContext>)>;

    static constexpr uint32_t kNoTier = UINT32_MAX;
    static constexpr size_t kTierCount = 4;

    explicit StreamSettings(std::weak_ptr<MirroringSessionContext> context,
                            platform::Clock& hostClock = platform::Clock::system(),
                            EncoderFactory factory = {});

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
    // Callers hold mutex_ and have asked the session beforehand. Each answers whether a
    // receiver app's quality preset was applied: its first tier is then set once the lock is
    // released.
    bool initializeVideoSettingsLocked(FrameSize size, const std::string& alias, bool isCMAF, bool isWindow);
    bool applyReceiverRules(VideoSettings& s, const std::string& alias, bool isCMAF, bool isWindow);
    bool applySamsungNativeQualityTier(uint32_t qualityTier, bool forceUpdate, const std::string& alias,
                                       bool isCMAF);
    static bool isSamsungNativeAlias(const std::string& alias);
    void notifyChanged();

    std::weak_ptr<MirroringSessionContext> context_;
    platform::Clock& hostClock_;
    EncoderFactory factory_;
    std::mutex listenerMutex_;
    ChangeListener listener_;

    // Guards the settings, the tiers and the encoder; recursive because the tiers are rebuilt
    // inside the receiver rules. Never held while the session or the encoder is called.
    mutable std::recursive_mutex mutex_;
    VideoSettings videoSettings_;
    std::array<AdaptiveSettingsTier, kTierCount> adaptiveSettingsTiers_{};
    std::shared_ptr<H264Encoder> h264Encoder_;

    std::atomic<uint32_t> currentAdaptiveSettingsTier_{kNoTier};
    std::atomic<int32_t> currentAdaptiveSettingsTierSamsungTizen_{-1};
    std::atomic<int64_t> currentPlaybackAccelerationMargin_{-1};
    std::atomic<int32_t> adaptiveSettingsTierChangeIndication_{0};
    std::atomic<uint64_t> adaptiveSettingsTierChangeIndictionUpdateTime_{0};
};

}  // namespace orv
