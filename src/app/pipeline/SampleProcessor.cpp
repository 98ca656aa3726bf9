/*
 * Drives the video frame pump. A serial capture queue ticks at the frame rate, takes a window
 * screenshot or the latest captured frame, fills stall gaps with copies, and hands frames to a
 * separate encoder queue through a bounded pending list. Each frame's presentation time leaves out
 * the playback start and all time skipped by accelerations, which start when the receiver reports
 * a late position or the sender's TS buffer holds too much. On the MPEG-TS road, buffer-size
 * averages and downstream drops move the stream between quality tiers with timed holds and climb
 * trials. State is shared under several locks and atomics.
 */
#include "app/pipeline/SampleProcessor.h"

#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "app/pipeline/FrameBorderAnalysis.h"
#include "app/pipeline/StreamSettings.h"
#include "platform/SerialQueue.h"

namespace orv {

namespace {
constexpr double kNanosPerSecond = 1'000'000'000.0;
// A rising indication must hold past this before the stream falls one tier, to a higher tier
// number. A falling one must hold past kTierUpAfterNanos, or past the tier's climb-back wait,
// before the stream climbs.
constexpr uint64_t kTierDownAfterNanos = 2'000'000'000;
constexpr uint64_t kTierUpAfterNanos = 3'000'000'000;
// A drop on the way to the receiver counts as excess this long: a link that drops holds
// little, as what it cannot carry is gone, and its pump drops once per bound it reaches,
// seconds apart, so one drop must hold the indication past a step's wait.
constexpr uint64_t kDownstreamDropCountsNanos = 3'000'000'000;
// A climb back to a tier that was left waits this long, twice as long after each climb to it
// that failed its trial, up to the most.
constexpr uint64_t kClimbBackAfterNanos = 10'000'000'000;
// Example: after failed trials the wait doubles to 10, 20, 40 and 80 s, then stays at 80 s.
constexpr uint64_t kMostClimbBackAfterNanos = 80'000'000'000;
// A climb that sees a downstream drop, or an average above half the tier's rate, within this long
// is undone.
constexpr uint64_t kClimbTrialNanos = 10'000'000'000;
static_assert(StreamSettings::kTierCount == 4, "one climb-back wait per tier");
// Least time after a window ends before a reported delay may start another; the backlog road waits
// kBacklogCoolDownNanos instead.
constexpr uint64_t kDelayCoolDownNanos = 1'000'000'000;
constexpr uint64_t kBacklogCoolDownNanos = 2'000'000'000;
// A delay past the margin counts as late only if it jumped this much since the last report, or if
// it exceeds the margin by this much.
constexpr uint64_t kDelayJumpNanos = 1'000'000'000;
// Each acceleration started for a delay raises the margin by a quarter second.
constexpr int64_t kMarginRaiseNanos = 250'000'000;
// Backlog acceleration leaves this many seconds of buffered stream in place.
constexpr double kBacklogKeptSeconds = 0.1;

// Falls back to 30 fps when the settings give none; for example, 25 fps gives 40,000,000 ns.
uint64_t frameIntervalOf(const VideoSettings& settings) {
    return uint64_t(kNanosPerSecond) / (settings.framesPerSecond ? settings.framesPerSecond : 30);
}
}  // namespace

// Constructing inside a shared_ptr here is what lets the posted tasks take weak_from_this.
std::shared_ptr<SampleProcessor> SampleProcessor::create(SessionConfig config, Stages stages,
                                                         std::weak_ptr<MirroringSessionContext> upstream,
                                                         platform::Clock& clock, QueueFactory queueFactory) {
    return std::shared_ptr<SampleProcessor>(
        new SampleProcessor(std::move(config), std::move(stages), std::move(upstream), clock, std::move(queueFactory)));
}

// The muxer is kept only for CMAF sessions, so other roads hand the encoder a null muxer. A
// missing stream clock is replaced by a fresh one, so the clock accessors always have one to use.
SampleProcessor::SampleProcessor(SessionConfig config, Stages stages, std::weak_ptr<MirroringSessionContext> upstream,
                                 platform::Clock& clock, QueueFactory factory)
    : config_(std::move(config)),
      kind_(config_.kind),
      upstream_(std::move(upstream)),
      receiver_(std::move(stages.receiver)),
      muxer_(config_.isCMAF() ? std::move(stages.muxer) : nullptr),
      tsPackager_(std::move(stages.tsPackager)),
      streamSettings_(std::move(stages.streamSettings)),
      streamClock_(stages.streamClock ? std::move(stages.streamClock) : std::make_shared<StreamClock>()),
      windowNumber_(config_.windowNumber),
      clock_(clock),
      queueFactory_(std::move(factory)),
      h264Encoder_(std::move(stages.encoder)),
      audioManager_(std::move(stages.sound)) {
    videoSettings_ = stages.videoSettings;
    // Without a factory, queues are serial queues on the given clock. The lambda captures the
    // clock by reference, so the clock must outlive every queue it makes.
    if (!queueFactory_) {
        queueFactory_ = [&clock](const std::string& label) {
            return std::make_shared<platform::SerialQueue>(label, clock);
        };
    }
}

// Clearing the flag first makes any tick still running return at once instead of rescheduling.
SampleProcessor::~SampleProcessor() {
    isDeliveringMediaData_.store(false);
    retireQueue();
}

// Moves the capture queue out under mutex_ so no new tick can be scheduled, and drops the frames
// still pending for the encoder; both are released when the locals leave scope, outside the locks.
void SampleProcessor::retireQueue() {
    std::shared_ptr<platform::RunLoop> queue;
    {
        std::lock_guard lock(mutex_);
        queue = std::move(videoEncodingSerialQueue_);
    }
    // A tick that raced the stop handed off a frame too late for the stopped encoder. The
    // encoder queue itself lives as long as the pump: one encoder is never driven from two.
    std::deque<EncoderJob> late;
    {
        std::lock_guard lock(pendingEncoderFramesLock_);
        late.swap(pendingEncoderFrames_);
    }
    // Released here, possibly from its own thread: a serial queue lets itself go.
}

void SampleProcessor::stopOperation() {
    setIsDeliveringMediaData(false);
    // Frames already handed off still reach the encoder, and through it the muxer, which the
    // session finalises after this: a stop loses none of them.
    if (auto queue = videoEncoderQueue()) {
        std::weak_ptr<SampleProcessor> weak = weak_from_this();
        // postAndWait blocks until the drain has run, so the encoder is stopped only after its
        // last frames.
        queue->postAndWait([weak] {
            if (auto self = weak.lock()) self->encodePendingFrames();
        });
    }
    if (auto encoder = h264Encoder()) encoder->stopOperation();
    retireQueue();
    if (auto sound = audioManager()) sound->stopOperation();
}

// The old sound stream stops before the new one is set and started at the current clock time;
// passing null leaves no sound stream.
void SampleProcessor::replaceSoundStream(std::shared_ptr<FramePumpSoundStream> sound) {
    if (auto old = audioManager()) old->stopOperation();
    setAudioManager(sound);
    if (sound) sound->startAudioAtTime(clock_.nowNanos());
}

// The session is asked outside mutex_, which is taken only to store the answer. A null answer, or
// a session already gone, leaves no encoder, and deliverVideoFrame then drops frames.
void SampleProcessor::initializeH264EncoderForFrameSize(FrameSize frameSize) {
    auto upstream = upstream_.lock();
    auto encoder = upstream ? upstream->encoderForFrameSize(frameSize) : nullptr;
    std::lock_guard lock(mutex_);
    h264Encoder_ = std::move(encoder);
}

VideoSettings SampleProcessor::videoSettings() const {
    std::lock_guard lock(mutex_);
    return videoSettings_;
}

void SampleProcessor::streamSettingsDidChange(const VideoSettings& settings) {
    std::lock_guard lock(mutex_);
    videoSettings_ = settings;
}

void SampleProcessor::setWindowFrameSource(std::weak_ptr<WindowFrameSource> source) {
    std::lock_guard lock(mutex_);
    windowSource_ = std::move(source);
}

bool SampleProcessor::isUsingX264Encoder() const {
    auto encoder = h264Encoder();
    return encoder && encoder->isX264Encoder();
}

void SampleProcessor::setIsDeliveringMediaData(bool deliver) {
    // exchange makes a repeated call with the same value do nothing; only a change from false to
    // true creates queues and posts the first tick.
    if (isDeliveringMediaData_.exchange(deliver) == deliver) return;
    if (!deliver) return;  // the loop sees the flag at its next tick and ends
    {
        std::lock_guard lock(mutex_);
        if (videoEncodingSerialQueue_) {
            OVLLogMessage(this, "WARNING: FPS manager was already running when isDeliveringMediaData is being set!");
            return;
        }
        OVLLogMessage(this, "Start FPS manager");
        // A new capture queue is made on every start, but the encoder queue only once.
        videoEncodingSerialQueue_ = queueFactory_(kVideoCaptureQueueLabel);
        if (!videoEncoderQueue_) videoEncoderQueue_ = queueFactory_(kVideoEncoderQueueLabel);
    }
    // The first tick is posted after mutex_ is released, since runOnQueueLater reads the queue
    // under mutex_ again.
    runOnQueueLater(0);
}

void SampleProcessor::updateCurrentVideoFrame(std::shared_ptr<const platform::PixelBuffer> frame,
                                              uint32_t orientation) {
    // The update time is stored before the frame and outside the frame lock;
    // timeSinceLastFrameUpdateNSec reads only this atomic.
    previousScreenUpdateTime_.store(clock_.nowNanos());
    std::lock_guard lock(latestVideoFrameUpdateLock_);
    latestVideoFrame_ = std::move(frame);
    latestVideoFrameOrientation_ = orientation;
}

uint64_t SampleProcessor::timeSinceLastFrameUpdateNSec() const {
    const uint64_t previous = previousScreenUpdateTime_.load();
    // Zero until the first frame update, so no gap is reported before any frame has arrived.
    if (previous == 0) return 0;
    return clock_.nowNanos() - previous;
}

uint64_t SampleProcessor::frameIntervalNanos(double intervalSeconds, uint64_t count) const {
    // Rounds count intervals to nanoseconds in one step, so n intervals do not gather n rounding
    // errors; for example, 3 intervals of 1/30 s give 100,000,000 ns.
    return uint64_t(std::llround(double(count) * intervalSeconds * kNanosPerSecond));
}

void SampleProcessor::grabVideoFrame() {
    if (!isDeliveringMediaData()) return;
    // The tick number tags every job this tick hands off, so the pending-list bound never drops a
    // frame of the current tick.
    ++tickNumber_;
    const VideoSettings settings = videoSettings();
    const double interval = 1.0 / double(settings.framesPerSecond ? settings.framesPerSecond : 30);
    const uint64_t now = clock_.nowNanos();
    uint64_t captureTime = now;

    // Capture times advance in whole frame intervals from the first frame, whatever the
    // timer's jitter.
    const uint64_t previous = previousVideoFrameGenerationTime_;
    // Example at 30 fps: a previous time of 1,000,000,000 and now 1,070,000,000 give 2.1
    // intervals, so n = 2 and the capture time is 1,066,666,667. A tick less than half an interval
    // after the previous one still advances by one interval.
    if (previous > 0) {
        const double elapsed = double(int64_t(now - previous)) / kNanosPerSecond;
        double n = std::round(elapsed / interval);
        if (n <= 0) n = 1;
        captureTime = previous + frameIntervalNanos(interval, uint64_t(n));
    }

    // Inside an acceleration window no frame is taken. The next tick is scheduled from this
    // capture time, so the grid keeps advancing through the window.
    if (isAcceleratingAtTime(captureTime)) {
        scheduleNextGrabVideoFrameFromCaptureTime(captureTime);
        return;
    }

    // When a window is captured (number 0 or above) and its source is live, the latest-frame path
    // is skipped entirely. Without a live source the pump falls back to the latest captured frame.
    if (capturedWindowNumber() >= 0) {
        std::shared_ptr<WindowFrameSource> source;
        {
            std::lock_guard lock(mutex_);
            source = windowSource_.lock();
        }
        if (source) {
            // Window frames are rendered per tick: no stall copies, no border analysis.
            if (auto frame = source->currentWindowScreenshotInYUV(isUsingX264Encoder(), settings)) {
                deliverVideoFrame(std::move(frame), captureTime);
            }
            scheduleNextGrabVideoFrameFromCaptureTime(captureTime);
            return;
        }
    }

    std::shared_ptr<const platform::PixelBuffer> frame = latestVideoFrame();
    if (!frame) {
        OVLLogMessage(this, fmt::format("WARNING: {} called when a video frame is not available, skipping a frame",
                                        "-[SampleProcessor grabVideoFrame]"));
        scheduleNextGrabVideoFrameFromCaptureTime(captureTime);
        return;
    }

    // The time the frame was due, one interval after the previous capture time. It is zero on the
    // first tick, where stall filling is skipped.
    const uint64_t expected =
        previous == 0 ? 0 : uint64_t((double(previous) / kNanosPerSecond + interval) * kNanosPerSecond);
    storeAspectRatio(*frame);
    maybeStartFrameAnalysis(frame, captureTime, expected);
    if (shouldCropFrameTo16x9()) {
        // Without a crop buffer the frame goes out as it is.
        if (auto cropped = FrameBorderAnalysis::createCroppedFrame(frame)) frame = std::move(cropped);
    }

    if (expected != 0 && captureTime > expected + kFrameTimeToleranceNanos) {
        const uint64_t gap = captureTime - expected;
        const auto slots = uint64_t(std::llround(double(gap) / (interval * kNanosPerSecond)));
        uint64_t filled = 0;
        // Shorter holes are left as they are.
        if (gap > kStallInjectionStepNanos) {
            // Copies are spread evenly from the expected time; for example, a gap of 2.5 steps
            // gives 2 copies 1.25 steps apart. slots is the gap in frame intervals, and any slots
            // the copies leave uncovered are added to gridSlotsLeftEmpty_.
            const uint64_t copies = gap / kStallInjectionStepNanos;
            const uint64_t step = gap / copies;
            OVLLogMessage(this, fmt::format("The delay since the last frame generation is {:.2f} sec, greater than "
                                            "{:.2f} sec. Inject {} extra frames.",
                                            double(gap) / kNanosPerSecond, 0.2, copies));
            // Copies go out before the current frame, so capture times stay in order up to
            // captureTime.
            for (uint64_t i = 0; i < copies; ++i) deliverVideoFrame(frame, expected + i * step);
            filled = copies;
        }
        if (slots > filled) gridSlotsLeftEmpty_.fetch_add(slots - filled);
    }
    deliverVideoFrame(frame, captureTime);
    scheduleNextGrabVideoFrameFromCaptureTime(captureTime);
}

void SampleProcessor::maybeStartFrameAnalysis(const std::shared_ptr<const platform::PixelBuffer>& frame,
                                               uint64_t captureTime, uint64_t expectedTime) {
    // Only one analysis runs at a time, and the same frame object is not analysed twice in a row.
    if (isAnalysingFrame() || frame.get() == lastAnalyzedFrame_) return;
    // Never while the pump catches up after a stall.
    if (captureTime >= expectedTime + kFrameTimeToleranceNanos) return;
    // Analyses are spaced: one starts only after more than kFrameAnalysisIntervalNanos has passed
    // since the last one ended.
    if (clock_.nowNanos() - previousFrameAnalysisEndTime_.load() <= kFrameAnalysisIntervalNanos) return;
    const uint32_t orientation = latestVideoFrameOrientation();
    // A frame with no crop ratio turns cropping off at once, without queueing an analysis.
    if (FrameBorderAnalysis::cropAspectRatioForFrame(*frame, orientation) <= 0) {
        shouldCropFrameTo16x9_.store(false);
        return;
    }
    std::shared_ptr<platform::RunLoop> queue;
    {
        std::lock_guard lock(mutex_);
        // The analysis queue is made on first use and then kept.
        if (!analysisQueue_) analysisQueue_ = queueFactory_(kVideoAnalysisQueueLabel);
        queue = analysisQueue_;
    }
    // The flag and frame pointer are set before posting, so the next tick cannot start a second
    // analysis. The task clears the flag only after it records the end time, and the captured
    // shared_ptr keeps the frame alive until then.
    isAnalysingFrame_.store(true);
    lastAnalyzedFrame_ = frame.get();
    queue->post([weak = weak_from_this(), frame, orientation] {
        auto self = weak.lock();
        if (!self) return;
        self->analyzeFrame(*frame, orientation);
        self->previousFrameAnalysisEndTime_.store(self->clock_.nowNanos());
        self->isAnalysingFrame_.store(false);
    });
}

void SampleProcessor::analyzeFrame(const platform::PixelBuffer& frame, uint32_t orientation) {
    // Results other than 0 or 1 leave the crop choice as it was.
    const int32_t r = FrameBorderAnalysis::shouldCropFrameTo16x9(frame, orientation);
    if (r == 0 || r == 1) shouldCropFrameTo16x9_.store(r == 1);
}

void SampleProcessor::storeAspectRatio(const platform::PixelBuffer& frame) {
    // Receiver apps are told it; reported only when it changes.
    const std::string text = fmt::format("{}", float(frame.height()) / float(frame.width()));
    if (text == storedAspectRatio_) return;
    storedAspectRatio_ = text;
    if (auto upstream = upstream_.lock()) upstream->streamAspectRatioDidChange(text);
}

void SampleProcessor::scheduleNextGrabVideoFrameFromCaptureTime(uint64_t captureTime) {
    // A stopped pump schedules nothing, which is how the tick loop ends.
    if (!isDeliveringMediaData()) return;
    // Stored here rather than in grabVideoFrame, so every path through a tick, skipped or
    // delivered, moves the grid forward.
    previousVideoFrameGenerationTime_ = captureTime;
    const VideoSettings settings = videoSettings();
    const double interval = 1.0 / double(settings.framesPerSecond ? settings.framesPerSecond : 30);
    // Example at 30 fps: a capture at 2.0 s puts the next at about 2.0333 s. When that is within
    // kFrameTimeToleranceNanos of now, or already past, the tick is posted at once.
    const uint64_t next = uint64_t((double(captureTime) / kNanosPerSecond + interval) * kNanosPerSecond);
    const uint64_t now = clock_.nowNanos();
    if (now + kFrameTimeToleranceNanos < next) {
        runOnQueueLater(next - now);
    } else {
        OVLLogMessage(this, fmt::format("WARNING: currentTime >= nextFrameCaptureTime in {}. We probably have HPC "
                                        "issues. Schedule the next frame immediately.",
                                        "-[SampleProcessor scheduleNextGrabVideoFrameFromCaptureTime:]"));
        runOnQueueLater(0);
    }
}

void SampleProcessor::runOnQueueLater(uint64_t delayNanos) {
    auto queue = videoEncodingSerialQueue();
    // After a stop or retire there is no queue, and no tick is scheduled.
    if (!queue) return;
    std::weak_ptr<SampleProcessor> weak = weak_from_this();
    // The task holds only a weak reference, so a tick still queued after the processor is gone
    // does nothing.
    auto tick = [weak] {
        if (auto self = weak.lock()) self->grabVideoFrame();
    };
    if (delayNanos == 0) {
        queue->post(std::move(tick));
    } else {
        queue->scheduleAfter(std::chrono::nanoseconds(delayNanos), std::move(tick));
    }
}

void SampleProcessor::deliverVideoFrame(std::shared_ptr<const platform::PixelBuffer> frame, uint64_t captureTime) {
    // Checked again here because every path goes through it, including stall copies and window
    // frames.
    if (!frame || !isDeliveringMediaData() || isAcceleratingAtTime(captureTime)) return;

    // The first delivered frame fixes the playback start, which also updates the packager's clock,
    // and starts sound at that capture time.
    if (startPlaybackTime() == 0) {
        setStartPlaybackTime(captureTime);
        if (auto sound = audioManager()) sound->startAudioAtTime(captureTime);
    }

    FrameSize size{double(frame->width()), double(frame->height())};
    if (kind_.samsungNativeApp) {
        // Quality presets of the receiver app change the size: re-create the encoder.
        const VideoSettings settings = videoSettings();
        size = {double(settings.width), double(settings.height)};
        auto encoder = h264Encoder();
        if (encoder && (encoder->streamWidth() != settings.width || encoder->streamHeight() != settings.height ||
                        encoder->maxKeyFrameInterval() != settings.maxKeyFrameInterval)) {
            setH264Encoder(nullptr);
            encoderWanted_ = true;
            OVLLogMessage(this, fmt::format("Change the stream resolution/keyframeInterval to {} x {}, {}",
                                            settings.width, settings.height, settings.maxKeyFrameInterval));
        }
    }
    // Asked once per change that wanted one: a tick never asks the session.
    if (encoderWanted_) {
        encoderWanted_ = false;
        initializeH264EncoderForFrameSize(size);
    }
    auto encoder = h264Encoder();
    if (!encoder) return;  // no encoder could be made; the session reports that

    const bool cmaf = config_.isCMAF();
    // Each new encoder is told once where its access units go.
    if (connectedEncoder_.lock() != encoder) {
        encoder->setOutputs(muxer_, tsPackager_);
        connectedEncoder_ = encoder;
    }

    // The unlocked read is a fast path; the window is checked again under accelerationMutex_
    // before it is closed.
    if (currentPlaybackAccelerationStartTime() != 0) {
        if (isAcceleratingAtTime(captureTime)) return;
        bool finished = false;
        {
            std::lock_guard lock(accelerationMutex_);
            // Example: with a window from 10 s to 10.5 s at 30 fps, the first frame at or past
            // about 10.467 s closes it, adding its distance from 10 s to the accumulated time.
            const uint64_t start = currentPlaybackAccelerationStartTime();
            if (start != 0 && captureTime >= start) {
                // The withheld time counts before the window closes: a position arriving
                // meanwhile must not measure it as delay.
                streamClock_->playbackAccelerationAccumulatedTime.store(playbackAccelerationAccumulatedTime() +
                                                                        (captureTime - start));
                setLastPlaybackAccelerationEndTime(captureTime);
                setCurrentPlaybackAccelerationStartTime(0);
                setCurrentPlaybackAccelerationEndTime(0);
                finished = true;
            }
        }
        if (finished) {
            updateStreamClockOfPackager();
            OVLLogMessage(this, "Finished acceleration");
        }
    }

    // pts counts only stream time that was sent; for example, a start of 5 s, 1 s accumulated and
    // a capture at 20 s give a pts of 14 s.
    const uint64_t pts = captureTime - startPlaybackTime() - playbackAccelerationAccumulatedTime();
    if (cmaf) {
        handOffToEncoder({std::move(encoder), std::move(frame), captureTime, pts, false, tickNumber_});
    } else if (config_.isHLS()) {
        const uint64_t streamTime = captureTime - playbackAccelerationAccumulatedTime();
        // HLS segments are measured in stream time without the skipped time, and the first frame
        // always starts one.
        const bool newSegment =
            hlsSegmentStartTime_ == 0 || streamTime - hlsSegmentStartTime_ > kHLSSegmentDurationNanos;
        handOffToEncoder({std::move(encoder), std::move(frame), captureTime, pts, newSegment, tickNumber_});
        if (newSegment) hlsSegmentStartTime_ = streamTime;
    } else if (tsPackager_) {
        // On the MPEG-TS road a sender backlog may start an acceleration, which drops this frame;
        // otherwise the buffer size feeds tier adaptation before the hand-off.
        const uint64_t buffered = tsPackager_->bufferedBytes();
        if (accelerateForSenderBacklog(buffered, tsPackager_->earliestBufferedCaptureTime())) return;
        adaptStreamSettingsForTSBufferSize(buffered);
        handOffToEncoder({std::move(encoder), std::move(frame), captureTime, pts, false, tickNumber_});
    }
    // Without a packager on the MPEG-TS road the frame is dropped.
}

void SampleProcessor::handOffToEncoder(EncoderJob job) {
    auto queue = videoEncoderQueue();
    if (!queue) return;
    bool post = false;
    {
        std::lock_guard lock(pendingEncoderFramesLock_);
        // When the list is full, the oldest jobs of earlier ticks are dropped until there is room.
        // Jobs of the same tick are never dropped, so the stall copies and current frame of one
        // tick can push the list past the bound.
        while (pendingEncoderFrames_.size() >= kMaxPendingEncoderFrames &&
               pendingEncoderFrames_.front().tick != job.tick) {
            const bool startedSegment = pendingEncoderFrames_.front().isNewHLSSegment;
            pendingEncoderFrames_.pop_front();
            framesDroppedBeforeEncoding_.fetch_add(1);
            // The segment it was to start begins with the next frame instead: its key frame
            // is not lost with it.
            if (startedSegment) (pendingEncoderFrames_.empty() ? job : pendingEncoderFrames_.front()).isNewHLSSegment = true;
        }
        pendingEncoderFrames_.push_back(std::move(job));
        // Only one drain task is posted at a time; later hand-offs queue behind it, and the
        // running drain picks them up.
        post = !isEncoderDrainPosted_;
        isEncoderDrainPosted_ = true;
    }
    if (!post) return;
    queue->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->encodePendingFrames();
    });
}

// Runs on the encoder queue and pops one job at a time, encoding outside the lock so hand-offs are
// not blocked. It clears the posted flag under the same lock that found the list empty, so a job
// pushed afterwards posts a new drain.
void SampleProcessor::encodePendingFrames() {
    for (;;) {
        EncoderJob job;
        {
            std::lock_guard lock(pendingEncoderFramesLock_);
            if (pendingEncoderFrames_.empty()) {
                isEncoderDrainPosted_ = false;
                return;
            }
            job = std::move(pendingEncoderFrames_.front());
            pendingEncoderFrames_.pop_front();
        }
        job.encoder->encodeFrameWithPixelBuffer(std::move(job.frame), job.captureTime, job.pts, job.isNewHLSSegment);
    }
}

void SampleProcessor::deliverAudioSample(const platform::AudioSampleBuffer& sample) {
    // Audio is dropped while the pump is not delivering.
    if (!isDeliveringMediaData()) return;
    if (auto sound = audioManager()) sound->deliverAudioSample(sample);
}

void SampleProcessor::setStartPlaybackTime(uint64_t time) {
    // Every change of the stream clock is also pushed to the TS packager.
    streamClock_->startPlaybackTime.store(time);
    updateStreamClockOfPackager();
}

void SampleProcessor::setPlaybackAccelerationAccumulatedTime(uint64_t time) {
    streamClock_->playbackAccelerationAccumulatedTime.store(time);
    updateStreamClockOfPackager();
}

void SampleProcessor::updateStreamClockOfPackager() {
    // The packager gets both values together whenever either changes; without a packager the clock
    // is only held here.
    if (tsPackager_) tsPackager_->setStreamClock(startPlaybackTime(), playbackAccelerationAccumulatedTime());
}

// ---- adaptive data rate ------------------------------------------------------------------

void SampleProcessor::placeBufferSizeSample(uint64_t bytes) {
    std::lock_guard lock(statisticsMutex_);
    // A rolling window of the newest kMaxBufferSizeSamples sizes.
    bufferSizeSamples_.push_back(bytes);
    if (bufferSizeSamples_.size() > kMaxBufferSizeSamples) bufferSizeSamples_.pop_front();
}

int64_t SampleProcessor::averagebufferSampleSize() const {
    std::lock_guard lock(statisticsMutex_);
    // An empty window averages to 0, which is below every threshold used in adaptation.
    if (bufferSizeSamples_.empty()) return 0;
    int64_t sum = 0;
    for (uint64_t sample : bufferSizeSamples_) sum += int64_t(sample);
    return sum / int64_t(bufferSizeSamples_.size());
}

void SampleProcessor::resetStatistics() {
    std::lock_guard lock(statisticsMutex_);
    bufferSizeSamples_.clear();
}

void SampleProcessor::adaptStreamSettingsForTSBufferSize(uint64_t bytes) {
    // Receiver kinds with a fixed tier, a stream without settings, or one with no tier in force
    // never adapt.
    if (kind_.stream.fixedQualityTier) return;
    StreamSettings* settings = streamSettings_.get();
    if (!settings) return;
    const uint32_t tier = settings->currentAdaptiveSettingsTier();
    if (tier >= StreamSettings::kTierCount) return;  // no tier in force yet
    const int64_t max = int64_t(settings->adaptiveSettingsTiers()[tier].dataRate.maxBytesPerSecond);
    placeBufferSizeSample(bytes);
    const int64_t average = averagebufferSampleSize();
    const uint64_t now = clock_.nowNanos();
    const uint64_t dropped = tsPackager_ ? tsPackager_->lastDownstreamDropTime() : 0;
    // A drop time is recorded once, and only if it is newer than the last one seen and not in the
    // future.
    if (dropped > lastDownstreamDropSeen_ && dropped <= now) {
        lastDownstreamDropSeen_ = dropped;
        recentDownstreamDrops_.push_back(dropped);
    }
    // Drops older than kDownstreamDropCountsNanos are forgotten; any that remain mark the link as
    // dropping.
    while (!recentDownstreamDrops_.empty() && now - recentDownstreamDrops_.front() >= kDownstreamDropCountsNanos)
        recentDownstreamDrops_.pop_front();
    const bool dropping = !recentDownstreamDrops_.empty();

    // Falls one tier: stores how long a climb back to from must wait, ends any trial, forgets
    // drops, clears the size samples when a tier below exists, and applies the new tier.
    auto fall = [&](uint32_t from, uint64_t hold) {
        climbBackAfter_[from] = hold;
        climbedAt_ = 0;
        // What dropped was sent at the old tier's rate.
        recentDownstreamDrops_.clear();
        if (from + 1 < StreamSettings::kTierCount) resetStatistics();
        settings->updateStreamSettingsForTier(from + 1, false);
    };
    // Inside the trial after a climb, a drop since the climb or an average above half the new
    // tier's rate undoes it and doubles that tier's climb-back wait.
    if (climbedAt_ != 0 && now - climbedAt_ < kClimbTrialNanos) {
        // The link could not carry the richer tier: back before the pump's bound drops anything.
        const bool droppedSince = !recentDownstreamDrops_.empty() && recentDownstreamDrops_.back() >= climbedAt_;
        if (droppedSince || average > max / 2) {
            fall(tier, std::min(std::max(climbBackAfter_[tier], kClimbBackAfterNanos / 2) * 2, kMostClimbBackAfterNanos));
            return;
        }
    } else if (climbedAt_ != 0) {
        // It held: that the tier had failed is forgotten.
        climbedAt_ = 0;
        climbBackAfter_[tier] = 0;
    }

    // Behind a link of bounded pace a backlog that shrinks is what a richer tier left: the
    // link carries this one.
    const bool shrinking = kind_.stream.linkMaxBytesPerSecond && int64_t(bytes) + max / 8 < average;
    const bool excess = average > max && !shrinking;
    // Example with max 1,200,000: an average above 1,200,000 that is not shrinking, or any recent
    // drop, gives 1; an average below 800,000 gives -1; anything in between gives 0.
    const int32_t indication = excess || dropping ? 1 : average < int64_t(double(max) / 1.5) ? -1 : 0;
    // A changed indication only restarts its clock; the tier moves only when the same indication
    // is seen again after its wait.
    if (indication != settings->adaptiveSettingsTierChangeIndication()) {
        settings->setAdaptiveSettingsTierChangeIndication(indication, now);
        return;
    }
    if (indication == 0) return;
    const uint64_t since = now - settings->adaptiveSettingsTierChangeIndictionUpdateTime();
    // Past tier 0 or 3 the move is ignored and the indication stays.
    if (indication > 0) {
        // Falls only after more than 2 s of the same indication, and never past the last tier.
        if (since <= kTierDownAfterNanos || tier + 1 >= StreamSettings::kTierCount) return;
        // An ordinary fall keeps any longer wait that a failed climb set, and waits at least 10 s
        // otherwise.
        fall(tier, std::max(climbBackAfter_[tier], kClimbBackAfterNanos));
        return;
    }
    // One climb at a time: the last must have held first.
    if (tier == 0 || climbedAt_ != 0) return;
    // The wait to climb back to tier - 1 is the one stored when the stream fell from it; with none
    // stored, the plain 3 s applies.
    const uint64_t hold = climbBackAfter_[tier - 1];
    if (since <= (hold ? hold : kTierUpAfterNanos)) return;
    // The climb starts a trial timed from now; samples are kept only when it lands on tier 0.
    climbedAt_ = now;
    if (tier - 1 >= 1) resetStatistics();
    settings->updateStreamSettingsForTier(tier - 1, false);
}

// ---- playback acceleration ----------------------------------------------------------------

bool SampleProcessor::startAcceleration(uint64_t now, uint64_t amountNanos) {
    std::lock_guard lock(accelerationMutex_);
    // Only one window at a time: this returns false while one is open, and callers then skip sound
    // as well.
    if (currentPlaybackAccelerationStartTime() != 0) return false;
    // The end first: a pump that sees the start must see its end.
    setCurrentPlaybackAccelerationEndTime(now + amountNanos);
    setCurrentPlaybackAccelerationStartTime(now);
    return true;
}

void SampleProcessor::updateCurrentTrackPosition(double positionSeconds) {
    StreamSettings* settings = streamSettings_.get();
    // Position reports are ignored while stopped, without settings, with a negative margin, or
    // while a window is open.
    if (!isDeliveringMediaData() || !settings || settings->currentPlaybackAccelerationMargin() < 0 ||
        currentPlaybackAccelerationStartTime() != 0)
        return;
    // origin is the clock time where stream time 0 lies once the skipped time is taken out.
    const uint64_t origin = startPlaybackTime() + playbackAccelerationAccumulatedTime();
    // No frame has gone out yet: there is no stream time to measure a delay against.
    if (startPlaybackTime() == 0) return;
    const uint64_t now = clock_.nowNanos();
    // Example: a start of 100 s, 2 s accumulated and now 130 s give 28 s produced; a reported
    // position of 25 s is then a 3 s delay.
    const uint64_t produced = now > origin ? now - origin : 0;
    const uint64_t position = positionSeconds > 0 ? uint64_t(positionSeconds * kNanosPerSecond) : 0;
    // A receiver ahead of the produced time is only logged.
    if (produced < position) {
        OVLLogMessage(this, fmt::format("TV playback reported to be {:f} sec ahead!",
                                        double(position - produced) / kNanosPerSecond));
        return;
    }
    acceleratePlaybackForDelay(produced - position);
}

void SampleProcessor::acceleratePlaybackForDelay(uint64_t delay) {
    StreamSettings* settings = streamSettings_.get();
    if (!isDeliveringMediaData() || !settings || currentPlaybackAccelerationStartTime() != 0) return;
    const int64_t margin = settings->currentPlaybackAccelerationMargin();
    if (margin < 0) return;
    const uint64_t now = clock_.nowNanos();
    const uint64_t lastEnd = lastPlaybackAccelerationEndTime();
    // Within a second after the last window ended, no new one starts; an end time of zero, or one
    // not yet past, does not block.
    if (lastEnd < now && now - lastEnd < kDelayCoolDownNanos) return;

    const bool receiverDecides = kind_.stream.receiverAppDecidesSkip && config_.isCMAF();
    const uint64_t marginNanos = uint64_t(margin);
    // Example with a 2 s margin: a delay of 2.5 s is late only if the last delay was under 1.5 s,
    // and any delay above 3 s is late.
    const bool late = (delay > marginNanos && delay > lastPlaybackDelay() + kDelayJumpNanos) ||
                      delay > marginNanos + kDelayJumpNanos;
    if (late || receiverDecides) {
        const VideoSettings video = videoSettings();
        uint64_t amount = 0;
        // When the receiver app decides, it gives the amount and lateness does not matter;
        // otherwise the excess over the margin is skipped, capped at maxPlaybackAccelerationSec.
        if (receiverDecides) {
            amount = receiver_ ? receiver_->durationToSkipFrameInNanoSec(startPlaybackTime(),
                                                                         playbackAccelerationAccumulatedTime(),
                                                                         video.framesPerSecond,
                                                                         video.maxKeyFrameInterval)
                               : 0;
        } else {
            amount = std::min(delay > marginNanos ? delay - marginNanos : 0,
                              video.maxPlaybackAccelerationSec * uint64_t(kNanosPerSecond));
        }
        // An amount of one frame interval or less starts nothing; a started window also skips the
        // same span of sound and raises the margin by 0.25 s.
        if (amount > frameIntervalOf(video) && startAcceleration(now, amount)) {
            if (auto sound = audioManager()) sound->skipAudioFromTime(now, now + amount);
            const int64_t raised = margin + kMarginRaiseNanos;
            settings->setCurrentPlaybackAccelerationMargin(raised);
            OVLLogMessage(this, fmt::format("TV playback is {:.4f} sec late, accelerating by {:.4f} sec. Increasing "
                                            "acceleration margin to {:.2f}",
                                            double(delay) / kNanosPerSecond, double(amount) / kNanosPerSecond,
                                            double(raised) / kNanosPerSecond));
        }
    }
    // The delay is kept whether or not a window started, as the base for the next jump test.
    lastPlaybackDelay_.store(delay);
}

bool SampleProcessor::accelerateForSenderBacklog(uint64_t bufferedBytes, uint64_t oldestCaptureTime) {
    const uint64_t now = clock_.nowNanos();
    // buffered is the age of the oldest buffered data in seconds; it is 0 when unknown or not yet
    // in the past.
    const double buffered =
        oldestCaptureTime != 0 && oldestCaptureTime < now ? double(now - oldestCaptureTime) / kNanosPerSecond : 0.0;
    const VideoSettings video = videoSettings();
    const uint64_t lastEnd = lastPlaybackAccelerationEndTime();
    // Needs more than 2 s since the last window ended. An end time of zero passes, but unlike the
    // delay road, an end still ahead of now does not.
    if (!(lastEnd < now && now - lastEnd > kBacklogCoolDownNanos)) return false;
    if (!(video.bufferDurationAccelerationMargin > 0 && buffered > video.bufferDurationAccelerationMargin))
        return false;
    // Never with the x264 encoder, while a window is open, or while the receiver is not playing.
    if (isUsingX264Encoder() || currentPlaybackAccelerationStartTime() != 0) return false;
    if (!receiver_ || !receiver_->isPlaying()) return false;
    // Example: 1.5 s buffered with a 3 s cap skips 1.4 s, leaving 0.1 s.
    const double amount = std::min(double(video.maxPlaybackAccelerationSec), buffered - kBacklogKeptSeconds);
    OVLLogMessage(this, fmt::format("{:.2f} sec of stream data is buffered on the sender, will try accelerating by "
                                    "{:.2f} sec. TS buffer size: {} bytes ({:.2f} MB)",
                                    buffered, amount, bufferedBytes, double(bufferedBytes) / 1'000'000.0));
    // Returns true once the attempt is made, and the caller then drops the current frame.
    acceleratePlaybackBy(amount);
    return true;
}

void SampleProcessor::acceleratePlaybackBy(double seconds) {
    if (!isDeliveringMediaData()) return;
    const uint64_t now = clock_.nowNanos();
    // A non-positive amount gives a zero-length window, which the next delivered frame closes.
    const uint64_t amount = seconds > 0 ? uint64_t(seconds * kNanosPerSecond) : 0;
    if (!startAcceleration(now, amount)) return;
    if (auto sound = audioManager()) sound->skipAudioFromTime(now, now + amount);
    OVLLogMessage(this, fmt::format("Accelerating by {:.2f} sec", seconds));
}

void SampleProcessor::increaseAccelerationMarginBy(double seconds) {
    if (streamSettings_) streamSettings_->increaseAccelerationMarginBy(seconds);
}

bool SampleProcessor::isAcceleratingAtTime(uint64_t captureTime) const {
    const uint64_t start = currentPlaybackAccelerationStartTime();
    if (start == 0 || captureTime <= start) return false;
    const double fps = double(videoSettings().framesPerSecond ? videoSettings().framesPerSecond : 30);
    // The window ends one frame interval before its end time, so the frame due at the end is
    // delivered and closes it; at 30 fps with an end at 10.5 s, frames from about 10.467 s on go
    // out.
    return double(captureTime) < double(currentPlaybackAccelerationEndTime()) - kNanosPerSecond / fps;
}

// Each accessor copies the shared pointer under its lock, so callers use it outside the lock and
// it stays alive while they do.
std::shared_ptr<platform::RunLoop> SampleProcessor::videoEncodingSerialQueue() const {
    std::lock_guard lock(mutex_);
    return videoEncodingSerialQueue_;
}

std::shared_ptr<platform::RunLoop> SampleProcessor::videoEncoderQueue() const {
    std::lock_guard lock(mutex_);
    return videoEncoderQueue_;
}

std::shared_ptr<const platform::PixelBuffer> SampleProcessor::latestVideoFrame() const {
    std::lock_guard lock(latestVideoFrameUpdateLock_);
    return latestVideoFrame_;
}

uint32_t SampleProcessor::latestVideoFrameOrientation() const {
    std::lock_guard lock(latestVideoFrameUpdateLock_);
    return latestVideoFrameOrientation_;
}

std::shared_ptr<FramePumpEncoder> SampleProcessor::h264Encoder() const {
    std::lock_guard lock(mutex_);
    return h264Encoder_;
}

void SampleProcessor::setH264Encoder(std::shared_ptr<FramePumpEncoder> encoder) {
    std::lock_guard lock(mutex_);
    h264Encoder_ = std::move(encoder);
}

std::shared_ptr<FramePumpSoundStream> SampleProcessor::audioManager() const {
    std::lock_guard lock(mutex_);
    return audioManager_;
}

void SampleProcessor::setAudioManager(std::shared_ptr<FramePumpSoundStream> audioManager) {
    std::lock_guard lock(mutex_);
    audioManager_ = std::move(audioManager);
}

}  // namespace orv
