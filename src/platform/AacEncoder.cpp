/*
 * Wraps FFmpeg's AAC encoder. create opens a planar-float context with a global header and
 * preallocates one frame and one packet. encode turns interleaved 16-bit PCM into whole encoder
 * frames and keeps any remainder in pending_. Each frame is sent and its packets are drained into
 * the output callback. Times come from a running sample count anchored to the host clock, and the
 * anchor moves only when a capture time drifts past the resync threshold.
 */
#include "platform/AacEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cstdlib>

namespace orv::platform {

std::unique_ptr<AacEncoder> AacEncoder::create(int sampleRate, int channels, int bitRate, Output output) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    // Only mono or stereo is accepted; a missing encoder or a rate of zero or below returns null
    // before anything is allocated.
    if (!codec || channels < 1 || channels > 2 || sampleRate <= 0) return nullptr;
    std::unique_ptr<AacEncoder> enc(new AacEncoder());
    enc->output_ = std::move(output);
    enc->sampleRate_ = sampleRate;
    enc->channels_ = channels;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return nullptr;
    enc->context_ = ctx;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = sampleRate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->bit_rate = bitRate;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->time_base = AVRational{1, sampleRate};
    // Raw access units; the configuration goes to extradata instead of ADTS headers.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(ctx, codec, nullptr) < 0) return nullptr;
    // An encoder that leaves frame_size at 0 gets 1024 samples per frame.
    enc->frameSize_ = ctx->frame_size > 0 ? ctx->frame_size : 1024;
    if (ctx->extradata && ctx->extradata_size >= 2) {
        // FFmpeg appends an explicit "no SBR" extension; receivers expect the plain two
        // bytes of AAC LC (12 10 for 44,100 Hz stereo).
        enc->audioSpecificConfig_.assign(ctx->extradata, ctx->extradata + 2);
    }
    enc->formatDescription_ =
        AudioFormatDescription::aac(sampleRate, uint32_t(channels), enc->audioSpecificConfig_);
    enc->frame_ = av_frame_alloc();
    enc->packet_ = av_packet_alloc();
    if (!enc->frame_ || !enc->packet_) return nullptr;
    enc->frame_->format = ctx->sample_fmt;
    enc->frame_->nb_samples = enc->frameSize_;
    enc->frame_->sample_rate = sampleRate;
    if (av_channel_layout_copy(&enc->frame_->ch_layout, &ctx->ch_layout) < 0) return nullptr;
    if (av_frame_get_buffer(enc->frame_, 0) < 0) return nullptr;
    return enc;
}

AacEncoder::~AacEncoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

uint64_t AacEncoder::timeOfSample(int64_t sampleIndex) const {
    // Multiplying before dividing keeps sub-second precision: at 44,100 Hz, sample 1024 maps to
    // 23,219,954 ns after the anchor.
    return uint64_t(anchorNanos_ + sampleIndex * 1'000'000'000 / sampleRate_);
}

void AacEncoder::encode(const int16_t* pcm, size_t frames, uint64_t captureTimeNanos) {
    if (!pcm || frames == 0) return;
    // The index of the first new sample counts frames already sent plus the leftover samples in
    // pending_, divided by the channel count.
    const int64_t firstIndex = samplesIn_ + int64_t(pending_.size() / size_t(channels_));
    const int64_t expected = anchored_ ? int64_t(timeOfSample(firstIndex)) : 0;
    // With the 40 ms threshold, a block that arrives 10 ms off keeps the old anchor. A block 50 ms
    // off moves the anchor so that this block's first sample maps to its capture time.
    if (!anchored_ || std::llabs(int64_t(captureTimeNanos) - expected) > kResyncThresholdNanos) {
        anchorNanos_ = int64_t(captureTimeNanos) - firstIndex * 1'000'000'000 / sampleRate_;
        anchored_ = true;
    }
    pending_.insert(pending_.end(), pcm, pcm + frames * size_t(channels_));
    const size_t perFrame = size_t(frameSize_) * size_t(channels_);
    size_t offset = 0;
    while (pending_.size() - offset >= perFrame) {
        // If the encoder still holds the frame's buffer, this gives the frame a new one; on
        // failure the unconverted samples stay in pending_.
        if (av_frame_make_writable(frame_) < 0) break;
        const int16_t* src = pending_.data() + offset;
        for (int ch = 0; ch < channels_; ++ch) {
            auto* dst = reinterpret_cast<float*>(frame_->data[ch]);
            // Deinterleaves into one float plane per channel, scaling by 1/32768 into [-1, 1).
            for (int i = 0; i < frameSize_; ++i) dst[i] = float(src[size_t(i) * channels_ + ch]) / 32768.0f;
        }
        offset += perFrame;
        sendFrame();
    }
    // Consumed frames are erased in one step, leaving only the short tail.
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(offset));
}

void AacEncoder::sendFrame() {
    // pts counts samples, which matches the 1/sampleRate time base; the count advances even when
    // sending fails.
    frame_->pts = samplesIn_;
    samplesIn_ += frameSize_;
    if (avcodec_send_frame(context_, frame_) < 0) return;
    receivePackets();
}

void AacEncoder::receivePackets() {
    // Drains every ready packet. Because of the encoder's delay, the first frames may yield none.
    while (avcodec_receive_packet(context_, packet_) == 0) {
        AudioSampleBuffer sample;
        sample.dataBuffer = std::make_shared<const Bytes>(packet_->data, packet_->data + packet_->size);
        // The encoder's priming makes the first packets start before sample 0.
        sample.presentationTimeNSec = timeOfSample(packet_->pts);
        sample.formatDescription = formatDescription_;
        av_packet_unref(packet_);
        if (output_) output_(std::move(sample));
    }
}

}  // namespace orv::platform
