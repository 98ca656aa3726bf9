#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/pipeline/FFmpegMuxerVideoInput.h"
#include "app/pipeline/FramePumpEncoder.h"
#include "app/pipeline/FramePumpSoundStream.h"
#include "app/pipeline/FrameSize.h"
#include "app/pipeline/MPEG2TSVideoInput.h"
#include "app/pipeline/MirroringSessionContext.h"
#include "app/pipeline/SessionConfig.h"
#include "app/pipeline/StreamClock.h"
#include "app/pipeline/StreamReceiver.h"
#include "app/pipeline/VideoSettings.h"
#include "app/pipeline/WindowFrameSource.h"
#include "platform/AudioSampleBuffer.h"
#include "platform/Clock.h"
#include "platform/PixelBuffer.h"
#include "platform/RunLoop.h"

namespace orv {

class StreamSettings;

// The frame pump of one mirroring session: capture keeps the newest screen frame in its
// slot; once per frame interval the pump takes it, stamps it with a capture time on a
// fixed grid and hands it to the encoder, filling stalls with copies so that the stream's
// time line has no long holes. It also owns the session's sound stream.
//
// Everything it needs is handed to it when the session is built: the settled SessionConfig,
// its downstream stages and the stream settings as they were settled. A change made
// mid-session arrives as an event (streamSettingsDidChange, setCapturedWindowNumber,
// replaceSoundStream); a tick asks nobody upstream.
class SampleProcessor : public std::enable_shared_from_this<SampleProcessor> {
public:
    using QueueFactory = std::function<std::shared_ptr<platform::RunLoop>(const std::string& label)>;

    // The stages downstream of the pump, made by the session before it.
    struct Stages {
        std::shared_ptr<FramePumpEncoder> encoder;           // null: none could be made
        std::shared_ptr<FFmpegMuxerVideoInput> muxer;        // the CMAF road's packager
        std::shared_ptr<MPEG2TSVideoInput> tsPackager;       // the MPEG-TS road's packager
        std::shared_ptr<FramePumpSoundStream> sound;
        // Tiers and acceleration margin; null: none to steer.
        std::shared_ptr<StreamSettings> streamSettings;
        // Shared with the sound stream; null: the pump's own.
        std::shared_ptr<StreamClock> streamClock;
        VideoSettings videoSettings;  // as settled; changes arrive through streamSettingsDidChange
        // The receiver the stream goes to; null: none that plays it.
        std::shared_ptr<StreamReceiver> receiver;
    };

    static constexpr const char* kVideoCaptureQueueLabel = "OrvanelleVideoCaptureSerialQueue";
    static constexpr const char* kVideoAnalysisQueueLabel = "OrvanelleVideoAnalysisQueue";
    static constexpr const char* kVideoEncoderQueueLabel = "OrvanelleVideoEncoderSerialQueue";
    // Frames waiting while the encoder works on one. Encoding runs on a queue of its own so
    // that a slow encode never makes the next tick late; when it falls further behind, the
    // oldest waiting frames give way to the newest tick's (a tick's stall copies stay whole).
    static constexpr size_t kMaxPendingEncoderFrames = 2;
    // Border analyses start no sooner than this after the previous one ended.
    static constexpr uint64_t kFrameAnalysisIntervalNanos = 2'000'000'000;
    // A tick this close to its deadline runs at once; a later frame is a stall.
    static constexpr uint64_t kFrameTimeToleranceNanos = 10'000'000;
    static constexpr uint64_t kStallInjectionStepNanos = 200'000'000;
    static constexpr uint64_t kHLSSegmentDurationNanos = 1'000'000'000;

    // `upstream` is the session's listener; `clock` is the host clock; `queueFactory` makes
    // the pump's serial queue (a queue of its own by default).
    static std::shared_ptr<SampleProcessor> create(SessionConfig config, Stages stages,
                                                   std::weak_ptr<MirroringSessionContext> upstream,
                                                   platform::Clock& clock = platform::Clock::system(),
                                                   QueueFactory queueFactory = {});
    ~SampleProcessor();
    SampleProcessor(const SampleProcessor&) = delete;
    SampleProcessor& operator=(const SampleProcessor&) = delete;

    void stopOperation();
    // The user's sound setting changed: the old sound stream stops, the new one starts now.
    void replaceSoundStream(std::shared_ptr<FramePumpSoundStream> sound);
    // Asks the session once for an encoder of that size.
    void initializeH264EncoderForFrameSize(FrameSize frameSize);
    bool isUsingX264Encoder() const;

    // Mid-session changes, pushed by the session.
    void streamSettingsDidChange(const VideoSettings& settings);
    void setCapturedWindowNumber(int64_t windowNumber) { windowNumber_.store(windowNumber); }
    int64_t capturedWindowNumber() const { return windowNumber_.load(); }
    // The capture engine, for window screenshots; set once by the session.
    void setWindowFrameSource(std::weak_ptr<WindowFrameSource> source);
    const SessionConfig& config() const { return config_; }

    bool isDeliveringMediaData() const { return isDeliveringMediaData_.load(); }
    void setIsDeliveringMediaData(bool deliver);

    // Capture's hand-off of a new frame (on capture's queue).
    void updateCurrentVideoFrame(std::shared_ptr<const platform::PixelBuffer> frame, uint32_t orientation);
    // One frame to the encoder's queue, on the pump's queue.
    void deliverVideoFrame(std::shared_ptr<const platform::PixelBuffer> frame, uint64_t captureTimeNanos);
    uint64_t timeSinceLastFrameUpdateNSec() const;

    // One tick of the pump and the scheduling of the next, on the pump's queue.
    void grabVideoFrame();
    void scheduleNextGrabVideoFrameFromCaptureTime(uint64_t captureTimeNanos);

    void deliverAudioSample(const platform::AudioSampleBuffer& sample);

    // The stream clock: capture time - startPlaybackTime - playbackAccelerationAccumulatedTime.
    uint64_t startPlaybackTime() const { return streamClock_->startPlaybackTime.load(); }
    void setStartPlaybackTime(uint64_t time);
    uint64_t playbackAccelerationAccumulatedTime() const {
        return streamClock_->playbackAccelerationAccumulatedTime.load();
    }
    void setPlaybackAccelerationAccumulatedTime(uint64_t time);
    std::shared_ptr<StreamClock> streamClock() const { return streamClock_; }

    // The acceleration window [start, end) withholds frames; 0 = none.
    bool isAcceleratingAtTime(uint64_t captureTimeNanos) const;
    uint64_t currentPlaybackAccelerationStartTime() const { return currentPlaybackAccelerationStartTime_.load(); }
    void setCurrentPlaybackAccelerationStartTime(uint64_t t) { currentPlaybackAccelerationStartTime_.store(t); }
    uint64_t currentPlaybackAccelerationEndTime() const { return currentPlaybackAccelerationEndTime_.load(); }
    void setCurrentPlaybackAccelerationEndTime(uint64_t t) { currentPlaybackAccelerationEndTime_.store(t); }
    uint64_t lastPlaybackAccelerationEndTime() const { return lastPlaybackAccelerationEndTime_.load(); }
    void setLastPlaybackAccelerationEndTime(uint64_t t) { lastPlaybackAccelerationEndTime_.store(t); }

    // Adaptive data rate on the MPEG-TS road: the packager's backlog, sampled once per frame,
    // moves the quality tier down when it stays above a second of data at the tier's rate, or
    // while drops downstream recur, and up when it stays below two thirds of that. A climb back
    // to a tier that was left waits longer each time that tier failed again, and a climb is on
    // trial: half a second of backlog at its rate or a drop then steps back at once.
    static constexpr size_t kMaxBufferSizeSamples = 60;
    void placeBufferSizeSample(uint64_t bytes);
    int64_t averagebufferSampleSize() const;
    void resetStatistics();
    void adaptStreamSettingsForTSBufferSize(uint64_t bytes);

    // Playback acceleration: when the receiver plays too far behind live, a stretch of
    // stream time is withheld so that its picture jumps forward. Positions come from the main
    // loop; the sender-side trigger runs on the pump's queue.
    void updateCurrentTrackPosition(double positionSeconds);
    void acceleratePlaybackForDelay(uint64_t delayNanos);
    void acceleratePlaybackBy(double seconds);
    void increaseAccelerationMarginBy(double seconds);
    uint64_t lastPlaybackDelay() const { return lastPlaybackDelay_.load(); }

    // Border analysis and 16:9 crop. A decision takes effect from the next tick.
    bool shouldCropFrameTo16x9() const { return shouldCropFrameTo16x9_.load(); }
    void analyzeFrame(const platform::PixelBuffer& frame, uint32_t orientation);
    bool isAnalysingFrame() const { return isAnalysingFrame_.load(); }

    // The stream settings as the last change left them.
    VideoSettings videoSettings() const;
    std::shared_ptr<StreamSettings> streamSettings() const { return streamSettings_; }
    std::shared_ptr<platform::RunLoop> videoEncodingSerialQueue() const;
    std::shared_ptr<platform::RunLoop> videoEncoderQueue() const;
    // Frames that gave way to newer ones because the encoder was behind.
    uint64_t framesDroppedBeforeEncoding() const { return framesDroppedBeforeEncoding_.load(); }
    // Grid points a late tick passed over without a frame (holes too short for stall copies).
    uint64_t gridSlotsLeftEmpty() const { return gridSlotsLeftEmpty_.load(); }
    std::shared_ptr<const platform::PixelBuffer> latestVideoFrame() const;
    uint32_t latestVideoFrameOrientation() const;
    std::shared_ptr<FramePumpEncoder> h264Encoder() const;
    void setH264Encoder(std::shared_ptr<FramePumpEncoder> encoder);
    std::shared_ptr<FramePumpSoundStream> audioManager() const;
    void setAudioManager(std::shared_ptr<FramePumpSoundStream> audioManager);

private:
    SampleProcessor(SessionConfig config, Stages stages, std::weak_ptr<MirroringSessionContext> upstream,
                    platform::Clock& clock, QueueFactory factory);
    void updateStreamClockOfPackager();
    void runOnQueueLater(uint64_t delayNanos);
    void retireQueue();
    void storeAspectRatio(const platform::PixelBuffer& frame);
    void maybeStartFrameAnalysis(const std::shared_ptr<const platform::PixelBuffer>& frame, uint64_t captureTime,
                                 uint64_t expectedTime);
    uint64_t frameIntervalNanos(double intervalSeconds, uint64_t count) const;
    // Starts the window [now, now + amount) unless one is in progress; answers whether it did.
    bool startAcceleration(uint64_t now, uint64_t amountNanos);
    // The sender-side trigger of the MPEG-TS road; true when it started an acceleration.
    bool accelerateForSenderBacklog(uint64_t bufferedBytes, uint64_t oldestCaptureTime);

    struct EncoderJob {
        std::shared_ptr<FramePumpEncoder> encoder;
        std::shared_ptr<const platform::PixelBuffer> frame;
        uint64_t captureTime = 0;
        uint64_t pts = 0;
        bool isNewHLSSegment = false;
        uint64_t tick = 0;
    };
    void handOffToEncoder(EncoderJob job);
    void encodePendingFrames();  // encoder queue

    const SessionConfig config_;
    const OVLReceiverKinds::Kind& kind_;
    std::weak_ptr<MirroringSessionContext> upstream_;
    const std::shared_ptr<StreamReceiver> receiver_;
    const std::shared_ptr<FFmpegMuxerVideoInput> muxer_;
    const std::shared_ptr<MPEG2TSVideoInput> tsPackager_;
    const std::shared_ptr<StreamSettings> streamSettings_;
    const std::shared_ptr<StreamClock> streamClock_;
    std::atomic<int64_t> windowNumber_;
    platform::Clock& clock_;
    QueueFactory queueFactory_;

    mutable std::mutex latestVideoFrameUpdateLock_;
    std::shared_ptr<const platform::PixelBuffer> latestVideoFrame_;
    uint32_t latestVideoFrameOrientation_ = 1;

    std::atomic<uint64_t> previousScreenUpdateTime_{0};
    uint64_t previousVideoFrameGenerationTime_ = 0;  // pump queue only
    uint64_t hlsSegmentStartTime_ = 0;               // pump queue only
    uint64_t tickNumber_ = 0;                        // pump queue only
    std::string storedAspectRatio_;                  // pump queue only
    const platform::PixelBuffer* lastAnalyzedFrame_ = nullptr;  // pump queue only; compared, never read
    bool encoderWanted_ = false;  // pump queue only: a settings change asked for a new encoder
    std::weak_ptr<FramePumpEncoder> connectedEncoder_;           // pump queue only

    std::atomic<bool> shouldCropFrameTo16x9_{false};
    std::atomic<bool> isAnalysingFrame_{false};
    std::atomic<uint64_t> previousFrameAnalysisEndTime_{0};

    std::mutex pendingEncoderFramesLock_;
    std::deque<EncoderJob> pendingEncoderFrames_;
    bool isEncoderDrainPosted_ = false;
    std::atomic<uint64_t> framesDroppedBeforeEncoding_{0};
    std::atomic<uint64_t> gridSlotsLeftEmpty_{0};

    std::atomic<bool> isDeliveringMediaData_{false};
    std::atomic<uint64_t> currentPlaybackAccelerationStartTime_{0};
    std::atomic<uint64_t> currentPlaybackAccelerationEndTime_{0};
    std::atomic<uint64_t> lastPlaybackAccelerationEndTime_{0};
    std::atomic<uint64_t> lastPlaybackDelay_{0};
    // Taken only to start or finish an acceleration, so the main loop and the pump never
    // both start one.
    std::mutex accelerationMutex_;

    mutable std::mutex statisticsMutex_;
    std::deque<uint64_t> bufferSizeSamples_;
    // The tier decision's memory, on the pump's queue only: drops seen downstream lately, how
    // long a climb back to each tier that failed waits, and the climb still on trial.
    std::deque<uint64_t> recentDownstreamDrops_;
    uint64_t lastDownstreamDropSeen_ = 0;
    std::array<uint64_t, 4> climbBackAfter_{};  // per tier; 0: it has not failed
    uint64_t climbedAt_ = 0;

    mutable std::mutex mutex_;  // guards the members below
    VideoSettings videoSettings_;
    std::weak_ptr<WindowFrameSource> windowSource_;
    std::shared_ptr<platform::RunLoop> videoEncodingSerialQueue_;
    std::shared_ptr<platform::RunLoop> videoEncoderQueue_;
    std::shared_ptr<platform::RunLoop> analysisQueue_;
    std::shared_ptr<FramePumpEncoder> h264Encoder_;
    std::shared_ptr<FramePumpSoundStream> audioManager_;
};

}  // namespace orv
