/*
 * Declares the hooks implementation that answers the main view's queries from a shared mirroring
 * engine, reaching the engine's running session through a cast, together with borrowed references
 * to the audio driver manager and the analytics tracker. Each engine-backed override tolerates a
 * null engine by returning the base class's inert answer. The reference members take no ownership,
 * so the objects they refer to must outlive the hooks.
 */
#pragma once

#include <memory>

#include "app/ui/MainViewHooks.h"

namespace orv {

class AnalyticsTracker;
class AudioDriverManager;
class MirroringEngine;
class MirroringSession;

// The main view's and the mirroring tab's questions answered by the mirroring engine, the
// running session, the audio driver manager and the X server.
class MirroringMainViewHooks final : public MainViewHooks {
public:
    // `audioDrivers` and `analytics` outlive the hooks.
    MirroringMainViewHooks(std::shared_ptr<MirroringEngine> engine, AudioDriverManager& audioDrivers,
                           AnalyticsTracker& analytics);

    bool isMirroringEngineIdle() override;
    void stopMirroringWithCompletionBlock(Completion completion) override;
    MirroringEngineState mirroringEngineState() override;
    double mirroringDuration() override;
    std::shared_ptr<void> observeMirroringEngine(std::function<void()> onChange) override;

    void startMirroring() override;
    bool isMirroring() override;
    uint32_t capturedDisplayID() override;
    void setCapturedDisplayID(uint32_t displayID) override;
    int64_t capturedWindowNumber() override;
    void setCapturedWindowNumber(int64_t windowNumber) override;
    void restartMirroringOrStartIfIdle(bool startIfIdle) override;
    int defineTargetStreamResolution() override;
    bool hasCaptureEngine() override;
    bool isCapturing() override;
    void startScreenCapture() override;
    void setFillScreen(bool fillScreen) override;
    void stopScreenCapture() override;
    void startAudioCapture() override;
    void stopAudioCapture() override;
    bool hasSampleProcessor() override;
    void restartAudio() override;
    void increaseAccelerationMarginBy(double seconds) override;
    int currentVideoHeight() override;
    std::optional<std::vector<DisplaySource>> activeDisplays() override;
    std::vector<WindowSource> windowList() override;
    bool isAudioDriverInstalled() override;
    bool isValidAudioDriverInstalled() override;
    bool installAudioDriver() override;
    std::string supportPageURLBestAudioDriver() override;
    bool isWaylandSession() override;
    void trackUsageEvent(const std::string& action) override;

private:
    // Returns the engine's pipeline as a MirroringSession, or null; every session-backed override
    // goes through it.
    std::shared_ptr<MirroringSession> session() const;

    // May be null; the engine-backed overrides then return the base defaults.
    std::shared_ptr<MirroringEngine> engine_;
    // Borrowed and not owned, as is the analytics tracker below.
    AudioDriverManager& audioDrivers_;
    AnalyticsTracker& analytics_;
};

}  // namespace orv
