/*
 * Converts 16-bit PCM to AAC for the audio manager's modes 2 and 3, running every step on the
 * manager's queue through the Host callbacks. Encoder output goes back through host.deliver with
 * the encoder's format description, so setupPcmToAacEncoder must run before any encoding, and
 * after disposeConverter encoding stops. Mode 2 encodes PCM as it arrives in whole encoder-input
 * packets, carries leftover bytes to the next call, and can fill gaps with zeros from a repeating
 * generator. Mode 3 writes PCM into a time-positioned PCMDataBuffer by arrival time and queues
 * buffers of whole packets; a startup step and a delivery timeout push buffered spans out even
 * when no PCM arrives.
 */
#include "app/pipeline/AudioManagerPCM.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/pipeline/AudioManager.h"
#include "platform/RunLoop.h"

namespace orv {

namespace {

// Seconds to nanoseconds, rounded: 0.5 gives 500,000,000.
uint64_t seconds(double s) { return uint64_t(std::llround(s * 1e9)); }

}  // namespace

AudioManagerPCM::AudioManagerPCM(AudioManagerMode mode, uint32_t numberChannels, double sampleRate, Host host)
    : mode_(mode), numberChannels_(numberChannels), sampleRate_(sampleRate), host_(std::move(host)) {}

AudioManagerPCM::~AudioManagerPCM() = default;

// Counts whole frames, then truncates to nanoseconds: 4,096 bytes of stereo at 44,100 Hz are 1,024
// frames, or 23,219,954.6 ns, returned as 23,219,954.
uint64_t AudioManagerPCM::durationNSecRepresentedByBytes(uint64_t bytes, uint32_t channels, double sampleRate) {
    if (channels == 0 || sampleRate <= 0) return 0;
    const uint64_t frames = bytes / (uint64_t(channels) * 2);
    return uint64_t(double(frames) / sampleRate * 1e9);
}

// The inverse also truncates: 23,219,954 ns at 44,100 Hz is 1,023.99998 frames, so 1,023 frames
// and 4,092 bytes of stereo, one frame short.
uint64_t AudioManagerPCM::bytesForDuration(uint64_t durationNSec, uint32_t channels, double sampleRate) {
    const uint64_t frames = uint64_t(double(durationNSec) * sampleRate / 1e9);
    return frames * channels * 2;
}

uint64_t AudioManagerPCM::byteSizeOfBuffer(const PCMDataBuffer& buffer) const {
    // Durations are truncated to whole nanoseconds; rounding gets the frame count back,
    // where truncating again would lose the last frame and with it the last packet.
    const uint64_t duration = buffer.endCaptureTime() - buffer.startCaptureTime();
    const uint64_t frames = uint64_t(std::llround(double(duration) * sampleRate_ / 1e9));
    // Capped at the buffer's capacity, so a long time span never reads past its bytes.
    return std::min<uint64_t>(frames * numberChannels_ * 2, buffer.maxSize());
}

// Every time here comes from the manager's queue clock.
uint64_t AudioManagerPCM::nowNanos() const { return host_.queue->clock().nowNanos(); }

bool AudioManagerPCM::setStartupSilenceDuration(double seconds) {
    // Rejects zero, negative values and NaN, since NaN fails every comparison.
    if (!(seconds > 0)) return false;
    startupSilenceDuration_ = seconds;
    return true;
}

bool AudioManagerPCM::setDeliveryTimeoutSec(double seconds) {
    if (!(seconds > 0)) return false;
    deliveryTimeoutSec_ = seconds;
    return true;
}

// ---- converter ----

bool AudioManagerPCM::setupPcmToAacEncoder() {
    // Made at the manager's rate and channel count; the callback hands each encoded output on.
    pcmToAacConverter_ = platform::AacEncoder::create(
        int(sampleRate_), int(numberChannels_), kEncodeBitRate,
        [this](platform::AudioSampleBuffer sample) {
            // Empty output carries nothing to deliver.
            if (!sample.dataBuffer || sample.dataBuffer->empty()) return;
            // Output longer than kAacEncoderOutputBufferSize is logged and dropped instead of
            // delivered.
            if (sample.dataBuffer->size() > kAacEncoderOutputBufferSize) {
                host_.log(fmt::format("ERROR: cannot convert audio packet from PCM to AAC, status {}. Dropping audio data.",
                                      sample.dataBuffer->size()));
                return;
            }
            // host.deliver adds the ADTS header and applies the manager's skip window and
            // stream-clock checks.
            host_.deliver(sample.dataBuffer->data(), sample.dataBuffer->size(), sample.presentationTimeNSec,
                          formatDescription_);
        });
    if (!pcmToAacConverter_) {
        host_.log("ERROR: cannot create a PCM to AAC converter");
        // Cleared so no description outlives a failed setup.
        formatDescription_.reset();
        return false;
    }
    formatDescription_ = pcmToAacConverter_->formatDescription();
    return true;
}

void AudioManagerPCM::disposeConverter() {
    // After this every encode returns early, because the converter is null.
    pcmToAacConverter_.reset();
    formatDescription_.reset();
}

// One packet of PCM in; the encoder's AAC frames go out stamped with the time of their
// first sample, on the time line the packets' capture times set.
void AudioManagerPCM::encodePCMPacketToAACAndDeliverWithCaptureTime(const uint8_t* packet, uint32_t channels,
                                                                   uint64_t t) {
    // A channel count of 0 would divide by zero below.
    if (host_.terminating() || !pcmToAacConverter_ || channels == 0) return;
    // The packet is interleaved 16-bit samples: bytes / 2 gives samples, and / channels gives
    // frames.
    const size_t frames = kAacEncoderInputBufferSize / 2 / channels;
    int16_t samples[kAacEncoderInputBufferSize / 2];
    // Copies exactly one packet; every caller here passes a pointer to a whole packet.
    std::memcpy(samples, packet, kAacEncoderInputBufferSize);
    pcmToAacConverter_->encode(samples, frames, t);
}

bool AudioManagerPCM::acceptsFormat(const platform::AudioFormatDescription& format) {
    // Rates are compared rounded to whole hertz, so 44,099.6 matches 44,100.
    if (format.bitsPerChannel == 16 && format.channelsPerFrame == numberChannels_ &&
        std::lround(format.sampleRate) == std::lround(sampleRate_))
        return true;
    // The encoder and every ADTS header say 16-bit at this rate and channel count: other
    // PCM would come out as noise at the wrong speed.
    host_.log(fmt::format("WARNING: PCM of {} bits, {} channels at {} Hz cannot be converted to {} channels at {} Hz. "
                          "Dropping data.",
                          format.bitsPerChannel, format.channelsPerFrame, format.sampleRate, numberChannels_,
                          sampleRate_));
    return false;
}

// ---- mode 2 ----

void AudioManagerPCM::encodeAndDeliverPCMData(const platform::Bytes& pcm, uint64_t t) {
    // Uses the last format recorded by setPcmDirectASBD, falling back to the manager's own when
    // none is set.
    const uint32_t channels = pcmDirectASBD_.channelsPerFrame ? pcmDirectASBD_.channelsPerFrame : numberChannels_;
    const double rate = pcmDirectASBD_.sampleRate > 0 ? pcmDirectASBD_.sampleRate : sampleRate_;
    platform::Bytes data;
    if (!leftoverPCMBytes_.empty()) {
        data.reserve(leftoverPCMBytes_.size() + pcm.size());
        data = std::move(leftoverPCMBytes_);
        data.insert(data.end(), pcm.begin(), pcm.end());
        // The leftover bytes came before this PCM, so the time line moves back by their duration,
        // clamped at 0.
        const uint64_t back = durationNSecRepresentedByBytes(data.size() - pcm.size(), channels, rate);
        t = t > back ? t - back : 0;
    } else {
        data = pcm;
    }
    // Only whole packets go to the encoder; the remainder waits for the next call, where its time
    // is derived again from that call's capture time.
    const size_t whole = data.size() / kAacEncoderInputBufferSize * kAacEncoderInputBufferSize;
    leftoverPCMBytes_.assign(data.begin() + std::ptrdiff_t(whole), data.end());
    const uint64_t packetDuration = durationNSecRepresentedByBytes(kAacEncoderInputBufferSize, channels, rate);
    for (size_t offset = 0; offset < whole; offset += kAacEncoderInputBufferSize) {
        encodePCMPacketToAACAndDeliverWithCaptureTime(data.data() + offset, channels, t);
        t += packetDuration;
    }
    // Marks the end of the encoded packets, leftover excluded; the silence generator fills from
    // here, and a skip moves it.
    nextPCMDirectCaptureTimeNSec_ = t;
}

void AudioManagerPCM::startPCMDirectSilentAudioGeneration() {
    isGeneratingPCMDirectSilentAudio_ = true;
    // The first run comes one chunk duration from now; each run schedules the next until stopped
    // or terminating.
    host_.schedule(kPCMDirectSilentAudioChunkDurationNSec, [](AudioManagerPCM& self) { self.generatePCMDirectSilentAudio(); });
}

void AudioManagerPCM::generatePCMDirectSilentAudio() {
    if (host_.terminating() || !isGeneratingPCMDirectSilentAudio_) return;
    const uint64_t now = nowNanos();
    // No sound yet: the gap to fill starts now, not at the clock's origin.
    if (nextPCMDirectCaptureTimeNSec_ == 0) nextPCMDirectCaptureTimeNSec_ = now;
    if (nextPCMDirectCaptureTimeNSec_ < now) {
        const uint32_t channels = pcmDirectASBD_.channelsPerFrame ? pcmDirectASBD_.channelsPerFrame : numberChannels_;
        const double rate = pcmDirectASBD_.sampleRate > 0 ? pcmDirectASBD_.sampleRate : sampleRate_;
        // Rounded down to whole packets, so a gap shorter than one packet waits for a later run.
        uint64_t size = bytesForDuration(now - nextPCMDirectCaptureTimeNSec_, channels, rate);
        size = size / kAacEncoderInputBufferSize * kAacEncoderInputBufferSize;
        if (size >= kAacEncoderInputBufferSize) {
            // The leftover PCM goes at the front of the silence instead of being prepended inside
            // encodeAndDeliverPCMData, which would move the time back; clear leaves the moved-from
            // vector empty.
            platform::Bytes bytes = std::move(leftoverPCMBytes_);
            leftoverPCMBytes_.clear();
            if (bytes.size() > size) bytes.resize(size);
            // Cut to the gap's size if longer, otherwise padded with zeros.
            bytes.resize(size, 0);
            // This moves nextPCMDirectCaptureTimeNSec_ past the silence, so the next run fills
            // only new gaps.
            encodeAndDeliverPCMData(bytes, nextPCMDirectCaptureTimeNSec_);
        }
    }
    host_.schedule(kPCMDirectSilentAudioChunkDurationNSec, [](AudioManagerPCM& self) { self.generatePCMDirectSilentAudio(); });
}

// ---- mode 3 ----

void AudioManagerPCM::startBuffering(uint64_t timeNSec) {
    // The first buffer starts at the stream's start time; PCM is later placed in it by arrival
    // time.
    currentPCMDataBuffer_ = std::make_unique<PCMDataBuffer>(timeNSec, int32_t(numberChannels_));
    // Startup silence is measured from that same start.
    deliverInitialSilentAudio(startupSilenceDuration_);
}

void AudioManagerPCM::enqueuePCMData(const platform::Bytes& pcm, uint64_t, const platform::AudioFormatDescription&) {
    if (!currentPCMDataBuffer_ || !host_.streamStarted()) return;
    // Timed on arrival: capture times of PCM are not trusted here.
    uint64_t dataStart = nowNanos();
    const uint8_t* source = pcm.data();
    uint64_t size = pcm.size();
    const uint64_t bufferStart = currentPCMDataBuffer_->startCaptureTime();
    // PCM arriving before the buffer's start loses its head: arriving 10 ms early at 44,100 Hz
    // stereo cuts 441 frames, or 1,764 bytes. PCM lying wholly before the start is dropped.
    if (dataStart < bufferStart) {
        const uint64_t cut = bytesForDuration(bufferStart - dataStart, numberChannels_, sampleRate_);
        if (cut >= size) return;
        source += cut;
        size -= cut;
        dataStart = bufferStart;
    }
    // The byte offset of the data's time within the buffer; bytes between the written end and here
    // are delivered as the buffer holds them.
    uint64_t offset = bytesForDuration(dataStart - bufferStart, numberChannels_, sampleRate_);
    if (offset + size > currentPCMDataBuffer_->maxSize()) {
        host_.log("Insufficient space in the current pcmDataBuffer. Deliver this buffer and create a new one.");
        const uint64_t maxSize = currentPCMDataBuffer_->maxSize();
        const PCMDataBuffer* before = currentPCMDataBuffer_.get();
        // Hands over the span up to the data's position; the buffer is replaced only if that span
        // reaches one packet.
        enqueueCurrentPCMDataBufferOfByteSize(offset);
        if (currentPCMDataBuffer_.get() != before) {
            // The bytes keep their time in the new buffer: behind the bytes it took over, or
            // past the silence when the gap was longer than a buffer. Only what still does not
            // fit goes to its start.
            const uint64_t newStart = currentPCMDataBuffer_->startCaptureTime();
            if (offset <= maxSize)
                offset %= kAacEncoderInputBufferSize;
            else
                offset = dataStart > newStart ? bytesForDuration(dataStart - newStart, numberChannels_, sampleRate_) : 0;
            // If it still does not fit, the data goes to the buffer's start.
            if (offset + size > currentPCMDataBuffer_->maxSize()) offset = 0;
        }
        // Whatever does not fit is dropped.
        size = std::min<uint64_t>(size, currentPCMDataBuffer_->maxSize() - offset);
    }
    std::memcpy(currentPCMDataBuffer_->data() + offset, source, size);
    // Whole packets go to the queue; the remainder becomes the start of the next buffer.
    enqueueCurrentPCMDataBufferOfByteSize(offset + size);
    // Queued buffers are encoded on the queue's next turn.
    host_.schedule(0, [](AudioManagerPCM& self) { self.deliverPCMDataBuffersQueue(); });
}

void AudioManagerPCM::enqueueCurrentPCMDataBufferOfByteSize(uint64_t byteSize) {
    if (!currentPCMDataBuffer_) return;
    const uint64_t maxSize = currentPCMDataBuffer_->maxSize();
    if (byteSize > maxSize) {
        host_.log(fmt::format("WARNING: Cannot deliver {} bytes from the PCM buffer, delivering {}", byteSize, maxSize));
        byteSize = maxSize;
    }
    // With less than one packet, the buffer stays current and nothing is queued.
    if (byteSize < kAacEncoderInputBufferSize) return;
    const uint64_t leftover = byteSize % kAacEncoderInputBufferSize;
    byteSize -= leftover;
    auto filled = std::move(currentPCMDataBuffer_);
    // The end time tells byteSizeOfBuffer how many bytes the queued buffer holds.
    filled->setEndCaptureTime(filled->startCaptureTime() +
                              durationNSecRepresentedByBytes(byteSize, numberChannels_, sampleRate_));
    // The next buffer begins where the filled one ends and gets the bytes past its last whole
    // packet.
    currentPCMDataBuffer_ = std::make_unique<PCMDataBuffer>(filled->endCaptureTime(), sampleRate_,
                                                            int32_t(numberChannels_), filled->data() + byteSize,
                                                            size_t(leftover));
    pcmDataBuffersQueue_.push_back(std::move(filled));
}

void AudioManagerPCM::deliverPCMDataTillTime(uint64_t timeNSec) {
    // Delivers the buffer's span up to timeNSec whether or not PCM was written into it, provided
    // the span reaches one packet.
    if (currentPCMDataBuffer_ && currentPCMDataBuffer_->startCaptureTime() < timeNSec) {
        const uint64_t bytes =
            bytesForDuration(timeNSec - currentPCMDataBuffer_->startCaptureTime(), numberChannels_, sampleRate_);
        if (bytes >= kAacEncoderInputBufferSize) enqueueCurrentPCMDataBufferOfByteSize(bytes);
    }
    // Delivery is scheduled even when nothing was queued here; an empty queue costs one pass.
    host_.schedule(0, [](AudioManagerPCM& self) { self.deliverPCMDataBuffersQueue(); });
}

void AudioManagerPCM::deliverPCMDataBuffersQueue() {
    const uint64_t packetDuration =
        durationNSecRepresentedByBytes(kAacEncoderInputBufferSize, numberChannels_, sampleRate_);
    while (!pcmDataBuffersQueue_.empty()) {
        auto buffer = std::move(pcmDataBuffersQueue_.front());
        pcmDataBuffersQueue_.pop_front();
        // Size and times come from the buffer's start and end, and each packet is stamped one
        // packet duration after the one before.
        const uint64_t size = byteSizeOfBuffer(*buffer);
        uint64_t t = buffer->startCaptureTime();
        for (uint64_t offset = 0; offset + kAacEncoderInputBufferSize <= size; offset += kAacEncoderInputBufferSize) {
            encodePCMPacketToAACAndDeliverWithCaptureTime(buffer->data() + offset, numberChannels_, t);
            t += packetDuration;
        }
    }
}

void AudioManagerPCM::deliverInitialSilentAudio(double d) {
    // At most 0.5 s per step, measured from the current buffer's start.
    if (d > 0 && currentPCMDataBuffer_)
        deliverPCMDataTillTime(currentPCMDataBuffer_->startCaptureTime() + seconds(std::min(d, 0.5)));
    // Longer silence continues 0.5 s later with 0.5 s less, and the final step starts the
    // delivery-timeout checks. With 1.2 s: one step now, another after 0.5 s with 0.7 s left, then
    // the timeout checks.
    if (d > 1.0) {
        host_.schedule(seconds(0.5), [d](AudioManagerPCM& self) { self.deliverInitialSilentAudio(d - 0.5); });
    } else {
        host_.schedule(seconds(deliveryTimeoutSec_), [](AudioManagerPCM& self) { self.testForDeliveryTimeout(); });
    }
}

void AudioManagerPCM::testForDeliveryTimeout() {
    if (host_.terminating()) return;
    const uint64_t now = nowNanos();
    // Everything older than the timeout is pushed out, so buffered sound goes out even when no PCM
    // arrives; the guard keeps the subtraction from wrapping.
    const uint64_t lag = seconds(deliveryTimeoutSec_);
    if (now > lag) deliverPCMDataTillTime(now - lag);
    // Repeats every timeout period until the manager terminates.
    host_.schedule(lag, [](AudioManagerPCM& self) { self.testForDeliveryTimeout(); });
}

void AudioManagerPCM::skipBufferedFromTime(uint64_t startNSec, uint64_t endNSec) {
    // Delivers up to the window's start, then restarts the current buffer at the window's end, so
    // later PCM is placed after the window.
    deliverPCMDataTillTime(startNSec);
    if (!currentPCMDataBuffer_) return;
    currentPCMDataBuffer_->setStartCaptureTime(endNSec);
    currentPCMDataBuffer_->setEndCaptureTime(endNSec);
}

}  // namespace orv
