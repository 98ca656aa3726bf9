/*
 * Turns a mirroring session's sound into timed AAC frames for the packager, with all timed work
 * serialized on one run loop. Captured samples arrive on the capture's queue through
 * deliverAudioSample: AAC is posted to the manager's queue, and PCM is handed to AudioManagerPCM.
 * Every frame then passes deliverAudioAACData, which drops frames in the skip window or before the
 * stream clock's origin and prepends an ADTS header when asked. startAudioAtTime picks the timed
 * work for the mode: the silence generator, the captured-sound watchdog that sends fallback
 * silence, or PCM buffering. Scheduled steps hold only a weak reference, so they end with the
 * manager, and stopOperation ends delivery at once.
 */
#include "app/pipeline/AudioManager.h"

#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "OVLCommon/OVLLogger.h"
#include "platform/SerialQueue.h"

namespace orv {

namespace {

constexpr size_t kADTSHeaderSize = 7;
// The ADTS length field is 13 bits, so 8,191 bytes, header included, is the largest frame a header
// can describe; deliverAudioAACData drops longer frames it must frame itself.
constexpr size_t kMaxADTSFrameLength = 0x1FFF;  // 13-bit length field

// AAC-LC, 44,100 Hz, 2 channels, frame length 261: the header, one raw data block of
// silence, zero padding and its last byte.
constexpr std::array<uint8_t, AudioManager::kSilentAACFrameSize> makeSilentFrame() {
    // Value-initialized, so every byte not set below stays zero.
    std::array<uint8_t, AudioManager::kSilentAACFrameSize> frame{};
    const uint8_t head[] = {0xFF, 0xF9, 0x50, 0x80, 0x20, 0xBF, 0xFC,
                            0x21, 0x00, 0x03, 0x40, 0x68, 0x1B, 0xFA};
    for (size_t i = 0; i < sizeof head; ++i) frame[i] = head[i];
    frame[AudioManager::kSilentAACFrameSize - 1] = 0x38;
    return frame;
}

// Built at compile time; the silence paths pass this one array with addADTSHeader false because it
// already carries its header.
constexpr std::array<uint8_t, AudioManager::kSilentAACFrameSize> kSilentFrame = makeSilentFrame();

}  // namespace

std::shared_ptr<AudioManager> AudioManager::initWithSilentAudio(bool silentAudio,
                                                                Outputs outputs,
                                                                std::shared_ptr<platform::RunLoop> queue) {
    // true selects mode 4 and false mode 1; neither path calls setupPCMModes, so pcm_ stays null.
    return make(silentAudio ? AudioManagerMode::AMMODE_SILENT : AudioManagerMode::AMMODE_DEFAULT, std::move(outputs),
                std::move(queue));
}

std::shared_ptr<AudioManager> AudioManager::initWithMode(AudioManagerMode mode, Outputs outputs,
                                                         std::shared_ptr<platform::RunLoop> queue) {
    // Any mode but 2 and 3 goes through initWithSilentAudio; only those two get the PCM state.
    if (mode != AudioManagerMode::AMMODE_PCM_DIRECT && mode != AudioManagerMode::AMMODE_PCM_BUFFERED)
        return initWithSilentAudio(mode == AudioManagerMode::AMMODE_SILENT, std::move(outputs), std::move(queue));
    auto manager = make(mode, std::move(outputs), std::move(queue));
    // Must follow make: setupPCMModes uses weak_from_this, which is empty until a shared_ptr owns
    // the object.
    manager->setupPCMModes();
    return manager;
}

std::shared_ptr<AudioManager> AudioManager::make(AudioManagerMode mode, Outputs outputs,
                                                 std::shared_ptr<platform::RunLoop> queue) {
    // A queue from the caller is used as is; otherwise each call makes the manager its own serial
    // queue.
    if (!queue) queue = std::make_shared<platform::SerialQueue>("OrvanelleAudioManagerSerialQueue");
    // The last release may come from the manager's own queue (a silence run holding it);
    // the serial queue lets itself go from its own thread.
    return std::shared_ptr<AudioManager>(new AudioManager(mode, std::move(outputs), std::move(queue)));
}

AudioManager::AudioManager(AudioManagerMode mode, Outputs outputs,
                           std::shared_ptr<platform::RunLoop> queue)
    : mode_(mode), outputs_(std::move(outputs)), audioManagerSerialQueue_(std::move(queue)) {}

// Worked for frameLength 400 and 2 channels: byte 2 is 0x50 + (2 >> 2) = 0x50, byte 3 is ((2 & 3)
// << 6) + (400 >> 11) = 0x80, byte 4 is (400 >> 3) & 0xFF = 0x32, and byte 5 is ((400 & 7) << 5) |
// 0x1F = 0x1F. The 13-bit length is split into 2, 8 and 3 bits over bytes 3 to 5.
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
    // Built anew on each call from the manager's fixed rate and channel count.
    return platform::AudioFormatDescription::aac(sampleRate_, numberChannels_, {0x12, 0x10});
}

void AudioManager::scheduleOnQueue(uint64_t delayNSec, void (AudioManager::*step)(uint64_t),
                                   uint64_t argument) {
    // The lambda holds only a weak reference, so a step that falls due after the manager is gone
    // does nothing, and the queue keeps no manager alive.
    audioManagerSerialQueue_->scheduleAfter(std::chrono::nanoseconds(delayNSec),
                                            [weak = weak_from_this(), step, argument] {
                                                if (auto self = weak.lock()) (self.get()->*step)(argument);
                                            });
}

void AudioManager::startAudioAtTime(uint64_t timeNSec) {
    // Posted so the start runs on the manager's queue like every timed step; a stop that came
    // first wins because the flag is checked there.
    audioManagerSerialQueue_->post([weak = weak_from_this(), timeNSec] {
        auto self = weak.lock();
        if (!self || self->terminateOperation_) return;
        OVLLogMessage(self.get(),
                      fmt::format("Start AudioManager in mode {} at time {}", int(self->mode_), timeNSec));
        if (self->mode_ == AudioManagerMode::AMMODE_SILENT) {
            // Silence is counted from the given time, so the first run delivers every frame due
            // since then.
            self->generateSilentAudioSinceCaptureTime(timeNSec);
        } else if (self->mode_ == AudioManagerMode::AMMODE_DEFAULT) {
            // The watchdog first looks after one grace period, passing the start time as the point
            // where any fallback silence begins.
            self->scheduleOnQueue(kCapturedSoundGraceNSec, &AudioManager::checkCapturedSoundSinceCaptureTime,
                                  timeNSec);
        } else if (self->mode_ == AudioManagerMode::AMMODE_PCM_BUFFERED && self->pcm_) {
            self->pcm_->startBuffering(timeNSec);
        }
    });
}

void AudioManager::stopOperation() {
    // Set directly, not posted, so deliveries running on other threads see it at once; the flag is
    // atomic for that reason.
    terminateOperation_ = true;
    if (!pcm_) return;
    // The converter is disposed on the queue, the only place pcm_ is used, so it is not torn down
    // under a running encode.
    audioManagerSerialQueue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pcm_->disposeConverter();
    });
}

void AudioManager::skipAudioFromTime(uint64_t startNSec, uint64_t endNSec) {
    // Stored at once for deliverAudioAACData, which drops frames inside the window; the PCM modes
    // also get their own state moved on the queue.
    startSkipTime_ = startNSec;
    endSkipTime_ = endNSec;
    if (!pcm_) return;
    audioManagerSerialQueue_->post([weak = weak_from_this(), startNSec, endNSec] {
        auto self = weak.lock();
        if (!self) return;
        // Mode 2 resumes its time line at the window's end; mode 3 delivers up to the window's
        // start and restarts its buffer at the end.
        if (self->mode_ == AudioManagerMode::AMMODE_PCM_DIRECT)
            self->pcm_->setNextPCMDirectCaptureTimeNSec(endNSec);
        else
            self->pcm_->skipBufferedFromTime(startNSec, endNSec);
    });
}

void AudioManager::deliverAudioSample(const platform::AudioSampleBuffer& sample) {
    // Mode 4 ignores all captured sound, as do samples that are not yet valid or ready.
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
    // A sample without a description gets ID 0 and falls through to the unsupported branch.
    const uint32_t formatID = sample.formatDescription ? sample.formatDescription->formatID : 0;
    if (formatID == platform::kAudioFormatMPEG4AAC || formatID == platform::kAudioFormatMPEG4AACFloat) {
        {
            std::lock_guard lock(capturedMutex_);
            // Stamped here on the capture's queue, before the post, so the watchdog counts the
            // sound as arrived even while the frame still waits in the queue.
            lastCapturedArrivalNSec_ = audioManagerSerialQueue_->clock().nowNanos();
        }
        // Passed on from the manager's queue, which also sends the fall-back silence: the
        // packager gets the sound in time order, and no lock is held while it takes it.
        audioManagerSerialQueue_->post([weak = weak_from_this(), block, captureTime,
                                        description = sample.formatDescription] {
            auto self = weak.lock();
            if (!self || self->terminateOperation_) return;
            {
                std::lock_guard lock(self->capturedMutex_);
                // Silence already covers this stretch: passing the frame on would go back in time.
                if (captureTime < self->fallbackSilenceEndNSec_) return;
                // The end of this frame is where fallback silence would start, so later silence
                // never overlaps sound already sent.
                self->lastCapturedEndNSec_ = captureTime + kFrameDurationNSec;
            }
            // true adds the ADTS header that mode 1 frames are passed on with.
            self->deliverAudioAACData(block->data(), block->size(), captureTime, true, description);
        });
    } else if (formatID == platform::kAudioFormatLinearPCM) {
        // Mode 1 drops PCM without a word.
        if (pcm_) deliverPCMSample(sample);
    } else {
        OVLLogMessage(this,
                      fmt::format("WARNING: unsupported audio data format ID {}. Dropping data.", formatID));
    }
}

void AudioManager::setupPCMModes() {
    AudioManagerPCM::Host host;
    // pcm_ is declared after audioManagerSerialQueue_, so it is destroyed first and this raw queue
    // pointer outlives it.
    host.queue = audioManagerSerialQueue_.get();
    host.schedule = [weak = weak_from_this(), queue = audioManagerSerialQueue_.get()](
                        uint64_t delayNSec, std::function<void(AudioManagerPCM&)> step) {
        auto run = [weak, step = std::move(step)] {
            // A step runs only while the manager lives and still has its PCM state.
            if (auto self = weak.lock(); self && self->pcm_) step(*self->pcm_);
        };
        // A zero delay becomes a plain post for the queue's next turn.
        if (delayNSec == 0)
            queue->post(std::move(run));
        else
            queue->scheduleAfter(std::chrono::nanoseconds(delayNSec), std::move(run));
    };
    host.deliver = [this](const uint8_t* data, size_t size, uint64_t t,
                          std::shared_ptr<const platform::AudioFormatDescription> description) {
        deliverAudioAACData(data, size, t, true, std::move(description));
    };
    host.terminating = [this] { return terminateOperation_.load(); };
    // Mode 3 buffers nothing until a sink and a clock exist and the frame pump has set a start
    // time.
    host.streamStarted = [this] { return outputs_.sink && outputs_.clock && outputs_.clock->startPlaybackTime != 0; };
    host.log = [this](const std::string& message) { OVLLogMessage(this, message); };
    pcm_ = std::make_unique<AudioManagerPCM>(mode_, numberChannels_, sampleRate_, std::move(host));
    // The encoder is made at once; if that fails the failure is logged, and every later encode
    // returns early because the converter is null.
    pcm_->setupPcmToAacEncoder();
}

void AudioManager::deliverPCMSample(const platform::AudioSampleBuffer& sample) {
    audioManagerSerialQueue_->post([weak = weak_from_this(), block = sample.dataBuffer,
                                    format = sample.formatDescription, captureTime = sample.presentationTimeNSec] {
        auto self = weak.lock();
        // Checked on the queue: formats other than 16-bit at the manager's rate and channel count
        // are logged and dropped.
        if (!self || self->terminateOperation_ || !format || !self->pcm_->acceptsFormat(*format)) return;
        // Whole frames only: a torn frame would shift every sample after it.
        const size_t frameBytes = size_t(format->channelsPerFrame) * 2;
        platform::Bytes pcm(block->begin(), block->begin() + std::ptrdiff_t(block->size() / frameBytes * frameBytes));
        if (self->mode_ == AudioManagerMode::AMMODE_PCM_DIRECT) {
            // The format is recorded for every sample, so mode 2's timing math uses that sample's
            // channel count and rate.
            self->pcm_->setPcmDirectASBD(*format);
            self->pcm_->encodeAndDeliverPCMData(pcm, captureTime);
        } else {
            self->pcm_->enqueuePCMData(pcm, captureTime, *format);
        }
    });
}

void AudioManager::startPCMDirectSilentAudioGeneration() {
    if (mode_ != AudioManagerMode::AMMODE_PCM_DIRECT || !pcm_) {
        // Outside mode 2, or without PCM state, the call only logs.
        OVLLogMessage(this, fmt::format("WARNING: {} requires the mode AMMODE_PCM_DIRECT, but is used in mode {},",
                                        "-[AudioManager startPCMDirectSilentAudioGeneration]", int(mode_)));
        return;
    }
    audioManagerSerialQueue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pcm_->startPCMDirectSilentAudioGeneration();
    });
}

void AudioManager::stopPCMDirectSilentAudioGeneration() {
    if (mode_ != AudioManagerMode::AMMODE_PCM_DIRECT || !pcm_) {
        OVLLogMessage(this, fmt::format("WARNING: {} requires the mode AMMODE_PCM_DIRECT, but is used in mode {},",
                                        "-[AudioManager stopPCMDirectSilentAudioGeneration]", int(mode_)));
        return;
    }
    audioManagerSerialQueue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pcm_->stopPCMDirectSilentAudioGeneration();
    });
}

void AudioManager::deliverAudioAACData(
    const uint8_t* data, size_t size, uint64_t captureTimeNSec, bool addADTSHeader,
    std::shared_ptr<const platform::AudioFormatDescription> formatDescription) {
    if (terminateOperation_) return;
    // Both ends of the window are inclusive.
    if (startSkipTime_.load() <= captureTimeNSec && captureTimeNSec <= endSkipTime_.load()) return;

    const StreamClock* clock = outputs_.clock.get();
    if (!outputs_.sink || !clock) return;
    const uint64_t start = clock->startPlaybackTime.load();
    // A start time of 0 means the stream has not started. Frames captured before the start plus
    // the accumulated acceleration lie before the stream's origin and are dropped.
    if (start == 0 || captureTimeNSec < start + clock->playbackAccelerationAccumulatedTime.load()) return;

    const size_t frameLength = size + (addADTSHeader ? kADTSHeaderSize : 0);
    // Only frames framed here are checked; a frame that carries its own header is passed on as is.
    if (addADTSHeader && frameLength > kMaxADTSFrameLength) return;
    platform::Bytes frame(frameLength);
    size_t offset = 0;
    if (addADTSHeader) {
        const auto header = adtsHeader(frameLength, numberChannels_);
        std::memcpy(frame.data(), header.data(), header.size());
        offset = header.size();
    }
    // With size 0 and a header, the frame is the 7 header bytes alone.
    if (size) std::memcpy(frame.data() + offset, data, size);

    // Read again: acceleration may have moved the stream clock meanwhile.
    const uint64_t origin = clock->startPlaybackTime.load() + clock->playbackAccelerationAccumulatedTime.load();
    if (captureTimeNSec < origin) return;
    // The PTS is measured from the origin: with a start of 1,000,000,000 ns and 50,000,000 ns of
    // acceleration, a frame captured at 1,100,000,000 ns gets a PTS of 50,000,000 ns.
    outputs_.sink->pushAudioDataChunk(std::move(frame), captureTimeNSec, captureTimeNSec - origin,
                                      std::move(formatDescription));
}

// One silent frame per frame duration of host time, each delivered once its whole
// duration has passed; a late run delivers the frames it missed.
void AudioManager::generateSilentAudioSinceCaptureTime(uint64_t since) {
    if (terminateOperation_) return;
    // One description serves every frame of this run.
    auto description = silentAudioFormatDescription();
    const uint64_t now = audioManagerSerialQueue_->clock().nowNanos();
    // A run where now is not past since delivers nothing, and the guard keeps the unsigned
    // subtraction from wrapping.
    const uint64_t count = now > since ? (now - since) / kFrameDurationNSec : 0;
    for (uint64_t i = 0; i < count; ++i) {
        // The frame already carries its header, hence false; each frame is stamped with the start
        // of its duration.
        deliverAudioAACData(kSilentFrame.data(), kSilentFrame.size(), since, false, description);
        since += kFrameDurationNSec;
    }
    // After the loop, since + duration > now, so the delay is positive. With since 0 and now
    // 50,000,000, 2 frames go out, since ends at 46,439,908, and the next run waits 19,659,862 ns.
    scheduleOnQueue(since + kFrameDurationNSec - now, &AudioManager::generateSilentAudioSinceCaptureTime,
                    since);
}

// Mode 1: sound is on, but the capture may deliver nothing (device missing, capture not
// running). Then the stream gets silence from where the captured sound ended, until
// captured frames arrive again.
void AudioManager::checkCapturedSoundSinceCaptureTime(uint64_t since) {
    if (terminateOperation_) return;
    const uint64_t now = audioManagerSerialQueue_->clock().nowNanos();
    // Captured frames are passed on from this queue too, so each is judged against all the
    // silence sent before it; the lock only guards the bookkeeping.
    bool capturedRecently = false;
    bool startsSilence = false;
    uint64_t from = 0;
    {
        std::lock_guard lock(capturedMutex_);
        // Sound counts as present only if a frame arrived within the last grace period; before the
        // first frame the stamp is 0, and silence follows.
        capturedRecently =
            lastCapturedArrivalNSec_ != 0 && now - lastCapturedArrivalNSec_ <= kCapturedSoundGraceNSec;
        if (capturedRecently) {
            // Sound is back: the next silence stretch will log again and restart from the last
            // captured frame's end.
            sendingFallbackSilence_ = false;
        } else {
            if (!sendingFallbackSilence_) {
                sendingFallbackSilence_ = startsSilence = true;
                // A new stretch never starts before the end of the last captured frame.
                since = std::max(since, lastCapturedEndNSec_);
            }
            // from is where this run's silence starts; the loop below advances since only over
            // frames whose whole duration has passed.
            from = since;
            while (since + kFrameDurationNSec <= now) since += kFrameDurationNSec;
            // From here on, deliverAudioSample drops captured frames stamped before this time.
            fallbackSilenceEndNSec_ = since;
        }
    }
    if (capturedRecently) {
        // Argument 0: when silence resumes, the max above makes since the last captured frame's
        // end.
        scheduleOnQueue(kCapturedSoundGraceNSec, &AudioManager::checkCapturedSoundSinceCaptureTime, 0);
        return;
    }
    if (startsSilence)
        OVLLogMessage(this, "WARNING: no sound arrives from the capture device, sending silence instead.");
    auto description = silentAudioFormatDescription();
    // Delivered outside the lock. Starting at 1,000,000,000 with now at 1,050,000,000, frames go
    // out at 1,000,000,000 and 1,023,219,954, since ends at 1,046,439,908, and the next check
    // comes 19,659,862 ns later.
    for (uint64_t t = from; t < since; t += kFrameDurationNSec)
        deliverAudioAACData(kSilentFrame.data(), kSilentFrame.size(), t, false, description);
    scheduleOnQueue(since + kFrameDurationNSec - now, &AudioManager::checkCapturedSoundSinceCaptureTime,
                    since);
}

}  // namespace orv
