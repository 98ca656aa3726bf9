#pragma once

#include <QImage>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/MirroringEngineState.h"

namespace orv {

class DMRManager;
class OrvanellePrivate;

namespace platform {
class NotificationCenter;
class UserDefaults;
}

// What the main view asks of mirroring, file playback and the audio drivers. The
// mirroring engine fills these in; while the file tab is shown it answers for file
// playback itself, and these answer only for playback started elsewhere.
class MainViewHooks {
public:
    using Completion = std::function<void()>;

    virtual ~MainViewHooks() = default;
    virtual bool isMirroringEngineIdle() { return true; }
    // Takes the completion and calls it when stream generation has stopped.
    virtual void stopMirroringWithCompletionBlock(Completion completion) {
        if (completion) completion();
    }
    virtual MirroringEngineState mirroringEngineState() {
        return isMirroringEngineIdle() ? MirroringEngineState::Idle : MirroringEngineState::Mirroring;
    }
    // Seconds since the user started the mirroring session.
    virtual double mirroringDuration() { return 0; }
    // `onChange` runs, on any thread, after every change of the engine's state or duration;
    // the observation lasts as long as the returned holder.
    virtual std::shared_ptr<void> observeMirroringEngine(std::function<void()> onChange) {
        (void)onChange;
        return nullptr;
    }
    virtual bool isPlayingFile() { return false; }
    virtual void stopPlayingFileWithCompletionBlock(Completion completion) {
        if (completion) completion();
    }
    virtual void deleteTemporaryMediaFiles() {}
    virtual void reportMediaFilePlaybackErrorWithMessage(const std::string& message) { (void)message; }
    // Refreshes the virtual audio driver list without blocking the caller.
    virtual void updateAudioDriversList() {}
    // Drops the receivers found so far and searches again (the SDK's reloadDevices); nothing
    // until an SDK is given.
    virtual void reloadDevices();
    void setSDK(std::weak_ptr<OrvanellePrivate> sdk) { sdk_ = std::move(sdk); }
    // The receiver manager the tabs list and choose receivers with; until one is given, an
    // inert one (nothing detected, no SDK) on the caller's `settings`.
    DMRManager& receiverManager(platform::UserDefaults& settings);
    void setReceiverManager(std::shared_ptr<DMRManager> manager) { receiverManager_ = std::move(manager); }

    // ---- what the screen-mirroring tab drives; inert until an engine is behind it ----
    struct DisplaySource {
        uint32_t displayID = 0;
        std::string productName;  // empty when the monitor does not tell its name
    };
    struct WindowSource {
        int64_t windowNumber = 0;
        std::string ownerName;
        std::string title;
        std::optional<int64_t> ownerPID;
        int layer = 0;
        int width = 0;
        int height = 0;
        QImage icon;  // null when the window has none
    };
    virtual void startMirroring() {}
    virtual bool isMirroring() { return mirroringEngineState() == MirroringEngineState::Mirroring; }
    virtual uint32_t capturedDisplayID() { return capturedDisplayID_; }
    virtual void setCapturedDisplayID(uint32_t displayID) { capturedDisplayID_ = displayID; }
    virtual int64_t capturedWindowNumber() { return capturedWindowNumber_; }
    virtual void setCapturedWindowNumber(int64_t windowNumber) { capturedWindowNumber_ = windowNumber; }
    virtual void restartMirroringOrStartIfIdle(bool startIfIdle) { (void)startIfIdle; }
    // Settles the stream height for the captured display and answers it (0: no engine).
    virtual int defineTargetStreamResolution() { return 0; }
    // The running session's capture engine and frame pump; all no-ops without a session.
    virtual bool hasCaptureEngine() { return false; }
    virtual bool isCapturing() { return false; }
    virtual void startScreenCapture() {}
    // The running session takes the fill-screen setting at its next screen capture start.
    virtual void setFillScreen(bool /*fillScreen*/) {}
    virtual void stopScreenCapture() {}
    virtual void startAudioCapture() {}
    virtual void stopAudioCapture() {}
    virtual bool hasSampleProcessor() { return false; }
    virtual void restartAudio() {}
    virtual void increaseAccelerationMarginBy(double seconds) { (void)seconds; }
    // Height of the frame pump's current video settings; 0 without a session.
    virtual int currentVideoHeight() { return 0; }
    // Active displays in the server's order; empty optional when they cannot be read.
    virtual std::optional<std::vector<DisplaySource>> activeDisplays() { return std::vector<DisplaySource>(); }
    // Windows in the window manager's order, desktop elements left out.
    virtual std::vector<WindowSource> windowList() { return {}; }
    // The virtual audio driver: the "Orvanelle Audio" null sink.
    virtual bool isAudioDriverInstalled() { return false; }
    virtual bool isValidAudioDriverInstalled() { return false; }
    virtual bool installAudioDriver() { return false; }
    virtual std::string supportPageURLBestAudioDriver() { return {}; }
    // Screen capture needs X11; a Wayland session cannot hand other windows' pictures out.
    virtual bool isWaylandSession() { return false; }
    virtual void trackUsageEvent(const std::string& action) { (void)action; }

private:
    // What a manager made here tells its changes to; nobody listens there.
    std::shared_ptr<platform::NotificationCenter> inertCentre_;
    std::shared_ptr<DMRManager> receiverManager_;
    std::weak_ptr<OrvanellePrivate> sdk_;
    uint32_t capturedDisplayID_ = 0;
    int64_t capturedWindowNumber_ = -1;
};

}  // namespace orv
