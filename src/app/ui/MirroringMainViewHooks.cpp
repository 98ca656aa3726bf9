/*
 * Answers the main view's and the mirroring tab's queries by forwarding to a shared mirroring
 * engine, the session held by the engine's pipeline, the audio driver manager, the X server and
 * the environment. When no engine was given, each engine-backed answer falls back to the base
 * default: idle, 0, -1 or a no-op. Session-backed answers do the same when the pipeline is absent
 * or is not a MirroringSession, so none of these calls needs a session to exist first. A source
 * choice is written to the engine and also to the running session. The display and window lists
 * open a fresh X connection on each call rather than keeping one.
 */
#include "app/ui/MirroringMainViewHooks.h"

#include <cstdlib>

#include "app/engine/AppDelegate.h"
#include "app/engine/AudioDriverManager.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "app/pipeline/CaptureEngine.h"
#include "app/pipeline/SampleProcessor.h"
#include "platform/DisplayList.h"
#include "platform/XcbConnection.h"

namespace orv {

MirroringMainViewHooks::MirroringMainViewHooks(std::shared_ptr<MirroringEngine> engine,
                                               AudioDriverManager& audioDrivers, AnalyticsTracker& analytics)
    : engine_(std::move(engine)), audioDrivers_(audioDrivers), analytics_(analytics) {}

// No engine counts as idle, which matches the base class default.
bool MirroringMainViewHooks::isMirroringEngineIdle() { return !engine_ || engine_->isIdle(); }

void MirroringMainViewHooks::stopMirroringWithCompletionBlock(Completion completion) {
    // Without an engine nothing is being generated, so the completion runs at once on the caller's
    // thread. Otherwise the engine takes it and calls it later.
    if (!engine_) {
        if (completion) completion();
        return;
    }
    engine_->stopMirroringWithCompletionBlock(std::move(completion));
}

MirroringEngineState MirroringMainViewHooks::mirroringEngineState() {
    return engine_ ? engine_->currentState() : MirroringEngineState::Idle;
}

double MirroringMainViewHooks::mirroringDuration() { return engine_ ? engine_->mirroringDuration() : 0; }

std::shared_ptr<void> MirroringMainViewHooks::observeMirroringEngine(std::function<void()> onChange) {
    // A null holder means nothing is watched, either because there is no engine or because the
    // callback is empty. Each subscription captures its own copy of onChange.
    if (!engine_ || !onChange) return nullptr;
    // Both subscriptions are bundled in one object, so the single type-erased holder returned
    // below ends both of them together when the caller drops it.
    struct Observation {
        platform::Observable<MirroringEngineState>::Subscription state;
        platform::Observable<double>::Subscription duration;
    };
    auto observation = std::make_shared<Observation>();
    // State changes and every duration tick funnel into the same callback, which takes no
    // arguments. The caller must read back whatever it needs.
    observation->state = engine_->currentStateObservable().subscribe([onChange](const auto&) { onChange(); });
    observation->duration = engine_->mirroringDurationObservable().subscribe([onChange](double) { onChange(); });
    return observation;
}

std::shared_ptr<MirroringSession> MirroringMainViewHooks::session() const {
    // Null when there is no engine, no pipeline, or a pipeline of another type.
    // dynamic_pointer_cast shares ownership, so the session stays alive while the caller holds the
    // result.
    return engine_ ? std::dynamic_pointer_cast<MirroringSession>(engine_->pipeline()) : nullptr;
}

void MirroringMainViewHooks::startMirroring() {
    if (engine_) engine_->startMirroring();
}

bool MirroringMainViewHooks::isMirroring() { return engine_ && engine_->isMirroring(); }

// Returns 0, the base default, when there is no engine.
uint32_t MirroringMainViewHooks::capturedDisplayID() { return engine_ ? engine_->capturedDisplayID() : 0; }

void MirroringMainViewHooks::setCapturedDisplayID(uint32_t displayID) {
    if (engine_) engine_->setCapturedDisplayID(displayID);
    // Both copies are written: the engine's copy for what the engine starts later, and the running
    // session's copy, which the session reads instead of the engine's.
    if (auto s = session()) s->setCapturedDisplayID(displayID);
}

// Returns -1, the base default meaning no window, when there is no engine.
int64_t MirroringMainViewHooks::capturedWindowNumber() { return engine_ ? engine_->capturedWindowNumber() : -1; }

void MirroringMainViewHooks::setCapturedWindowNumber(int64_t windowNumber) {
    if (engine_) engine_->setCapturedWindowNumber(windowNumber);
    // The running session reads its own copy.
    if (auto s = session()) s->setCapturedWindowNumber(windowNumber);
}

void MirroringMainViewHooks::restartMirroringOrStartIfIdle(bool startIfIdle) {
    if (engine_) engine_->restartMirroringOrStartIfIdle(startIfIdle);
}

int MirroringMainViewHooks::defineTargetStreamResolution() {
    // The engine's height is narrowed to int; without an engine the answer is 0.
    return engine_ ? int(engine_->defineTargetStreamResolution()) : 0;
}

bool MirroringMainViewHooks::hasCaptureEngine() {
    // True only when a session exists and it has a capture engine.
    auto s = session();
    return s && s->captureEngine();
}

bool MirroringMainViewHooks::isCapturing() {
    auto s = session();
    auto capture = s ? s->captureEngine() : nullptr;
    return capture && capture->isCapturing();
}

void MirroringMainViewHooks::startScreenCapture() {
    auto s = session();
    // Does nothing when the session or its capture engine is missing; the other capture calls
    // below follow the same pattern.
    if (auto capture = s ? s->captureEngine() : nullptr) capture->startScreenCapture();
}

void MirroringMainViewHooks::setFillScreen(bool fillScreen) {
    // The value is only stored in the session; it takes effect the next time screen capture
    // starts.
    if (auto s = session()) s->setFillScreen(fillScreen);
}

void MirroringMainViewHooks::stopScreenCapture() {
    auto s = session();
    if (auto capture = s ? s->captureEngine() : nullptr) capture->stopScreenCapture();
}

void MirroringMainViewHooks::startAudioCapture() {
    auto s = session();
    if (auto capture = s ? s->captureEngine() : nullptr) capture->startAudioCapture();
}

void MirroringMainViewHooks::stopAudioCapture() {
    auto s = session();
    if (auto capture = s ? s->captureEngine() : nullptr) capture->stopAudioCapture();
}

bool MirroringMainViewHooks::hasSampleProcessor() {
    auto s = session();
    return s && s->sampleProcessor();
}

void MirroringMainViewHooks::restartAudio() {
    if (auto s = session()) s->restartAudio();
}

void MirroringMainViewHooks::increaseAccelerationMarginBy(double seconds) {
    auto s = session();
    // The margin lives in the session's stream settings. A negative value of seconds shrinks it.
    if (auto* settings = s ? s->streamSettings() : nullptr) settings->increaseAccelerationMarginBy(seconds);
}

int MirroringMainViewHooks::currentVideoHeight() {
    auto s = session();
    // Video settings are read only when a sample processor exists; otherwise the answer is 0. For
    // example, a 1920x1080 stream answers 1080.
    return s && s->sampleProcessor() ? int(s->videoSettings().height) : 0;
}

std::optional<std::vector<MainViewHooks::DisplaySource>> MirroringMainViewHooks::activeDisplays() {
    // Each call opens its own X connection, so the list reflects the server at the moment of the
    // call.
    auto connection = platform::XcbConnection::open();
    // A failed connection gives nullopt, which callers can tell apart from a list that was read
    // and is empty.
    if (!connection) return std::nullopt;
    std::vector<DisplaySource> list;
    for (const auto& display : platform::DisplayList::displays(*connection))
        list.push_back({display.displayID, platform::DisplayList::productName(*connection, display.displayID)});
    return list;
}

std::vector<MainViewHooks::WindowSource> MirroringMainViewHooks::windowList() {
    auto connection = platform::XcbConnection::open();
    if (!connection) return {};
    std::vector<WindowSource> list;
    // Windows come in DisplayList::windows order. Filtering by layer, size and title is left to
    // the caller.
    for (const auto& window : platform::DisplayList::windows(*connection)) {
        // Owner PID, layer and icon come from a second query made for each window.
        const auto details = platform::DisplayList::windowDetails(*connection, window.windowNumber);
        WindowSource source;
        source.windowNumber = window.windowNumber;
        source.ownerName = window.ownerName;
        source.title = window.title;
        source.ownerPID = details.ownerPID;
        source.layer = details.layer;
        source.width = window.width;
        source.height = window.height;
        if (!details.icon.empty()) {
            // The icon bytes are read as 32-bit ARGB rows of iconWidth*4 bytes, so a 16x16 icon
            // needs 1024 bytes. copy() detaches the image from details, whose buffer goes away at
            // the end of this loop iteration.
            source.icon = QImage(reinterpret_cast<const uchar*>(details.icon.data()), details.iconWidth,
                                 details.iconHeight, details.iconWidth * 4, QImage::Format_ARGB32)
                              .copy();
        }
        list.push_back(std::move(source));
    }
    return list;
}

// Audio driver questions go straight to the manager, which the hooks borrow but do not own.
bool MirroringMainViewHooks::isAudioDriverInstalled() { return audioDrivers_.isAudioDriverInstalled(); }

bool MirroringMainViewHooks::isValidAudioDriverInstalled() {
    return audioDrivers_.isValidAudioDriverInstalled();
}

bool MirroringMainViewHooks::installAudioDriver() { return audioDrivers_.installAudioDriver(); }

std::string MirroringMainViewHooks::supportPageURLBestAudioDriver() {
    return audioDrivers_.supportPageURLBestAudioDriver();
}

bool MirroringMainViewHooks::isWaylandSession() {
    // True when the session type is "wayland", or when WAYLAND_DISPLAY is set and DISPLAY is not.
    // For example, XDG_SESSION_TYPE=x11 with DISPLAY set gives false.
    const char* type = getenv("XDG_SESSION_TYPE");
    return (type && std::string(type) == "wayland") || (!getenv("DISPLAY") && getenv("WAYLAND_DISPLAY"));
}

void MirroringMainViewHooks::trackUsageEvent(const std::string& action) {
    // The event carries only the action, with no extra value.
    AppDelegate::trackGoogleAnalyticsEventWithAction(analytics_, action, std::nullopt);
}

}  // namespace orv
