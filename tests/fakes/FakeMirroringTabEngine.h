#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/MainViewHooks.h"

namespace orv::fakes {

// The mirroring engine, its running session, the audio driver and the X server as the
// mirroring tab sees them: scripted answers, and a record of what the tab asked for.
class FakeMirroringTabEngine final : public MainViewHooks {
public:
    MirroringEngineState state = MirroringEngineState::Idle;
    double duration = 0;
    uint32_t displayID = 0;
    int64_t windowNumber = -1;
    // Defaults to an engaged empty list, not nullopt; assign std::nullopt to make activeDisplays
    // return an empty optional.
    std::optional<std::vector<DisplaySource>> displays = std::vector<DisplaySource>{};
    std::vector<WindowSource> windows;
    bool sessionRuns = false;  // capture engine and frame pump exist
    bool capturing = false;
    // Returned as is by currentVideoHeight.
    int videoHeight = 0;
    bool driverInstalled = true;
    bool driverValid = true;
    // Decides what installAudioDriver returns; a success also sets driverInstalled and
    // driverValid, a failure leaves both as they were.
    bool installSucceeds = true;
    // Counts installAudioDriver calls, whether or not they succeed.
    int installs = 0;
    bool wayland = false;
    // Counts reloadDevices calls, which are not recorded in `calls`.
    int reloads = 0;
    // What the engine does when told to start; by default it begins starting.
    std::function<void(FakeMirroringTabEngine&)> onStart = [](FakeMirroringTabEngine& e) {
        e.setState(MirroringEngineState::Starting);
    };
    // Command names in call order; count() tallies one name.
    std::vector<std::string> calls;
    std::vector<std::string> usageEvents;

    // Assigns before notifying, so an observer that reads mirroringEngineState sees the new value;
    // expired observers are skipped but stay in observers_.
    void setState(MirroringEngineState newState) {
        state = newState;
        for (const auto& weak : observers_)
            if (auto o = weak.lock()) (*o)();
    }
    int count(const std::string& call) const {
        int n = 0;
        for (const auto& c : calls) n += c == call;
        return n;
    }

    bool isMirroringEngineIdle() override { return state == MirroringEngineState::Idle; }
    MirroringEngineState mirroringEngineState() override { return state; }
    double mirroringDuration() override { return duration; }
    // The returned shared_ptr is the callback's only owner, while observers_ keeps a weak_ptr;
    // once the caller releases the token, setState no longer calls it.
    std::shared_ptr<void> observeMirroringEngine(std::function<void()> onChange) override {
        auto holder = std::make_shared<std::function<void()>>(std::move(onChange));
        observers_.push_back(holder);
        return holder;
    }
    // Stops at Stopping, notifying observers before the completion runs; nothing here reaches
    // Idle, so a test must call setState(Idle) itself.
    void stopMirroringWithCompletionBlock(Completion completion) override {
        calls.push_back("stop");
        setState(MirroringEngineState::Stopping);
        if (completion) completion();
    }
    void reloadDevices() override { ++reloads; }

    // Recorded even when onStart is empty; with the default hook the state becomes Starting, and
    // with onStart cleared it stays unchanged.
    void startMirroring() override {
        calls.push_back("start");
        if (onStart) onStart(*this);
    }
    bool isMirroring() override { return state == MirroringEngineState::Mirroring; }
    uint32_t capturedDisplayID() override { return displayID; }
    void setCapturedDisplayID(uint32_t id) override { displayID = id; }
    int64_t capturedWindowNumber() override { return windowNumber; }
    void setCapturedWindowNumber(int64_t number) override { windowNumber = number; }
    // Only recorded; the state does not change.
    void restartMirroringOrStartIfIdle(bool startIfIdle) override {
        calls.push_back(startIfIdle ? "restartOrStart" : "restart");
    }
    // Reads targetStreamHeight, which tests may set beforehand.
    int defineTargetStreamResolution() override {
        calls.push_back("defineTargetStreamResolution");
        return targetStreamHeight;
    }
    int targetStreamHeight = 1080;  // what defineTargetStreamResolution settles
    // Both this and hasSampleProcessor follow sessionRuns, so they always agree.
    bool hasCaptureEngine() override { return sessionRuns; }
    bool isCapturing() override { return capturing; }
    void startScreenCapture() override { calls.push_back("startScreenCapture"); }
    void stopScreenCapture() override { calls.push_back("stopScreenCapture"); }
    void startAudioCapture() override { calls.push_back("startAudioCapture"); }
    void stopAudioCapture() override { calls.push_back("stopAudioCapture"); }
    bool hasSampleProcessor() override { return sessionRuns; }
    void restartAudio() override { calls.push_back("restartAudio"); }
    // int() truncates toward zero: 2.7 gives "margin+2", 0.5 gives "margin+0", while 0 and -1 give
    // "margin0" and "margin-1".
    void increaseAccelerationMarginBy(double seconds) override {
        calls.push_back(seconds > 0 ? "margin+" + std::to_string(int(seconds)) : "margin" + std::to_string(int(seconds)));
    }
    int currentVideoHeight() override { return videoHeight; }
    std::optional<std::vector<DisplaySource>> activeDisplays() override { return displays; }
    std::vector<WindowSource> windowList() override { return windows; }
    bool isAudioDriverInstalled() override { return driverInstalled; }
    bool isValidAudioDriverInstalled() override { return driverValid; }
    bool installAudioDriver() override {
        ++installs;
        if (installSucceeds) driverInstalled = driverValid = true;
        return installSucceeds;
    }
    std::string supportPageURLBestAudioDriver() override { return "https://drivers.example.test/audio"; }
    bool isWaylandSession() override { return wayland; }
    void trackUsageEvent(const std::string& action) override { usageEvents.push_back(action); }

private:
    // Weak references only; filled by observeMirroringEngine and never pruned.
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

// Builds a window entry with test defaults of 640×480, layer 0 and owner PID 4242; pass
// std::nullopt for a window with no owner PID.
inline MainViewHooks::WindowSource windowSource(int64_t number, std::string owner, std::string title, int width = 640,
                                                int height = 480, int layer = 0, std::optional<int64_t> pid = 4242) {
    MainViewHooks::WindowSource w;
    w.windowNumber = number;
    w.ownerName = std::move(owner);
    w.title = std::move(title);
    w.width = width;
    w.height = height;
    w.layer = layer;
    w.ownerPID = pid;
    return w;
}

}  // namespace orv::fakes
