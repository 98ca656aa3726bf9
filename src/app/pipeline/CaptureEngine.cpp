/*
 * Produces a session's raw media: a display through a display stream or one window through a
 * screenshot per frame, both ending as NV12 frames handed to the SampleProcessor, plus sound
 * recorded from the virtual device's source through an AudioCaptureSession. startCapture picks the
 * path from the window number, then starts sound when the devices report system audio enabled.
 * activityLock_ only guards handing the stream, its run record and the sound session in and out;
 * starting, stopping and waiting happen with it released. stopCapture sets terminateOperation_
 * first, which makes the frame and sample callbacks drop their work. The static helpers answer
 * display size and 1080p questions over an X connection opened per call.
 */
#include "app/pipeline/CaptureEngine.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <utility>

#include "OVLCommon/OVLLogger.h"
#include "app/pipeline/SampleProcessor.h"
#include "platform/AudioCaptureSession.h"
#include "platform/DisplayStream.h"
#include "platform/PixelBufferPool.h"
#include "platform/PixelTransfer.h"
#include "platform/SerialQueue.h"
#include "platform/StringHelpers.h"
#include "platform/WindowImage.h"
#include "platform/XcbConnection.h"

namespace orv {

namespace {

using platform::yesNo;

// Wording for each driver version in the startup log line.
const char* installed(bool value) { return value ? "installed" : "NOT installed"; }

// Builds "<thread tid>{name = ...}" for the stop logs. The name buffer starts zero-filled, so a
// failed pthread_getname_np leaves an empty name rather than garbage.
std::string currentThreadDescription() {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return fmt::format("<thread {}>{{name = {}}}", gettid(), name);
}

// -1 not yet known, 0 not suitable, 1 suitable.
std::atomic<int> gHardwareSuitableFor1080p{-1};

}  // namespace

// A connection of its own and the window image taken over it; the image lives no longer than
// the connection it holds.
struct CaptureEngine::WindowGrabber {
    // Separate from the connections used for display queries and the display stream, so
    // screenshots do not share one.
    std::unique_ptr<platform::XcbConnection> connection;
    // Declared after connection, so it is destroyed first, because members are destroyed in
    // reverse order. Stays null when the connection failed to open, and startCapture then drops
    // the whole grabber.
    std::unique_ptr<platform::WindowImage> image;
};

// Uses new because the constructor is private. The result is a shared_ptr so that weak_from_this
// works for the stream and sound callbacks.
std::shared_ptr<CaptureEngine> CaptureEngine::create(const SessionConfig& config, Format format,
                                                     std::shared_ptr<SampleProcessor> pump,
                                                     std::weak_ptr<MirroringSessionContext> upstream,
                                                     std::shared_ptr<CaptureAudioDevices> audioDevices,
                                                     Options options) {
    return std::shared_ptr<CaptureEngine>(new CaptureEngine(config, format, std::move(pump), std::move(upstream),
                                                            std::move(audioDevices), std::move(options)));
}

// clock_ is a reference to options_.clock's target or to the system clock, so a caller's clock
// must outlive the engine. Both queues exist from here to destruction, but nothing runs until
// startCapture.
CaptureEngine::CaptureEngine(const SessionConfig& config, Format format, std::shared_ptr<SampleProcessor> pump,
                             std::weak_ptr<MirroringSessionContext> upstream,
                             std::shared_ptr<CaptureAudioDevices> audioDevices, Options options)
    : pump_(std::move(pump)),
      upstream_(std::move(upstream)),
      enableAudio_(config.enableAudio),
      displayID_(config.displayID),
      windowNumber_(config.windowNumber),
      audioDevices_(std::move(audioDevices)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : platform::Clock::system()),
      format_(format),
      displayStreamSerialQueue_(std::make_unique<platform::SerialQueue>(kDisplayStreamQueueLabel)),
      audioCaptureSerialQueue_(std::make_unique<platform::SerialQueue>(kAudioCaptureQueueLabel)) {}

// The full stop ends the stream and session and restores the sound output. Callbacks hold only
// weak pointers, which no longer lock once destruction has begun.
CaptureEngine::~CaptureEngine() {
    stopCapture();
    // The queues may be released from their own threads: a serial queue lets itself go.
}

// Replaces all three values at once. A running display stream keeps its size and rate until
// startScreenCapture runs again.
void CaptureEngine::setFormat(const Format& format) {
    std::lock_guard lock(formatLock_);
    format_ = format;
}

// Returns a copy, so callers read a consistent size, rate and fill flag without holding the lock.
CaptureEngine::Format CaptureEngine::format() const {
    std::lock_guard lock(formatLock_);
    return format_;
}

void CaptureEngine::setFramesPerSecond(uint32_t framesPerSecond) {
    std::lock_guard lock(formatLock_);
    format_.framesPerSecond = framesPerSecond;
}

// The display and window are read once here, so a setter racing this call affects only the next
// start. The version lambda yields false when there are no devices; the checks only feed the log.
int CaptureEngine::startCapture() {
    const uint32_t displayID = capturedDisplayID();
    const int64_t windowNumber = capturedWindowNumber();
    auto devices = audioDevices_;
    auto version = [&devices](int major, int minor) {
        return devices && devices->isInstalledAudioDriverVersion(major, minor);
    };
    OVLLogMessage(
        this,
        fmt::format("CaptureEngine starts capturing with the following settings: {{ displayID = {}, windowNumber = {}, "
                    "enableAudio = {}, generateSilentAudio = {} }}. The latest audio driver \"{}\" (ID \"{}\") is {}. "
                    "All audio driver versions: 2.3 is {}, 2.2 is {}, 2.1 is {}, 2.0 is {}, 1.0 is {}.",
                    displayID, windowNumber, yesNo(enableAudio_),
                    yesNo(!devices || devices->isGeneratingSilentAudioStream()), "Orvanelle Audio",
                    "tv.orvano.audiodriver_v2_3", installed(version(0, 0)), installed(version(2, 3)),
                    installed(version(2, 2)), installed(version(2, 1)), installed(version(2, 0)),
                    installed(version(1, 0))));
    // Cleared before anything starts so the new stream's frames are not dropped. A stopCapture
    // after this point sets it again, and startScreenCapture checks for that.
    terminateOperation_.store(false);

    // -1 means mirror the whole display; any other number names a window.
    if (windowNumber == -1) {
        if (!startScreenCapture()) return kScreenCaptureFailed;
    } else {
        // A window is captured by the frame pump, one screenshot per frame; X11 needs a
        // connection of our own for that.
        bool hasGrabber = false;
        {
            // Checked under the lock but built outside it, so opening an X connection never blocks
            // screenshot readers. stopCapture leaves windowGrabber_ set, so a later start reuses
            // it.
            std::lock_guard lock(windowLock_);
            hasGrabber = windowGrabber_ != nullptr;
        }
        if (!hasGrabber) {
            auto grabber = std::make_shared<WindowGrabber>();
            grabber->connection = platform::XcbConnection::open(options_.xDisplayName);
            if (grabber->connection) grabber->image = std::make_unique<platform::WindowImage>(*grabber->connection);
            if (grabber->image) {
                std::lock_guard lock(windowLock_);
                // A start that raced this one keeps its grabber; ours closes after the lock.
                if (!windowGrabber_) windowGrabber_ = std::exchange(grabber, nullptr);
                hasGrabber = true;
            }
        }
        if (!hasGrabber) {
            OVLLogMessage(this, "WARNING: failed to start display grabbing! Maybe Screen Recording permission is required.");
            return kScreenCaptureFailed;
        }
    }

    // Sound depends on the devices' state, not on enableAudio_, which is only logged. On failure
    // this returns 2 with isCapturing_ still false, while the video keeps running.
    if (devices && devices->isSystemAudioEnabled()) {
        // A display stream that runs already keeps running: the session's stop path ends it.
        if (!startAudioCapture()) return kAudioCaptureFailed;
    }
    // Set only after both steps. Sound samples that arrive before this line are dropped by
    // captureOutputDidOutputSampleBuffer.
    isCapturing_.store(true);
    return kStartOK;
}

bool CaptureEngine::startScreenCapture() {
    OVLLogMessage(this, "Start screen capture configuration");
    // A stream left running would feed the pump twice.
    {
        // The old stream is taken under the lock and stopped outside it, because stopDisplayStream
        // can wait up to kDisplayStreamStopWait.
        std::unique_ptr<platform::DisplayStream> stream;
        std::shared_ptr<DisplayStreamRun> run;
        {
            std::lock_guard lock(activityLock_);
            stream = std::move(displayStream_);
            run = std::move(displayStreamRun_);
        }
        stopDisplayStream(std::move(stream), std::move(run));
    }

    // The handler captures these copies, so a later setFormat does not reach this stream.
    auto pump = pump_;
    const Format format = this->format();
    const uint32_t displayID = capturedDisplayID();
    const FrameSize size = format.frameSize;

    platform::DisplayStream::Properties properties;
    properties.preserveAspectRatio = !format.fillScreen;
    properties.showCursor = true;
    // For example, 30 fps gives about 0.0333 s between frames, while 0 gives 0.0, meaning every
    // screen change.
    properties.minimumFrameTime = format.framesPerSecond ? 1.0 / double(format.framesPerSecond) : 0.0;

    // The FrameSize values are truncated; 1920.0 becomes 1920.
    const int width = int(size.width);
    const int height = int(size.height);
    // The stream hands over the display as grabbed; conversion and scaling then happen in one
    // step into the frame's own NV12 memory, not through a BGRA copy of the stream size.
    int grabWidth = width;
    int grabHeight = height;
    // Opened only to look up the display size and closed at the end of the if. If the lookup
    // fails, the stream grabs at the output size.
    if (auto connection = platform::XcbConnection::open(options_.xDisplayName)) {
        if (auto display = platform::DisplayList::display(*connection, displayID);
            display && display->width > 0 && display->height > 0) {
            grabWidth = display->width;
            grabHeight = display->height;
        }
    }
    // With fillScreen the whole frame, for example 0,0,1920,1080, receives the picture stretched.
    // Otherwise aspectFitRect decides where the grabbed aspect fits.
    const platform::PixelTransfer::Rect picture =
        properties.preserveAspectRatio ? platform::PixelTransfer::aspectFitRect(grabWidth, grabHeight, width, height)
                                       : platform::PixelTransfer::Rect{0, 0, width, height};
    // Every screen change becomes a new frame; their memory is recycled.
    auto pool = platform::PixelBufferPool::create(platform::PixelFormat::kNV12FullRange, width, height);
    // Weak, because the engine owns the stream that owns this handler; a strong pointer would keep
    // the engine alive through its own stream.
    std::weak_ptr<CaptureEngine> weak = weak_from_this();
    // One record per stream, owned jointly by the handler and the engine, so the stop report has
    // somewhere to land even after the engine is gone.
    auto run = std::make_shared<DisplayStreamRun>();
    auto handler = [weak, pump, pool, picture, run](
                       platform::DisplayStream::FrameStatus status, uint64_t /*displayTime*/,
                       const platform::PixelBuffer* surface) {
        // Handled before weak.lock so that a waiter in stopDisplayStream wakes even when the stop
        // comes from the destructor.
        if (status == platform::DisplayStream::FrameStatus::kStopped) {
            {
                std::lock_guard lock(run->mutex);
                run->running = false;
            }
            run->stopped.notify_all();
            return;
        }
        auto self = weak.lock();
        if (!self) return;
        switch (status) {
            case platform::DisplayStream::FrameStatus::kFrameComplete: {
                // Frames that arrive after stopCapture set the flag, or that have no surface, are
                // discarded.
                if (!surface || self->terminateOperation_.load()) return;
                // Each frame takes a fresh NV12 buffer from the pool. The conversion scales the
                // grabbed BGRA straight into the picture rect.
                auto nv12 = pool ? pool->createPixelBuffer() : nullptr;
                if (!nv12 || !platform::PixelTransfer::convertBGRAToNV12(*surface, *nv12, picture)) {
                    OVLLogMessage(self.get(), "ERROR: failed to create a CVPixelBuffer from IOSurface");
                    return;
                }
                if (pump) pump->updateCurrentVideoFrame(std::move(nv12), 1);
                return;
            }
            // Statuses other than complete and stopped carry no frame and are ignored.
            default:
                return;
        }
    };

    // Created at the grab size, not the frame size; the scaling happens in the handler.
    auto stream = platform::DisplayStream::create(displayID, grabWidth, grabHeight, properties,
                                                  *displayStreamSerialQueue_, handler, options_.xDisplayName);
    // Set before the stream runs so that its stopped status cannot come first.
    {
        std::lock_guard runLock(run->mutex);
        run->running = true;
    }
    // Only a started stream is installed. Whatever stood in the slot, from a racing start, is
    // stopped after the lock is released.
    if (stream && stream->start()) {
        std::unique_ptr<platform::DisplayStream> previous;
        std::shared_ptr<DisplayStreamRun> previousRun;
        {
            std::lock_guard lock(activityLock_);
            previous = std::exchange(displayStream_, std::move(stream));
            previousRun = std::exchange(displayStreamRun_, run);
        }
        // A start that raced this one loses; a stop that came meanwhile still ends this stream.
        stopDisplayStream(std::move(previous), std::move(previousRun));
        // terminateOperation_ is read after the swap. A stop that set it earlier may have found
        // the slot empty, so this call ends the stream just installed.
        if (terminateOperation_.load()) stopScreenCapture();
        OVLLogMessage(this, fmt::format("Screen capture configured successfully for display ID {}, resolution {} x {}",
                                        displayID, width, height));
        return true;
    }
    {
        std::lock_guard runLock(run->mutex);
        run->running = false;
    }
    // A stream that failed to start is dropped without stop() and without waiting for a stop
    // report.
    stream.reset();
    OVLLogMessage(this, "WARNING: failed to start display grabbing! Maybe Screen Recording permission is required.");
    return false;
}

// Detaches under the lock and returns silently when no stream runs, so repeated stops are harmless
// and log nothing.
void CaptureEngine::stopScreenCapture() {
    std::unique_ptr<platform::DisplayStream> stream;
    std::shared_ptr<DisplayStreamRun> run;
    {
        std::lock_guard lock(activityLock_);
        stream = std::move(displayStream_);
        run = std::move(displayStreamRun_);
    }
    if (!stream) return;
    OVLLogMessage(this, "Stop screen capture");
    stopDisplayStream(std::move(stream), std::move(run));
    OVLLogMessage(this, "Screen capture stopped");
}

void CaptureEngine::stopDisplayStream(std::unique_ptr<platform::DisplayStream> stream,
                                      std::shared_ptr<DisplayStreamRun> run) {
    // The caller must not hold activityLock_ and has already detached the stream and its run
    // record.
    if (!stream) return;
    stream->stop();
    // The stream's Stopped report completes the run on the stream's queue. The wait holds no
    // lock of ours: isCapturing and the sound's start and stop go on meanwhile. A stream that
    // never reports is given up after a while.
    if (run && !displayStreamSerialQueue_->isCurrent()) {
        std::unique_lock runLock(run->mutex);
        if (!run->stopped.wait_for(runLock, kDisplayStreamStopWait, [&] { return !run->running; }))
            OVLLogMessage(this, "WARNING: the display stream did not report its stop");
    }
    // Destroyed only after the report or the timeout.
    stream.reset();
}

// The sound server is talked to synchronously: that happens outside activityLock_, which
// only guards handing the session in and out.
bool CaptureEngine::startAudioCapture() {
    // The session is built before any lock. A missing device or a failed output switch still goes
    // on with no input and returns true; only a failed addOutput returns false.
    OVLLogMessage(this, "Start audio capture configuration");
    auto session = std::make_unique<platform::AudioCaptureSession>(clock_, options_.pulseServer);

    bool hasInput = false;
    // The system output is switched to the virtual device before its monitor source is looked up.
    if (audioDevices_ && audioDevices_->configureSystemAudioOutputDevice()) {
        if (auto device = audioDevices_->currentAVCaptureDevice()) hasInput = session->addInput(device->sourceName);
    }
    if (!hasInput) {
        OVLLogMessage(this, "WARNING: Audio is enabled but the device is not present or connected. Proceeding without audio!");
    }

    std::weak_ptr<CaptureEngine> weak = weak_from_this();
    platform::AudioCaptureSession::OutputSettings settings;  // AAC, 44,100 Hz, 2 channels, constant rate
    // Both callbacks run on audioCaptureSerialQueue_ and hold the engine only weakly, so the
    // session never keeps the engine alive.
    const bool outputAdded = session->addOutput(
        settings, *audioCaptureSerialQueue_,
        [weak](const platform::AudioSampleBuffer& sample) {
            if (auto self = weak.lock()) self->captureOutputDidOutputSampleBuffer(sample);
        },
        [weak] {
            if (auto self = weak.lock()) self->captureOutputDidDropSampleBuffer();
        });
    if (!outputAdded) {
        OVLLogMessage(this, "WARNING: Audio capture failed. Proceeding without audio!");
        session->removeAllInputs();
        return false;
    }
    // A failed start is logged, but the session is still installed and true is returned.
    if (!session->startRunning()) {
        // The source vanished between the check and the start: no samples, as without an input.
        OVLLogMessage(this, "WARNING: Audio is enabled but the device is not present or connected. Proceeding without audio!");
    }
    std::unique_ptr<platform::AudioCaptureSession> previous;
    {
        std::lock_guard lock(activityLock_);
        // A session from an earlier start is stopped outside the lock.
        // restoreSystemAudioOutputDevice is not called for it, because the new session uses the
        // same output.
        previous = std::exchange(audioCaptureSession_, std::move(session));
        isAudioCaptureSerialQueueRunning_.store(true);
    }
    if (previous) stopAudioCaptureSession(*previous);
    OVLLogMessage(this, "Audio capture configured successfully");
    return true;
}

void CaptureEngine::stopAudioCaptureSession(platform::AudioCaptureSession& session) {
    // Stops the session before detaching its inputs and outputs.
    if (session.isRunning()) session.stopRunning();
    session.removeAllInputs();
    session.removeAllOutputs();
}

// Restores the system output only when a session was actually detached, so a second call neither
// logs nor restores twice.
void CaptureEngine::stopAudioCapture() {
    std::unique_ptr<platform::AudioCaptureSession> session;
    {
        std::lock_guard lock(activityLock_);
        session = std::move(audioCaptureSession_);
        isAudioCaptureSerialQueueRunning_.store(false);
    }
    if (!session) return;
    OVLLogMessage(this, "Stop audio capture");
    stopAudioCaptureSession(*session);
    session.reset();
    if (audioDevices_) audioDevices_->restoreSystemAudioOutputDevice();
    OVLLogMessage(this, "Audio capture stopped");
}

void CaptureEngine::stopCapture() {
    const std::string thread = currentThreadDescription();
    OVLLogMessage(this, fmt::format("{} called on thread {}", "-[CaptureEngine stopCapture]", thread));
    // Set before anything stops, so frames and samples that arrive during the stop are dropped.
    terminateOperation_.store(true);
    stopScreenCapture();
    stopAudioCapture();
    isCapturing_.store(false);
    OVLLogMessage(this, fmt::format("{} finished on thread {}", "-[CaptureEngine stopCapture]", thread));
}

bool CaptureEngine::isCapturing() const {
    std::lock_guard lock(activityLock_);
    return isCapturing_.load();
}

// Drops samples after a stop and before startCapture has finished.
void CaptureEngine::captureOutputDidOutputSampleBuffer(const platform::AudioSampleBuffer& sample) {
    if (terminateOperation_.load() || !isCapturing_.load()) return;
    if (pump_) pump_->deliverAudioSample(sample);
}

void CaptureEngine::captureOutputDidDropSampleBuffer() {
    OVLLogMessage(this, "WARNING: Audio grabber dropped an audio sample buffer!");
}

// The grabber is copied under windowLock_ and used after it is released. The shared_ptr keeps its
// connection open for this call even if the slot changes.
std::shared_ptr<platform::PixelBuffer> CaptureEngine::currentWindowScreenshotInYUV(bool nv12,
                                                                                   const VideoSettings& stream) {
    const int64_t windowNumber = capturedWindowNumber();
    std::shared_ptr<WindowGrabber> grabber;
    {
        std::lock_guard lock(windowLock_);
        grabber = windowGrabber_;
    }
    std::shared_ptr<platform::PixelBuffer> buffer;
    bool hadImage = false;
    if (grabber) {
        if (auto image = grabber->image->createImage(windowNumber)) {
            hadImage = true;
            buffer = createPixelBufferWithImage(*image, stream);
        }
    }
    // Only a missing grabber or a missing window image counts as a closed window. A scaling or
    // conversion failure returns null without notifying the session.
    if (!hadImage) {
        OVLLogMessage(this, fmt::format("Cannot capture the application window {}. Probably the window was closed.",
                                        windowNumber));
        // The session stops, then mirrors the whole display; the engine does that on its loop.
        if (auto session = upstream_.lock()) session->capturedWindowDidClose();
        return nullptr;
    }
    // BGRA becomes NV12 only when asked; a failed conversion yields null.
    if (buffer && nv12) buffer = createYUVPixelBufferFrom(*buffer);
    return buffer;
}

std::shared_ptr<platform::PixelBuffer> CaptureEngine::createPixelBufferWithImage(const platform::PixelBuffer& image,
                                                                                 const VideoSettings& stream) {
    // Returns null after a stop, with no pump, or for any zero or negative size.
    if (terminateOperation_.load() || !pump_) return nullptr;
    const int streamWidth = int(stream.width);
    const int streamHeight = int(stream.height);
    const int w = image.width();
    const int h = image.height();
    if (streamWidth <= 0 || streamHeight <= 0 || w <= 0 || h <= 0) return nullptr;

    // The window shrinks to fit and is enlarged only with fillScreen. For example, a 1000x500
    // window in 1920x1080 gives s = min(1.92, 2.16) = 1.92. Without fillScreen it is drawn as
    // 1000x500 at (460, 290); with fillScreen it becomes 1920x960 at (0, 60).
    const double s = std::min(double(streamWidth) / w, double(streamHeight) / h);
    int drawnWidth = w;
    int drawnHeight = h;
    if (s <= 1.0 || format().fillScreen) {
        // Keeps a very thin window at least one pixel wide and high.
        drawnWidth = std::max(1, int(std::floor(s * w)));
        drawnHeight = std::max(1, int(std::floor(s * h)));
    }
    auto buffer = windowFrame(platform::PixelFormat::kBGRA, streamWidth, streamHeight);
    if (!buffer) return nullptr;
    // Pool buffers are recycled, so the bars around the picture would otherwise show an older
    // frame.
    buffer->fillBlack();
    const platform::PixelTransfer::Rect rect{(streamWidth - drawnWidth) / 2, (streamHeight - drawnHeight) / 2,
                                             drawnWidth, drawnHeight};
    if (!platform::PixelTransfer::scaleBGRA(image, *buffer, rect)) return nullptr;
    return buffer;
}

std::shared_ptr<platform::PixelBuffer> CaptureEngine::createYUVPixelBufferFrom(const platform::PixelBuffer& bgra) {
    // Same size as the source; null if the pool or the conversion fails.
    auto nv12 = windowFrame(platform::PixelFormat::kNV12FullRange, bgra.width(), bgra.height());
    if (!nv12 || !platform::PixelTransfer::convertBGRAToNV12(bgra, *nv12)) return nullptr;
    return nv12;
}

// Keeps one pool per slot: kBGRA uses the BGRA slot and any other format the NV12 slot. A slot is
// recreated whenever its format or size differs; going from 1280x720 to 1920x1080, for example,
// replaces it.
std::shared_ptr<platform::PixelBuffer> CaptureEngine::windowFrame(platform::PixelFormat format, int width,
                                                                  int height) {
    std::shared_ptr<platform::PixelBufferPool> pool;
    {
        std::lock_guard lock(windowPoolLock_);
        auto& slot = format == platform::PixelFormat::kBGRA ? windowBGRAPool_ : windowNV12Pool_;
        if (!slot || slot->format() != format || slot->width() != width || slot->height() != height)
            slot = platform::PixelBufferPool::create(format, width, height);
        pool = slot;
    }
    return pool ? pool->createPixelBuffer() : nullptr;
}

std::optional<platform::DisplayList::Display> CaptureEngine::screenFromDisplayID(uint32_t displayID) {
    // Opens the default display, not options_.xDisplayName, because the function is static. Yields
    // nullopt when there is no connection or no such display.
    auto connection = platform::XcbConnection::open();
    if (!connection) return std::nullopt;
    return platform::DisplayList::display(*connection, displayID);
}

FrameSize CaptureEngine::logicalScreenResolutionForDisplay(uint32_t displayID) {
    auto display = screenFromDisplayID(displayID);
    // Returns a default FrameSize when the display is unknown.
    if (!display) return {};
    return {double(display->width), double(display->height)};
}

// Reads the same size as logicalScreenResolutionForDisplay; the two differ only in the warning.
FrameSize CaptureEngine::nativeDeviceResolutionForDisplay(uint32_t displayID) {
    // X11 reports device pixels; there is no separate backing scale.
    auto display = screenFromDisplayID(displayID);
    if (!display) {
        OVLLogMessage(nullptr,
                      fmt::format("WARNING: Failed to detect the device pixel resolution for the display {} !", displayID));
        return {};
    }
    return {double(display->width), double(display->height)};
}

// 1920x1080 gives 1080. 1366x768 gives 720 because its height is not above 800. 1280x1024 gives
// 720 because its width is not above 1280. An unknown display gives 1080.
int CaptureEngine::maxCaptureResolutionForDisplay(uint32_t displayID) {
    if (!screenFromDisplayID(displayID)) {
        OVLLogMessage(nullptr,
                      fmt::format("WARNING: cannot find NSScreen for display {}! Assuming it is NOT Retina.", displayID));
    }
    // X11 has no backing scale factor above 1.0, so the size rule alone decides.
    const FrameSize size = logicalScreenResolutionForDisplay(displayID);
    if (size.width > 0 && size.height > 0) {
        const bool sufficient = size.height > 800 && size.width > 1280;
        OVLLogMessage(nullptr, fmt::format("Non-Retina display {} with resolution {:.1f} x {:.1f}, {} for 1080p stream",
                                           displayID, size.width, size.height,
                                           sufficient ? "sufficient" : "NOT sufficient"));
        return sufficient ? 1080 : 720;
    }
    OVLLogMessage(nullptr, fmt::format("WARNING: Failed to detect the display {} resolution. Assuming it is sufficient "
                                       "for 1080p stream.",
                                       displayID));
    return 1080;
}

// The product name is used only for the log; the result stored and returned is always 1, or true.
// An unreadable file leaves the name empty, which becomes "Linux".
bool CaptureEngine::isHardwareSuitableFor1080pStream() {
    const int cached = gHardwareSuitableFor1080p.load();
    if (cached == 0 || cached == 1) return cached == 1;
    // The table of unsuitable models names Macs only; a Linux machine counts as suitable.
    std::string model;
    std::ifstream product("/sys/devices/virtual/dmi/id/product_name");
    std::getline(product, model);
    if (model.empty()) model = "Linux";
    OVLLogMessage(nullptr, fmt::format("Computer model: \"{}\" - suitable for 1080p", model));
    gHardwareSuitableFor1080p.store(1);
    return true;
}

#ifdef ORV_TESTING
// -1 makes the next call read the product name again and log it.
void CaptureEngine::resetHardwareSuitabilityForTesting() { gHardwareSuitableFor1080p.store(-1); }
#endif

bool CaptureEngine::isScreenRecordingAllowed() {
    // X11 asks no permission for reading the screen.
    return true;
}

}  // namespace orv
