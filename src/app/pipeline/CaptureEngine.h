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
#include "app/pipeline/CaptureEngineHost.h"
#include "app/pipeline/SampleProcessorSession.h"
#include "platform/AudioSampleBuffer.h"
#include "platform/Clock.h"
#include "platform/DisplayList.h"
#include "platform/PixelBuffer.h"

namespace orv {

namespace platform {
class AudioCaptureSession;
class DisplayStream;
class SerialQueue;
class WindowImage;
class XcbConnection;
}  // namespace platform

// The source of a session's raw media: a whole display through a display stream, or one
// application window one screenshot per frame, converted to full-range NV12 for the frame
// pump; and the sound of the virtual audio device, encoded as AAC.
class CaptureEngine : public std::enable_shared_from_this<CaptureEngine> {
public:

    enum StartResult : int { kStartOK = 0, kScreenCaptureFailed = 1, kAudioCaptureFailed = 2 };

    struct Options {
        std::string xDisplayName;  // empty: $DISPLAY
        std::string pulseServer;   // empty: $PULSE_SERVER or the session's server
        platform::Clock* clock = nullptr;  // host clock of sound capture times; the system clock when null
    };

    static constexpr const char* kDisplayStreamQueueLabel = "OrvanelleDisplayStreamSerialQueue";
    static constexpr const char* kAudioCaptureQueueLabel = "OrvanelleAudioCaptureSerialQueue";
    static constexpr std::chrono::seconds kDisplayStreamStopWait{5};

    static std::shared_ptr<CaptureEngine> create(std::weak_ptr<CaptureEngineHost> host,
                                                 std::shared_ptr<CaptureAudioDevices> audioDevices,
                                                 Options options);
    static std::shared_ptr<CaptureEngine> create(std::weak_ptr<CaptureEngineHost> host,
                                                 std::shared_ptr<CaptureAudioDevices> audioDevices) {
        return create(std::move(host), std::move(audioDevices), Options());
    }
    ~CaptureEngine();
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

    // One screenshot of the captured window centred in the stream size; NV12 when asked,
    // else BGRA. Null when the window is gone (which also ends the session's window mirroring).
    std::shared_ptr<platform::PixelBuffer> currentWindowScreenshotInYUV(bool nv12);
    std::shared_ptr<platform::PixelBuffer> createPixelBufferWithImage(const platform::PixelBuffer& image);
    static std::shared_ptr<platform::PixelBuffer> createYUVPixelBufferFrom(const platform::PixelBuffer& bgra);

    // Sound intake from the capture session, on the sound queue.
    void captureOutputDidOutputSampleBuffer(const platform::AudioSampleBuffer& sample);
    void captureOutputDidDropSampleBuffer();

    static int maxCaptureResolutionForDisplay(uint32_t displayID);
    static bool isHardwareSuitableFor1080pStream();
    static FrameSize logicalScreenResolutionForDisplay(uint32_t displayID);
    static std::optional<platform::DisplayList::Display> screenFromDisplayID(uint32_t displayID);
    static FrameSize nativeDeviceResolutionForDisplay(uint32_t displayID);
    static FrameSize rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder);
    static bool isScreenRecordingAllowed();

#ifdef ORV_TESTING
    static void resetHardwareSuitabilityForTesting();
#endif

private:
    CaptureEngine(std::weak_ptr<CaptureEngineHost> host, std::shared_ptr<CaptureAudioDevices> audioDevices,
                  Options options);
    void stopDisplayStreamLocked();
    void stopAudioCaptureSession(platform::AudioCaptureSession& session);

    std::weak_ptr<CaptureEngineHost> host_;
    std::shared_ptr<CaptureAudioDevices> audioDevices_;
    Options options_;
    platform::Clock& clock_;

    // Declared first so that they are released last.
    std::unique_ptr<platform::SerialQueue> displayStreamSerialQueue_;
    std::unique_ptr<platform::SerialQueue> audioCaptureSerialQueue_;

    mutable std::mutex activityLock_;
    std::unique_ptr<platform::DisplayStream> displayStream_;
    std::unique_ptr<platform::AudioCaptureSession> audioCaptureSession_;
    std::atomic<bool> isCapturing_{false};
    std::atomic<bool> terminateOperation_{false};
    // Completed by the stream's Stopped report, on the stream's queue; shared with the
    // stream's handler so that the report arrives even while the engine is being destroyed.
    struct DisplayStreamRun {
        std::mutex mutex;
        std::condition_variable stopped;
        bool running = false;
    };
    std::shared_ptr<DisplayStreamRun> displayStreamRun_ = std::make_shared<DisplayStreamRun>();
    std::atomic<bool> isAudioCaptureSerialQueueRunning_{false};

    // Window screenshots, taken on the frame pump's queue.
    std::mutex windowLock_;
    std::unique_ptr<platform::XcbConnection> windowConnection_;
    std::unique_ptr<platform::WindowImage> windowImage_;
};

}  // namespace orv
