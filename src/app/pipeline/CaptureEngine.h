#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/pipeline/CaptureAudioDevices.h"
#include "app/pipeline/FrameSize.h"
#include "app/pipeline/MirroringSessionContext.h"
#include "app/pipeline/SessionConfig.h"
#include "app/pipeline/WindowFrameSource.h"
#include "platform/AudioSampleBuffer.h"
#include "platform/Clock.h"
#include "platform/DisplayList.h"
#include "platform/PixelBuffer.h"
#include "platform/PixelBufferPool.h"

namespace orv {

class SampleProcessor;

namespace platform {
class AudioCaptureSession;
class DisplayStream;
class SerialQueue;
class WindowImage;
class XcbConnection;
}  // namespace platform

// The source of a session's raw media: a whole display through a display stream, or one
// application window one screenshot per frame, converted to full-range NV12 for the frame
// pump; and the sound of the virtual audio device, encoded as AAC. Its sink, the frame pump,
// is handed to it at construction; a lost window goes up to the session's listener.
class CaptureEngine : public WindowFrameSource, public std::enable_shared_from_this<CaptureEngine> {
public:

    enum StartResult : int { kStartOK = 0, kScreenCaptureFailed = 1, kAudioCaptureFailed = 2 };

    // What capture produces: the frame size asked of the display (raw, for the encoder in use),
    // the frame rate and whether the picture is stretched over the whole stream. The session
    // hands it at construction and pushes it again when one of them changes mid-session; a
    // display stream takes it at its next start, window screenshots at the next tick.
    struct Format {
        FrameSize frameSize{1920, 1080};
        uint32_t framesPerSecond = 0;  // 0: every screen change
        bool fillScreen = false;
    };

    struct Options {
        std::string xDisplayName;  // empty: $DISPLAY
        std::string pulseServer;   // empty: $PULSE_SERVER or the session's server
        platform::Clock* clock = nullptr;  // host clock of sound capture times; the system clock when null
    };

    static constexpr const char* kDisplayStreamQueueLabel = "OrvanelleDisplayStreamSerialQueue";
    static constexpr const char* kAudioCaptureQueueLabel = "OrvanelleAudioCaptureSerialQueue";
    static constexpr std::chrono::seconds kDisplayStreamStopWait{5};

    // `config` gives the display or window; `pump` takes the frames and the sound; `upstream`
    // hears of a window that is gone.
    static std::shared_ptr<CaptureEngine> create(const SessionConfig& config, Format format,
                                                 std::shared_ptr<SampleProcessor> pump,
                                                 std::weak_ptr<MirroringSessionContext> upstream,
                                                 std::shared_ptr<CaptureAudioDevices> audioDevices,
                                                 Options options);
    static std::shared_ptr<CaptureEngine> create(const SessionConfig& config, Format format,
                                                 std::shared_ptr<SampleProcessor> pump,
                                                 std::weak_ptr<MirroringSessionContext> upstream,
                                                 std::shared_ptr<CaptureAudioDevices> audioDevices) {
        return create(config, format, std::move(pump), std::move(upstream), std::move(audioDevices), Options());
    }
    ~CaptureEngine() override;
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    // 0 success, 1 screen capture failed, 2 sound capture failed.
    int startCapture();
    bool startScreenCapture();
    bool startAudioCapture();
    void stopCapture();
    void stopScreenCapture();
    void stopAudioCapture();
    bool isCapturing() const;

    // Mid-session changes: the next screen capture start takes the display; the window is
    // read at every screenshot.
    void setCapturedDisplayID(uint32_t displayID) { displayID_.store(displayID); }
    uint32_t capturedDisplayID() const { return displayID_.load(); }
    void setCapturedWindowNumber(int64_t windowNumber) { windowNumber_.store(windowNumber); }
    int64_t capturedWindowNumber() const { return windowNumber_.load(); }
    void setFormat(const Format& format);
    Format format() const;
    void setFramesPerSecond(uint32_t framesPerSecond);

    // One screenshot of the captured window centred in the stream size; NV12 when asked,
    // else BGRA. Null when the window is gone (which also ends the session's window mirroring).
    // On the frame pump's queue only.
    std::shared_ptr<platform::PixelBuffer> currentWindowScreenshotInYUV(bool nv12,
                                                                        const VideoSettings& stream) override;
    std::shared_ptr<platform::PixelBuffer> createPixelBufferWithImage(const platform::PixelBuffer& image,
                                                                      const VideoSettings& stream);
    std::shared_ptr<platform::PixelBuffer> createYUVPixelBufferFrom(const platform::PixelBuffer& bgra);

    // Sound intake from the capture session, on the sound queue.
    void captureOutputDidOutputSampleBuffer(const platform::AudioSampleBuffer& sample);
    void captureOutputDidDropSampleBuffer();

    static int maxCaptureResolutionForDisplay(uint32_t displayID);
    static bool isHardwareSuitableFor1080pStream();
    static FrameSize logicalScreenResolutionForDisplay(uint32_t displayID);
    static std::optional<platform::DisplayList::Display> screenFromDisplayID(uint32_t displayID);
    static FrameSize nativeDeviceResolutionForDisplay(uint32_t displayID);
    static bool isScreenRecordingAllowed();

#ifdef ORV_TESTING
    static void resetHardwareSuitabilityForTesting();
    platform::SerialQueue& displayStreamQueueForTesting() { return *displayStreamSerialQueue_; }
#endif

private:
    struct DisplayStreamRun;
    CaptureEngine(const SessionConfig& config, Format format, std::shared_ptr<SampleProcessor> pump,
                  std::weak_ptr<MirroringSessionContext> upstream, std::shared_ptr<CaptureAudioDevices> audioDevices,
                  Options options);
    // Stops the stream and waits for its stop report; called without activityLock_.
    void stopDisplayStream(std::unique_ptr<platform::DisplayStream> stream, std::shared_ptr<DisplayStreamRun> run);
    void stopAudioCaptureSession(platform::AudioCaptureSession& session);

    const std::shared_ptr<SampleProcessor> pump_;
    const std::weak_ptr<MirroringSessionContext> upstream_;
    const bool enableAudio_;  // the user's setting at the session's start, for the log
    std::atomic<uint32_t> displayID_;
    std::atomic<int64_t> windowNumber_;
    std::shared_ptr<CaptureAudioDevices> audioDevices_;
    Options options_;
    platform::Clock& clock_;

    mutable std::mutex formatLock_;  // guards format_ only
    Format format_;

    // Declared first so that they are released last.
    std::unique_ptr<platform::SerialQueue> displayStreamSerialQueue_;
    std::unique_ptr<platform::SerialQueue> audioCaptureSerialQueue_;

    // Guards handing the display stream and the sound session in and out; never held while
    // either is started, stopped or waited for.
    mutable std::mutex activityLock_;
    std::unique_ptr<platform::DisplayStream> displayStream_;
    std::unique_ptr<platform::AudioCaptureSession> audioCaptureSession_;
    std::atomic<bool> isCapturing_{false};
    std::atomic<bool> terminateOperation_{false};
    // One per display stream, completed by its Stopped report on the stream's queue; shared
    // with the stream's handler so that the report arrives even while the engine is being
    // destroyed.
    struct DisplayStreamRun {
        std::mutex mutex;
        std::condition_variable stopped;
        bool running = false;
    };
    std::shared_ptr<DisplayStreamRun> displayStreamRun_;  // guarded by activityLock_
    std::atomic<bool> isAudioCaptureSerialQueueRunning_{false};

    // Window screenshots, taken on the frame pump's queue. windowLock_ only hands the grabber
    // out: the X server is asked with it released.
    struct WindowGrabber;
    std::mutex windowLock_;
    std::shared_ptr<WindowGrabber> windowGrabber_;  // guarded by windowLock_
    // Every window tick makes two stream-size frames: their memory is recycled, as the
    // display stream's is. Remade when the stream size changes.
    std::shared_ptr<platform::PixelBuffer> windowFrame(platform::PixelFormat format, int width, int height);
    std::mutex windowPoolLock_;
    std::shared_ptr<platform::PixelBufferPool> windowBGRAPool_;  // guarded by windowPoolLock_
    std::shared_ptr<platform::PixelBufferPool> windowNV12Pool_;  // guarded by windowPoolLock_
};

}  // namespace orv
