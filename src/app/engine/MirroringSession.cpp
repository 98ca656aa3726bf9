#include "app/engine/MirroringSession.h"

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLRendererDevice.h"
#include "app/pipeline/AudioManager.h"
#include "app/pipeline/CaptureEngine.h"
#include "app/pipeline/FFmpegMuxer.h"
#include "app/pipeline/SampleProcessor.h"
#include "platform/Clock.h"

namespace orv {

std::shared_ptr<MirroringSession> MirroringSession::create(MirroringEngine::PipelineSetup setup,
                                                           Options options) {
    std::shared_ptr<MirroringSession> session(new MirroringSession(std::move(setup), std::move(options)));
    session->build();
    return session;
}

MirroringSession::MirroringSession(MirroringEngine::PipelineSetup setup, Options options)
    : setup_(std::move(setup)),
      options_(std::move(options)),
      displayID_(setup_.displayID),
      windowNumber_(setup_.windowNumber) {
    settleReceiver();
    config_.displayID = setup_.displayID;
    config_.windowNumber = setup_.windowNumber;
    config_.streamHeight = setup_.streamHeight;
    auto devices = audioDevices();
    config_.systemAudio = devices && devices->isSystemAudioEnabled();
}

// The receiver's alias and road, asked of the receiver manager. Asked again only while the
// session is built, when the encoder's playback URL moves the receiver to another road.
void MirroringSession::settleReceiver() {
    const std::string alias =
        setup_.currentDeviceAlias ? setup_.currentDeviceAlias() : MirroringSessionContext::currentDeviceAlias();
    const bool cmaf =
        setup_.isCurrentDeviceCMAF ? setup_.isCurrentDeviceCMAF() : MirroringSessionContext::isCurrentDeviceCMAF();
    const auto settled = SessionConfig::forReceiver(alias, cmaf);
    config_.alias = settled.alias;
    config_.road = settled.road;
}

// Stream settings with the encoder first: which encoder runs decides the playback URL, and
// that URL the receiver's road (an LG TV without a hardware encoder here is played over
// DLNA). Then the last stage first, so that each is handed its sink when it is made:
// packagers, sound, pump, capture. Nothing is locked meanwhile: making the encoder may
// report back into the session.
void MirroringSession::build() {
    auto devices = audioDevices();
    streamSettings_ = std::make_shared<StreamSettings>(weak_from_this(), platform::Clock::system(),
                                                       options_.encoderFactory);
    building_.store(true);
    streamSettings_->initializeH264EncoderForFrameSize(CaptureEngine::rawFrameResolutionForDisplay(
        config_.displayID, false, config_.streamHeight));
    building_.store(false);
    std::shared_ptr<H264Encoder> encoder = streamSettings_->h264Encoder();
    if (!config_.isCMAF()) {
        const bool audio = devices && (config_.systemAudio || devices->isGeneratingSilentAudioStream());
        tsDataProvider_ = std::make_shared<MPEG2TSDataProvider>(audio, weak_from_this());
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
    auto tsPackager = tsDataProvider_ ? tsDataProvider_->mpeg2tsEncoder() : nullptr;

    auto sound = AudioManager::initWithSilentAudio(!config_.systemAudio, {soundSink(), streamClock_});
    SampleProcessor::Stages stages;
    stages.encoder = encoder;
    stages.muxer = muxer;
    stages.tsPackager = tsPackager;
    stages.sound = std::move(sound);
    stages.streamSettings = streamSettings_;
    stages.streamClock = streamClock_;
    stages.videoSettings = streamSettings_->videoSettings();
    auto pump = SampleProcessor::create(config_, std::move(stages), weak_from_this());
    // Changes of the settings (a receiver app's preset, the margin) reach the pump as events.
    streamSettings_->setChangeListener([weak = std::weak_ptr<SampleProcessor>(pump)](const VideoSettings& s) {
        if (auto pump = weak.lock()) pump->streamSettingsDidChange(s);
    });
    auto capture = CaptureEngine::create(
        config_, pump, weak_from_this(), devices,
        CaptureEngine::Options{options_.xDisplayName, options_.pulseServer, nullptr});
    pump->setWindowFrameSource(capture);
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
    if (!failed_.exchange(true) && setup_.fail) setup_.fail(MirroringEngineErrorCode::ScreenCaptureFailed);
}

int MirroringSession::startCapture() {
    auto engine = captureEngine();
    if (!engine) return CaptureEngine::kScreenCaptureFailed;
    startTime_.store(platform::Clock::system().nowNanos());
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
    if (auto capture = captureEngine()) capture->setCapturedDisplayID(displayID);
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
    pump->replaceSoundStream(AudioManager::initWithSilentAudio(!systemAudio, {soundSink(), streamClock_}));
}

// The receiver the engine named; none for a session built without one.
std::shared_ptr<OVLRendererDevice> MirroringSession::currentReceiver() const {
    return setup_.currentDevice ? setup_.currentDevice() : nullptr;
}

bool MirroringSession::setCurrentDevicePlaybackAccelerationMarginSec(double seconds) {
    const auto device = currentReceiver();
    if (!device) return false;
    device->setPlaybackAccelerationMarginSec(seconds);
    return true;
}

bool MirroringSession::setCurrentDevicePlaybackURL(const std::string& url) {
    const auto device = currentReceiver();
    if (!device || !device->setPlaybackURL(url)) return false;
    if (building_.load()) settleReceiver();
    return true;
}

uint64_t MirroringSession::durationToSkipFrameInNanoSec(uint64_t startPlaybackTime, uint64_t accumulatedTime,
                                                        uint32_t fps, uint32_t maxKeyFrameInterval) {
    const auto device = currentReceiver();
    if (!device) return 0;
    return device->durationToSkipFrameInNanoSec(startPlaybackTime, accumulatedTime, fps, maxKeyFrameInterval)
        .value_or(0);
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

double MirroringSession::mirroringDuration() const {
    const uint64_t start = startTime_.load();
    return start ? double(platform::Clock::system().nowNanos() - start) / 1e9 : 0.0;
}

void MirroringSession::h264EncoderDidFail(const std::string& reason) {
    OVLLogMessage(this, reason);
    fail();
}

FrameSize MirroringSession::rawFrameResolutionForCapturedDisplay(bool usingX264Encoder) const {
    return CaptureEngine::rawFrameResolutionForDisplay(displayID_.load(), usingX264Encoder, config_.streamHeight);
}

platform::Bytes MirroringSession::readTSData(uint64_t maxLength) {
    return tsDataProvider_ ? tsDataProvider_->tsDataOfMaxLength(maxLength) : platform::Bytes{};
}

platform::Bytes MirroringSession::readTSDataSegment(double& duration) {
    return tsDataProvider_ ? tsDataProvider_->tsDataSegmentOfDuration(duration) : platform::Bytes{};
}

}  // namespace orv
