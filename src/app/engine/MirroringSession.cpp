#include "app/engine/MirroringSession.h"

#include "OVLCommon/OVLLogger.h"
#include "app/engine/AudioDriverManager.h"
#include "OVLModel/OVLRendererDevice.h"
#include "app/pipeline/CaptureEngine.h"
#include "app/pipeline/CurrentReceiverSource.h"
#include "app/pipeline/FFmpegMuxer.h"
#include "app/pipeline/SampleProcessor.h"
#include "platform/Clock.h"

namespace orv {

std::shared_ptr<MirroringSession> MirroringSession::create(MirroringEngine::PipelineSetup setup,
                                                           Options options) {
    std::shared_ptr<MirroringSession> session(new MirroringSession(std::move(setup), std::move(options)));
    session->soundSession_ = std::make_shared<SoundSession>(session);
    if (!session->isCurrentDeviceCMAF()) {
        auto devices = session->audioDevices();
        const bool audio = devices && (devices->isSystemAudioEnabled() || devices->isGeneratingSilentAudioStream());
        session->tsDataProvider_ = std::make_shared<MPEG2TSDataProvider>(audio, session);
    }
    session->streamSettings_ = std::make_unique<StreamSettings>(session, platform::Clock::system(),
                                                                session->options_.encoderFactory);
    // Both call back into the session: no lock held meanwhile.
    auto pump = SampleProcessor::create(session);
    auto engine = CaptureEngine::create(
        session, session->audioDevices(),
        CaptureEngine::Options{session->options_.xDisplayName, session->options_.pulseServer, nullptr});
    std::lock_guard lock(session->mutex_);
    session->pump_ = std::move(pump);
    session->captureEngine_ = std::move(engine);
    return session;
}

MirroringSession::MirroringSession(MirroringEngine::PipelineSetup setup, Options options)
    : setup_(std::move(setup)),
      options_(std::move(options)),
      displayID_(setup_.displayID),
      windowNumber_(setup_.windowNumber) {}

MirroringSession::~MirroringSession() { stopStreamGeneration(); }

std::shared_ptr<CaptureAudioDevices> MirroringSession::audioDevices() const {
    if (options_.audioDevices) return options_.audioDevices;
    // The manager lives for the whole process.
    return std::shared_ptr<CaptureAudioDevices>(std::shared_ptr<void>(),
                                                &AudioDriverManager::sharedInstance());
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

uint64_t MirroringSession::durationToSkipFrameInNanoSec(uint64_t startPlaybackTime, uint64_t accumulatedTime,
                                                        uint32_t fps, uint32_t maxKeyFrameInterval) {
    auto* source = CurrentReceiverSource::installed();
    const auto device = source ? source->currentDevice() : nullptr;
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
    if (streamSettings_) streamSettings_->setH264Encoder(nullptr);
}

std::shared_ptr<CaptureEngine> MirroringSession::captureEngine() const {
    std::lock_guard lock(mutex_);
    return captureEngine_;
}

std::shared_ptr<SampleProcessor> MirroringSession::sampleProcessor() const {
    std::lock_guard lock(mutex_);
    return pump_;
}

std::string MirroringSession::currentDeviceAlias() const {
    return setup_.currentDeviceAlias ? setup_.currentDeviceAlias()
                                     : MirroringSessionContext::currentDeviceAlias();
}

bool MirroringSession::isCurrentDeviceCMAF() const {
    return setup_.isCurrentDeviceCMAF ? setup_.isCurrentDeviceCMAF()
                                      : MirroringSessionContext::isCurrentDeviceCMAF();
}

std::shared_ptr<platform::PixelBuffer> MirroringSession::currentWindowScreenshotInYUV(bool nv12) {
    auto engine = captureEngine();
    return engine ? engine->currentWindowScreenshotInYUV(nv12) : nullptr;
}

FrameSize MirroringSession::rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder) {
    return CaptureEngine::rawFrameResolutionForDisplay(displayID, usingX264Encoder);
}

SampleProcessorSession::EncoderSetup MirroringSession::initializeH264EncoderForFrameSize(
    FrameSize frameSize) {
    streamSettings_->initializeH264EncoderForFrameSize(frameSize);
    return {streamSettings_->h264Encoder()};
}

std::shared_ptr<FFmpegMuxerVideoInput> MirroringSession::createFfmpegMuxer(const VideoSettings& settings,
                                                                           bool delayMuxedStream) {
    const CMAFFragmentLimits limits = streamSettings_->cmafFragmentLimitsForCurrentDevice();
    auto muxer =
        FFmpegMuxer::create(int(settings.width), int(settings.height), delayMuxedStream,
                            limits.maxFragmentDurationInMiliSec, limits.minFragmentDurationInMiliSec);
    // A muxer that cannot produce anything ends the session like an encoder that cannot.
    if (!muxer->isUsable() && !failed_.exchange(true) && setup_.fail)
        setup_.fail(MirroringEngineErrorCode::ScreenCaptureFailed);
    muxerSlot_.setFfmpegMuxer(muxer);
    return muxer;
}

bool MirroringSession::isSystemAudioEnabled() const {
    auto devices = audioDevices();
    return devices && devices->isSystemAudioEnabled();
}

std::shared_ptr<FramePumpSoundStream> MirroringSession::createAudioManager(bool silentAudio) {
    return AudioManager::initWithSilentAudio(silentAudio, soundSession_);
}

void MirroringSession::stopMirroringWithCompletionBlock(std::function<void()> completion) {
    // Only a lost window asks this of the session: the engine stops, then mirrors the display.
    (void)completion;
    if (setup_.windowLost) setup_.windowLost();
}

double MirroringSession::mirroringDuration() const {
    const uint64_t start = startTime_.load();
    return start ? double(platform::Clock::system().nowNanos() - start) / 1e9 : 0.0;
}

void MirroringSession::h264EncoderDidFail(const std::string& reason) {
    OVLLogMessage(this, reason);
    if (failed_.exchange(true)) return;
    if (setup_.fail) setup_.fail(MirroringEngineErrorCode::ScreenCaptureFailed);
}

FrameSize MirroringSession::rawFrameResolutionForCapturedDisplay(bool usingX264Encoder) const {
    return CaptureEngine::rawFrameResolutionForDisplay(displayID_.load(), usingX264Encoder);
}

std::shared_ptr<MPEG2TSVideoInput> MirroringSession::mpeg2tsEncoder() const {
    return tsDataProvider_ ? tsDataProvider_->mpeg2tsEncoder() : nullptr;
}

platform::Bytes MirroringSession::readTSData(uint64_t maxLength) {
    return tsDataProvider_ ? tsDataProvider_->tsDataOfMaxLength(maxLength) : platform::Bytes{};
}

platform::Bytes MirroringSession::readTSDataSegment(double& duration) {
    return tsDataProvider_ ? tsDataProvider_->tsDataSegmentOfDuration(duration) : platform::Bytes{};
}

void MirroringSession::updateMpeg2tsEncoderTimes(uint64_t startPlaybackTime, uint64_t accumulatedTime) {
    auto encoder = tsDataProvider_ ? tsDataProvider_->mpeg2tsEncoder() : nullptr;
    if (!encoder) return;
    encoder->setPlaybackAccelerationAccumulatedTime(accumulatedTime);
    encoder->setStartPlaybackTime(startPlaybackTime);
}

std::shared_ptr<AudioChunkSink> MirroringSession::SoundSession::mpeg2tsEncoder() {
    auto session = session_.lock();
    if (!session || !session->tsDataProvider_) return nullptr;
    return session->tsDataProvider_->mpeg2tsEncoder();
}

std::shared_ptr<AudioChunkSink> MirroringSession::SoundSession::ffmpegMuxer() {
    auto session = session_.lock();
    return session ? session->muxerSlot_.ffmpegMuxer() : nullptr;
}

std::optional<AudioManager::Session::StreamClock> MirroringSession::SoundSession::sampleProcessorClock() {
    auto session = session_.lock();
    auto pump = session ? session->sampleProcessor() : nullptr;
    if (!pump) return std::nullopt;
    return StreamClock{pump->startPlaybackTime(), pump->playbackAccelerationAccumulatedTime()};
}

}  // namespace orv
