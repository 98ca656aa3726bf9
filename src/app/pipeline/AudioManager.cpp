#include "app/pipeline/AudioManager.h"

#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "OVLCommon/OVLLogger.h"
#include "platform/SerialQueue.h"

namespace orv {

namespace {

constexpr size_t kADTSHeaderSize = 7;
constexpr size_t kMaxADTSFrameLength = 0x1FFF;  // 13-bit length field

// AAC-LC, 44,100 Hz, 2 channels, frame length 261: the header, one raw data block of
// silence, zero padding and its last byte.
constexpr std::array<uint8_t, AudioManager::kSilentAACFrameSize> makeSilentFrame() {
    std::array<uint8_t, AudioManager::kSilentAACFrameSize> frame{};
    const uint8_t head[] = {0xFF, 0xF9, 0x50, 0x80, 0x20, 0xBF, 0xFC,
                            0x21, 0x00, 0x03, 0x40, 0x68, 0x1B, 0xFA};
    for (size_t i = 0; i < sizeof head; ++i) frame[i] = head[i];
    frame[AudioManager::kSilentAACFrameSize - 1] = 0x38;
    return frame;
}

constexpr std::array<uint8_t, AudioManager::kSilentAACFrameSize> kSilentFrame = makeSilentFrame();

}  // namespace

std::shared_ptr<AudioManager> AudioManager::initWithSilentAudio(bool silentAudio,
                                                                std::weak_ptr<Session> session,
                                                                std::shared_ptr<platform::RunLoop> queue) {
    if (!queue) queue = std::make_shared<platform::SerialQueue>("OrvanelleAudioManagerSerialQueue");
    // The last release may come from the manager's own queue (a silence run holding it);
    // the serial queue lets itself go from its own thread.
    return std::shared_ptr<AudioManager>(
        new AudioManager(silentAudio ? AudioManagerMode::AMMODE_SILENT : AudioManagerMode::AMMODE_DEFAULT,
                         std::move(session), std::move(queue)));
}

AudioManager::AudioManager(AudioManagerMode mode, std::weak_ptr<Session> session,
                           std::shared_ptr<platform::RunLoop> queue)
    : mode_(mode), session_(std::move(session)), audioManagerSerialQueue_(std::move(queue)) {}

std::array<uint8_t, 7> AudioManager::adtsHeader(size_t frameLength, uint32_t channels) {
    return {0xFF,
            0xF9,                             // MPEG-2, layer 0, no CRC
            uint8_t(0x50 + (channels >> 2)),  // AAC LC, 44,100 Hz
            uint8_t(((channels & 3) << 6) + (frameLength >> 11)),
            uint8_t((frameLength >> 3) & 0xFF),
            uint8_t(((frameLength & 7) << 5) | 0x1F),
            0xFC};  // buffer fullness 0x7FF, one raw data block
}

const std::array<uint8_t, AudioManager::kSilentAACFrameSize>& AudioManager::silentAACFrame() {
    return kSilentFrame;
}

std::shared_ptr<const platform::AudioFormatDescription> AudioManager::silentAudioFormatDescription() const {
    return platform::AudioFormatDescription::aac(sampleRate_, numberChannels_, {0x12, 0x10});
}

void AudioManager::scheduleOnQueue(uint64_t delayNSec, void (AudioManager::*step)(uint64_t),
                                   uint64_t argument) {
    audioManagerSerialQueue_->scheduleAfter(std::chrono::nanoseconds(delayNSec),
                                            [weak = weak_from_this(), step, argument] {
                                                if (auto self = weak.lock()) (self.get()->*step)(argument);
                                            });
}

void AudioManager::startAudioAtTime(uint64_t timeNSec) {
    audioManagerSerialQueue_->post([weak = weak_from_this(), timeNSec] {
        auto self = weak.lock();
        if (!self || self->terminateOperation_) return;
        OVLLogMessage(self.get(),
                      fmt::format("Start AudioManager in mode {} at time {}", int(self->mode_), timeNSec));
        if (self->mode_ == AudioManagerMode::AMMODE_SILENT) {
            self->generateSilentAudioSinceCaptureTime(timeNSec);
        } else if (self->mode_ == AudioManagerMode::AMMODE_DEFAULT) {
            self->scheduleOnQueue(kCapturedSoundGraceNSec, &AudioManager::checkCapturedSoundSinceCaptureTime,
                                  timeNSec);
        }
    });
}

void AudioManager::stopOperation() {
    terminateOperation_ = true;
    // Modes 1 and 4 hold no converter; nothing else to release on the queue.
}

void AudioManager::skipAudioFromTime(uint64_t startNSec, uint64_t endNSec) {
    startSkipTime_ = startNSec;
    endSkipTime_ = endNSec;
}

void AudioManager::deliverAudioSample(const platform::AudioSampleBuffer& sample) {
    if (terminateOperation_ || mode_ == AudioManagerMode::AMMODE_SILENT || !sample.isValid ||
        !sample.dataIsReady)
        return;
    const std::shared_ptr<const platform::Bytes> block = sample.dataBuffer;
    if (!block) {
        OVLLogMessage(this, "WARNING: failed to get an audio frame's block buffer. Dropping data.");
        return;
    }
    if (block->empty()) {
        OVLLogMessage(this, "WARNING: failed to get the audio data. Dropping data.");
        return;
    }
    const uint64_t captureTime = sample.presentationTimeNSec;
    const uint32_t formatID = sample.formatDescription ? sample.formatDescription->formatID : 0;
    if (formatID == platform::kAudioFormatMPEG4AAC || formatID == platform::kAudioFormatMPEG4AACFloat) {
        std::lock_guard lock(capturedMutex_);
        lastCapturedArrivalNSec_ = audioManagerSerialQueue_->clock().nowNanos();
        // Silence already covers this stretch: passing the frame on would go back in time.
        if (captureTime < fallbackSilenceEndNSec_) return;
        lastCapturedEndNSec_ = captureTime + kFrameDurationNSec;
        deliverAudioAACData(block->data(), block->size(), captureTime, true, sample.formatDescription);
    } else if (formatID == platform::kAudioFormatLinearPCM) {
        // The PCM modes are never selected; mode 1 drops PCM without a word.
    } else {
        OVLLogMessage(this,
                      fmt::format("WARNING: unsupported audio data format ID {}. Dropping data.", formatID));
    }
}

void AudioManager::deliverAudioAACData(
    const uint8_t* data, size_t size, uint64_t captureTimeNSec, bool addADTSHeader,
    std::shared_ptr<const platform::AudioFormatDescription> formatDescription) {
    if (terminateOperation_) return;
    if (startSkipTime_.load() <= captureTimeNSec && captureTimeNSec <= endSkipTime_.load()) return;

    auto session = session_.lock();
    if (!session) return;
    std::shared_ptr<AudioChunkSink> tsEncoder = session->mpeg2tsEncoder();
    std::shared_ptr<AudioChunkSink> muxer = session->ffmpegMuxer();
    std::optional<Session::StreamClock> clock = session->sampleProcessorClock();
    if ((!tsEncoder && !muxer) || !clock || clock->startPlaybackTime == 0 ||
        captureTimeNSec < clock->startPlaybackTime + clock->playbackAccelerationAccumulatedTime)
        return;

    const size_t frameLength = size + (addADTSHeader ? kADTSHeaderSize : 0);
    if (addADTSHeader && frameLength > kMaxADTSFrameLength) return;
    platform::Bytes frame(frameLength);
    size_t offset = 0;
    if (addADTSHeader) {
        const auto header = adtsHeader(frameLength, numberChannels_);
        std::memcpy(frame.data(), header.data(), header.size());
        offset = header.size();
    }
    if (size) std::memcpy(frame.data() + offset, data, size);

    // Read again: acceleration may have moved the stream clock meanwhile.
    clock = session->sampleProcessorClock();
    if (!clock || captureTimeNSec < clock->startPlaybackTime + clock->playbackAccelerationAccumulatedTime)
        return;
    const uint64_t pts =
        captureTimeNSec - clock->startPlaybackTime - clock->playbackAccelerationAccumulatedTime;

    if (muxer)
        muxer->pushAudioDataChunk(std::move(frame), captureTimeNSec, pts, std::move(formatDescription));
    else
        tsEncoder->pushAudioDataChunk(std::move(frame), captureTimeNSec, pts, std::move(formatDescription));
}

// One silent frame per frame duration of host time, each delivered once its whole
// duration has passed; a late run delivers the frames it missed.
void AudioManager::generateSilentAudioSinceCaptureTime(uint64_t since) {
    if (terminateOperation_) return;
    auto description = silentAudioFormatDescription();
    const uint64_t now = audioManagerSerialQueue_->clock().nowNanos();
    const uint64_t count = now > since ? (now - since) / kFrameDurationNSec : 0;
    for (uint64_t i = 0; i < count; ++i) {
        deliverAudioAACData(kSilentFrame.data(), kSilentFrame.size(), since, false, description);
        since += kFrameDurationNSec;
    }
    scheduleOnQueue(since + kFrameDurationNSec - now, &AudioManager::generateSilentAudioSinceCaptureTime,
                    since);
}

// Mode 1: sound is on, but the capture may deliver nothing (device missing, capture not
// running). Then the stream gets silence from where the captured sound ended, until
// captured frames arrive again.
void AudioManager::checkCapturedSoundSinceCaptureTime(uint64_t since) {
    if (terminateOperation_) return;
    const uint64_t now = audioManagerSerialQueue_->clock().nowNanos();
    // Held throughout, so that a captured frame is judged against all silence sent before it.
    std::lock_guard lock(capturedMutex_);
    const bool capturedRecently =
        lastCapturedArrivalNSec_ != 0 && now - lastCapturedArrivalNSec_ <= kCapturedSoundGraceNSec;
    if (capturedRecently) {
        sendingFallbackSilence_ = false;
        scheduleOnQueue(kCapturedSoundGraceNSec, &AudioManager::checkCapturedSoundSinceCaptureTime, 0);
        return;
    }
    if (!sendingFallbackSilence_) {
        sendingFallbackSilence_ = true;
        since = std::max(since, lastCapturedEndNSec_);
        OVLLogMessage(this, "WARNING: no sound arrives from the capture device, sending silence instead.");
    }
    auto description = silentAudioFormatDescription();
    while (since + kFrameDurationNSec <= now) {
        deliverAudioAACData(kSilentFrame.data(), kSilentFrame.size(), since, false, description);
        since += kFrameDurationNSec;
    }
    fallbackSilenceEndNSec_ = since;
    scheduleOnQueue(since + kFrameDurationNSec - now, &AudioManager::checkCapturedSoundSinceCaptureTime,
                    since);
}

}  // namespace orv
