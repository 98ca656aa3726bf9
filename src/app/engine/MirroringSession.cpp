/*
 * Builds and runs one mirroring session's stream generation from the engine's PipelineSetup. The
 * constructor settles the SessionConfig; build then makes the stream settings and encoder, the
 * CMAF muxer or the MPEG-TS data provider, the sound stream, the frame pump and the capture
 * engine, in that order. The engine's pulls go to the muxer slot or the TS provider, and settings,
 * display and window changes go to the pump and capture. The pump and capture engine sit under
 * mutex_, and stopStreamGeneration moves them out, so each is stopped at most once; the destructor
 * calls it as well.
 */
#include "app/engine/MirroringSession.h"

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/DMRManager.h"
#include "app/pipeline/AudioManager.h"
#include "app/pipeline/CaptureEngine.h"
#include "app/pipeline/FFmpegMuxer.h"
#include "app/pipeline/SampleProcessor.h"
#include "platform/Clock.h"

namespace orv {

// The receiver as the frame pump sees it: the device the engine named when the session was
// built, and the engine's word on whether it plays the stream.
class MirroringSession::Receiver final : public StreamReceiver {
public:
    Receiver(std::shared_ptr<OVLRendererDevice> device, std::function<bool()> isPlaying)
        : device_(std::move(device)), isPlaying_(std::move(isPlaying)) {}
    // With no isPlaying function the receiver counts as not playing.
    bool isPlaying() const override { return isPlaying_ && isPlaying_(); }
    uint64_t durationToSkipFrameInNanoSec(uint64_t startPlaybackTime, uint64_t accumulatedTime, uint32_t fps,
                                          uint32_t maxKeyFrameInterval) override {
        // With no device, or a device that gives no answer, no frame time is skipped (0).
        if (!device_) return 0;
        return device_->durationToSkipFrameInNanoSec(startPlaybackTime, accumulatedTime, fps, maxKeyFrameInterval)
            .value_or(0);
    }

private:
    const std::shared_ptr<OVLRendererDevice> device_;
    const std::function<bool()> isPlaying_;
};

std::shared_ptr<MirroringSession> MirroringSession::create(MirroringEngine::PipelineSetup setup,
                                                           Options options) {
    // build runs only once a shared_ptr owns the session, because it hands weak_from_this() to the
    // stream settings, pump and capture; inside the constructor that weak pointer would still be
    // empty.
    std::shared_ptr<MirroringSession> session(new MirroringSession(std::move(setup), std::move(options)));
    session->build();
    return session;
}

MirroringSession::MirroringSession(MirroringEngine::PipelineSetup setup, Options options)
    : setup_(std::move(setup)),
      options_(std::move(options)),
      displayID_(setup_.displayID),
      windowNumber_(setup_.windowNumber),
      fillScreen_(setup_.settings.fillTvScreen),
      receiver_(setup_.currentDevice ? setup_.currentDevice() : nullptr) {
    // The display's shape only matters to a session encoder that keeps it.
    const bool needsScreen = setup_.windowNumber == -1 && !setup_.settings.fillTvScreen;
    const FrameSize screen =
        needsScreen ? CaptureEngine::logicalScreenResolutionForDisplay(setup_.displayID) : FrameSize{};
    config_ = SessionConfig::settle(receiverAlias(), receiverIsCMAF(), setup_.displayID, setup_.windowNumber,
                                    setup_.streamHeight, setup_.settings, screen);
    auto devices = audioDevices();
    // Whether system audio is on is fixed at construction; with no audio devices it is false.
    config_.systemAudio = devices && devices->isSystemAudioEnabled();
}

// Asked of the receiver manager; a manager that knows no receiver answers as for a Samsung TV.
std::string MirroringSession::receiverAlias() const {
    return setup_.currentDeviceAlias ? setup_.currentDeviceAlias() : std::string(DMRManager::kDefaultAlias);
}

bool MirroringSession::receiverIsCMAF() const { return setup_.isCurrentDeviceCMAF && setup_.isCurrentDeviceCMAF(); }

// Asked again only while the session is built, when the encoder's playback URL moves the
// receiver to another road; the stream settings get the new config.
void MirroringSession::settleReceiver() {
    config_.setReceiver(receiverAlias(), receiverIsCMAF());
    if (streamSettings_) streamSettings_->setSessionConfig(config_);
}

// Stream settings with the encoder first: which encoder runs decides the playback URL, and
// that URL the receiver's road (an LG TV without a hardware encoder here is played over
// DLNA). Then the last stage first, so that each is handed its sink when it is made:
// packagers, sound, pump, capture. Nothing is locked meanwhile: making the encoder may
// report back into the session.
void MirroringSession::build() {
    auto devices = audioDevices();
    streamSettings_ = std::make_shared<StreamSettings>(config_, weak_from_this(), platform::Clock::system(),
                                                       options_.encoderFactory);
    // building_ is true only while the first encoder is made, so a playback URL change reported
    // during that call re-settles the receiver, and later changes do not.
    building_.store(true);
    streamSettings_->initializeH264EncoderForFrameSize(config_.rawFrameSize);
    building_.store(false);
    // The encoder may be null; then a CMAF session gets no muxer and no video stages beyond the
    // pump.
    std::shared_ptr<H264Encoder> encoder = streamSettings_->h264Encoder();
    if (!config_.isCMAF()) {
        // The MPEG-TS stream carries audio when system audio is on or a silent stream is being
        // generated, and only if audio devices exist.
        const bool audio = devices && (config_.systemAudio || devices->isGeneratingSilentAudioStream());
        tsDataProvider_ = std::make_shared<MPEG2TSDataProvider>(audio, config_);
    }

    std::shared_ptr<FFmpegMuxer> muxer;
    if (config_.isCMAF() && encoder) {
        const CMAFFragmentLimits limits = streamSettings_->cmafFragmentLimitsForCurrentDevice();
        const VideoSettings settings = streamSettings_->videoSettings();
        // The software encoder's stream is muxed with a delay.
        muxer = FFmpegMuxer::create(int(settings.width), int(settings.height), !encoder->isHWAccelerated(),
                                    limits.maxFragmentDurationInMiliSec, limits.minFragmentDurationInMiliSec);
        // A muxer that cannot produce anything ends the session like an encoder that cannot.
        if (!muxer->isUsable()) fail();
        muxerSlot_.setFfmpegMuxer(muxer);
    }
    // For CMAF sessions there is no TS provider, so tsPackager stays null.
    auto tsPackager = tsDataProvider_ ? tsDataProvider_->mpeg2tsEncoder() : nullptr;

    // This must follow setting the muxer slot, since soundSink() picks the muxer when one exists;
    // a silent stream is used when system audio is off.
    auto sound = AudioManager::initWithSilentAudio(!config_.systemAudio, {soundSink(), streamClock_});
    SampleProcessor::Stages stages;
    stages.encoder = encoder;
    stages.muxer = muxer;
    stages.tsPackager = tsPackager;
    stages.sound = std::move(sound);
    stages.streamSettings = streamSettings_;
    stages.streamClock = streamClock_;
    stages.videoSettings = streamSettings_->videoSettings();
    // The pump asks the engine's isMirroring through this Receiver, and skips frames through the
    // device captured at construction.
    stages.receiver = std::make_shared<Receiver>(receiver_, setup_.isMirroring);
    auto pump = SampleProcessor::create(config_, std::move(stages), weak_from_this());
    const bool x264 = encoder && encoder->isX264Encoder();
    // The raw frame size differs for the x264 encoder, so the encoder choice must be known before
    // capture is made.
    const CaptureEngine::Format format{config_.rawFrameSizeFor(x264), streamSettings_->videoSettings().framesPerSecond,
                                       config_.fillScreen};
    auto capture = CaptureEngine::create(
        config_, format, pump, weak_from_this(), devices,
        CaptureEngine::Options{options_.xDisplayName, options_.pulseServer, nullptr});
    // Changes of the settings (a receiver app's preset, the margin) reach the stages as events.
    streamSettings_->setChangeListener([weak = weak_from_this()](const VideoSettings& s) {
        if (auto self = weak.lock()) self->streamSettingsDidChange(s);
    });
    // The pump takes window frames from the capture engine it was just paired with.
    pump->setWindowFrameSource(capture);
    // The lock covers only publishing pump and capture; captureEngine() and sampleProcessor() read
    // them under it from other threads.
    std::lock_guard lock(mutex_);
    pump_ = std::move(pump);
    captureEngine_ = std::move(capture);
}

MirroringSession::~MirroringSession() { stopStreamGeneration(); }

std::shared_ptr<CaptureAudioDevices> MirroringSession::audioDevices() const { return options_.audioDevices; }

// The CMAF muxer takes the sound when there is one, else the MPEG-TS packager.
std::shared_ptr<AudioChunkSink> MirroringSession::soundSink() const {
    if (auto muxer = muxerSlot_.ffmpegMuxer()) return muxer;
    return tsDataProvider_ ? tsDataProvider_->mpeg2tsEncoder() : nullptr;
}

void MirroringSession::fail() {
    // exchange makes only the first failure reach the engine; encoder and muxer failures are both
    // reported as ScreenCaptureFailed.
    if (!failed_.exchange(true) && setup_.fail) setup_.fail(MirroringEngineErrorCode::ScreenCaptureFailed);
}

int MirroringSession::startCapture() {
    auto engine = captureEngine();
    // After stopStreamGeneration the capture engine is gone, so a late start reports screen
    // capture failed.
    if (!engine) return CaptureEngine::kScreenCaptureFailed;
    // The stream settings' session start time is stamped just before capture begins.
    streamSettings_->setSessionStartTime(platform::Clock::system().nowNanos());
    return engine->startCapture();
}

bool MirroringSession::isUsingX264Encoder() const {
    auto pump = sampleProcessor();
    return pump && pump->isUsingX264Encoder();
}

bool MirroringSession::isDeliveringMediaData() const {
    auto pump = sampleProcessor();
    return pump && pump->isDeliveringMediaData();
}

void MirroringSession::setIsDeliveringMediaData(bool deliver) {
    if (auto pump = sampleProcessor()) pump->setIsDeliveringMediaData(deliver);
}

void MirroringSession::readCMAFFragments(CMAFFragmentBlock block) {
    // A pull made before the muxer exists waits as long as options_.muxerWait allows.
    muxerSlot_.readCMAFFragments(std::move(block), options_.muxerWait);
}

void MirroringSession::restartCMAFStream() {
    if (auto muxer = muxerSlot_.ffmpegMuxer()) muxer->restartConsumerStream();
}

void MirroringSession::setSamsungNativeQualityTier(uint32_t qualityTier, bool forceUpdate) {
    streamSettings_->setSamsungNativeQualityTier(qualityTier, forceUpdate);
}

void MirroringSession::updateCurrentTrackPosition(double positionSeconds) {
    if (auto pump = sampleProcessor()) pump->updateCurrentTrackPosition(positionSeconds);
}

void MirroringSession::setCapturedDisplayID(uint32_t displayID) {
    displayID_.store(displayID);
    auto capture = captureEngine();
    if (!capture) return;
    // The format for the new display is set before the display itself, so the first frames from it
    // match the new size.
    capture->setFormat(captureFormat(displayID, fillScreen_.load()));
    capture->setCapturedDisplayID(displayID);
}

void MirroringSession::setFillScreen(bool fillScreen) {
    fillScreen_.store(fillScreen);
    if (auto capture = captureEngine()) capture->setFormat(captureFormat(displayID_.load(), fillScreen));
}

CaptureEngine::Format MirroringSession::captureFormat(uint32_t displayID, bool fillScreen) const {
    const bool x264 = streamSettings_->isUsingX264Encoder();
    // The screen's shape counts only for a non-x264 encoder without fill; otherwise an empty
    // FrameSize is passed.
    const FrameSize screen =
        x264 || fillScreen ? FrameSize{} : CaptureEngine::logicalScreenResolutionForDisplay(displayID);
    return {SessionConfig::rawFrameSizeForScreen(screen, config_.streamHeight, x264, fillScreen),
            streamSettings_->videoSettings().framesPerSecond, fillScreen};
}

void MirroringSession::streamSettingsDidChange(const VideoSettings& settings) {
    if (auto pump = sampleProcessor()) pump->streamSettingsDidChange(settings);
    if (auto capture = captureEngine()) capture->setFramesPerSecond(settings.framesPerSecond);
}

void MirroringSession::setCapturedWindowNumber(int64_t windowNumber) {
    windowNumber_.store(windowNumber);
    if (auto capture = captureEngine()) capture->setCapturedWindowNumber(windowNumber);
    if (auto pump = sampleProcessor()) pump->setCapturedWindowNumber(windowNumber);
}

void MirroringSession::restartAudio() {
    auto pump = sampleProcessor();
    if (!pump) return;
    auto devices = audioDevices();
    const bool systemAudio = devices && devices->isSystemAudioEnabled();
    // System audio is asked again here, and the new sound stream feeds the same sink as before.
    pump->replaceSoundStream(AudioManager::initWithSilentAudio(!systemAudio, {soundSink(), streamClock_}));
}

void MirroringSession::playbackAccelerationMarginDidChange(double seconds) {
    if (receiver_) receiver_->setPlaybackAccelerationMarginSec(seconds);
}

void MirroringSession::playbackURLDidChange(const std::string& url) {
    // The receiver is re-settled only when the device accepts the new URL (true) and the session
    // is still building.
    if (receiver_ && receiver_->setPlaybackURL(url) == true && building_.load()) settleReceiver();
}

// Capture first, so that nothing new enters the pump; then the pump, whose last frames are
// still muxed; then the muxer, which sends out what it holds.
void MirroringSession::stopStreamGeneration() {
    std::shared_ptr<SampleProcessor> pump;
    std::shared_ptr<CaptureEngine> captureEngine;
    {
        std::lock_guard lock(mutex_);
        pump = std::move(pump_);
        captureEngine = std::move(captureEngine_);
    }
    if (captureEngine) captureEngine->stopCapture();
    if (pump) pump->stopOperation();
    if (tsDataProvider_) tsDataProvider_->stopOperation();
    if (auto muxer = muxerSlot_.ffmpegMuxer()) muxer->finilizeFile();
    muxerSlot_.finish();
    if (streamSettings_) {
        // Clearing the listener and dropping the encoder leaves no settings change or encoder
        // reference reaching stopped stages.
        streamSettings_->setChangeListener({});
        streamSettings_->setH264Encoder(nullptr);
    }
}

std::shared_ptr<CaptureEngine> MirroringSession::captureEngine() const {
    std::lock_guard lock(mutex_);
    return captureEngine_;
}

std::shared_ptr<SampleProcessor> MirroringSession::sampleProcessor() const {
    std::lock_guard lock(mutex_);
    return pump_;
}

std::shared_ptr<FramePumpEncoder> MirroringSession::encoderForFrameSize(FrameSize frameSize) {
    // A new frame size makes the stream settings build a new encoder, and the pump gets that one.
    streamSettings_->initializeH264EncoderForFrameSize(frameSize);
    return streamSettings_->h264Encoder();
}

void MirroringSession::streamAspectRatioDidChange(const std::string& ratio) {
    if (setup_.aspectRatioChanged) setup_.aspectRatioChanged(ratio);
}

void MirroringSession::capturedWindowDidClose() {
    // The engine stops, then mirrors the display.
    if (setup_.windowLost) setup_.windowLost();
}

void MirroringSession::h264EncoderDidFail(const std::string& reason) {
    // The reason is logged, then the session fails once through fail().
    OVLLogMessage(this, reason);
    fail();
}

platform::Bytes MirroringSession::readTSData(uint64_t maxLength) {
    // With no TS provider the answer is empty, which the engine treats as a request to send null
    // packets.
    return tsDataProvider_ ? tsDataProvider_->tsDataOfMaxLength(maxLength) : platform::Bytes{};
}

void MirroringSession::restartTSStream() {
    if (tsDataProvider_) tsDataProvider_->restartStream();
}

void MirroringSession::requestKeyFrame() {
    if (auto muxer = muxerSlot_.ffmpegMuxer()) muxer->setForceKeyFrameOnce(true);
    // Both packagers are asked, since only the one the session built (muxer or TS packager)
    // exists.
    if (auto packager = tsDataProvider_ ? tsDataProvider_->mpeg2tsEncoder() : nullptr) packager->requestKeyFrame();
}

void MirroringSession::setDownstreamBytes(uint64_t bytes) {
    if (auto packager = tsDataProvider_ ? tsDataProvider_->mpeg2tsEncoder() : nullptr) packager->setDownstreamBytes(bytes);
}

void MirroringSession::noteDownstreamDrop() {
    if (auto packager = tsDataProvider_ ? tsDataProvider_->mpeg2tsEncoder() : nullptr) packager->noteDownstreamDrop();
}

platform::Bytes MirroringSession::readTSDataSegment(double& duration) {
    // duration is passed through to the provider, which may change it; without a provider it is
    // left as it was.
    return tsDataProvider_ ? tsDataProvider_->tsDataSegmentOfDuration(duration) : platform::Bytes{};
}

}  // namespace orv
