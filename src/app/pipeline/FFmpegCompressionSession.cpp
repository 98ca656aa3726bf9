/*
 * Encodes NV12 pixel buffers to H.264 through FFmpeg, either on a VA-API device with a pool of
 * hardware surfaces or with libx264. create picks the encoder and, for hardware, opens the device
 * and frame pool. prepareToEncodeFrames then opens the codec context with the stored properties
 * and data rate. encodeFrame sends one frame and drains every ready packet, matching each to the
 * nanosecond time and context kept in pending_ under its microsecond pts, and hands the samples to
 * the callback only after mutex_ is released. completeFrames flushes the encoder once, after which
 * encodeFrame fails with EINVAL.
 */
#include "app/pipeline/FFmpegCompressionSession.h"

#include <algorithm>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace orv {

namespace {

// encodeFrameLocked divides nanosecond times by 1000 to fit this base, and drainPackets multiplies
// back: 33,366,667 ns becomes pts 33,366, and a packet with no pending entry reports 33,366,000
// ns.
constexpr AVRational kCodecTimeBase{1, 1000000};  // microseconds
// Used as gop_size when the properties give a maximum key-frame interval of 0; it counts frames,
// so key frames come at most 250 frames apart, about 8.3 s at 30 fps.
constexpr int kDefaultKeyFrameInterval = 250;
// Surfaces preallocated in the VA-API frame pool; encodeFrameLocked takes one for each frame with
// av_hwframe_get_buffer.
constexpr int kHardwareFramePoolSize = 16;

// Full-range BT.601 (JPEG) matrix from sRGB screens, as capture converts; see H264EncoderX264.
void setColourDescription(AVCodecContext* c) {
    c->color_range = AVCOL_RANGE_JPEG;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_SMPTE170M;
}

// Tries the render nodes in sorted order (renderD128 before renderD129) and returns the first that
// opens as a VA-API device. It returns null when /dev/dri is missing or unreadable, because the
// error code just ends the loop, or when no node opens.
AVBufferRef* openVAAPIDevice() {
    std::vector<std::filesystem::path> nodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().rfind("renderD", 0) == 0) nodes.push_back(entry.path());
    }
    std::sort(nodes.begin(), nodes.end());
    for (const auto& node : nodes) {
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) == 0)
            return device;
    }
    return nullptr;
}

}  // namespace

// Walks every codec libavcodec has registered; the opaque iterator starts null, and
// av_codec_iterate returns null after the last one.
std::vector<std::string> FFmpegCompressionSession::h264EncoderNames() {
    std::vector<std::string> names;
    void* it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it)) {
        if (c->id == AV_CODEC_ID_H264 && av_codec_is_encoder(c)) names.emplace_back(c->name);
    }
    return names;
}

std::unique_ptr<FFmpegCompressionSession> FFmpegCompressionSession::create(uint32_t width, uint32_t height,
                                                                           bool hwAccelerated,
                                                                           OutputCallback callback) {
    // A zero dimension is refused before any FFmpeg object is made.
    if (width == 0 || height == 0) return nullptr;
    std::unique_ptr<FFmpegCompressionSession> session(
        new FFmpegCompressionSession(width, height, hwAccelerated, std::move(callback)));
    // Each early null return below drops the session, and its destructor releases whatever was
    // already allocated.
    session->codec_ = avcodec_find_encoder_by_name(hwAccelerated ? "h264_vaapi" : "libx264");
    if (!session->codec_) return nullptr;
    if (hwAccelerated) {
        session->device_ = openVAAPIDevice();
        if (!session->device_) return nullptr;
        // The pool holds NV12 surfaces at the session's size, matching the planes
        // encodeFrameLocked uploads into them.
        session->framesContext_ = av_hwframe_ctx_alloc(session->device_);
        if (!session->framesContext_) return nullptr;
        auto* frames = reinterpret_cast<AVHWFramesContext*>(session->framesContext_->data);
        frames->format = AV_PIX_FMT_VAAPI;
        frames->sw_format = AV_PIX_FMT_NV12;
        frames->width = int(width);
        frames->height = int(height);
        frames->initial_pool_size = kHardwareFramePoolSize;
        if (av_hwframe_ctx_init(session->framesContext_) < 0) return nullptr;
    }
    session->packet_ = av_packet_alloc();
    if (!session->packet_) return nullptr;
    return session;
}

// Only stores settings; create makes the FFmpeg objects, and openCodec makes the codec context.
// scaler_ is sized to the encode size.
FFmpegCompressionSession::FFmpegCompressionSession(uint32_t width, uint32_t height, bool hwAccelerated,
                                                   OutputCallback callback)
    : width_(width),
      height_(height),
      hwAccelerated_(hwAccelerated),
      callback_(std::move(callback)),
      scaler_(width, height) {}

FFmpegCompressionSession::~FFmpegCompressionSession() {
    // The lock keeps teardown from overlapping a call that holds the session. The codec context
    // holds its own reference to the frame pool and is freed before the pool and device references
    // are dropped.
    std::lock_guard lock(mutex_);
    closeCodec();
    av_packet_free(&packet_);
    av_buffer_unref(&framesContext_);
    av_buffer_unref(&device_);
}

void FFmpegCompressionSession::setProperties(const Properties& properties) {
    std::lock_guard lock(mutex_);
    properties_ = properties;
}

void FFmpegCompressionSession::setDataRate(uint64_t averageBitRate, uint64_t dataRateLimitBytesPerSecond) {
    std::lock_guard lock(mutex_);
    // The rates are always stored so the next openCodec uses them; with no open context, nothing
    // else happens.
    averageBitRate_ = averageBitRate;
    dataRateLimit_ = dataRateLimitBytesPerSecond;
    if (context_) {
        if (hwAccelerated_) {
            // VA-API takes its rate control only when it opens: reopen before the next frame.
            rateChangePending_ = true;
        } else {
            // FFmpeg's libx264 wrapper reconfigures the open encoder on the next frame.
            applyDataRate();
        }
    }
}

// Turns bytes per second into bits: a limit of 1,000,000 B/s gives rc_max_rate 8,000,000 and an
// equal buffer size. The buffer is capped at INT32_MAX because the field is an int.
// averageBitRate_ is passed as it stands.
void FFmpegCompressionSession::applyDataRate() {
    context_->bit_rate = int64_t(averageBitRate_);
    context_->rc_max_rate = int64_t(dataRateLimit_ * 8);
    context_->rc_buffer_size = int(std::min<uint64_t>(dataRateLimit_ * 8, INT32_MAX));
}

bool FFmpegCompressionSession::prepareToEncodeFrames() {
    std::lock_guard lock(mutex_);
    // The codec opens only once; a later call with an open context returns true without reopening.
    // A failed open leaves context_ null, so the next call tries again.
    return context_ || openCodec();
}

bool FFmpegCompressionSession::openCodec() {
    context_ = avcodec_alloc_context3(codec_);
    if (!context_) return false;
    context_->width = int(width_);
    context_->height = int(height_);
    context_->time_base = kCodecTimeBase;
    // An expected rate of 0 is raised to 1 fps so the rational stays valid.
    context_->framerate = AVRational{int(std::max<uint32_t>(1, properties_.expectedFrameRate)), 1};
    // Two B-frames only when reordering is allowed; otherwise packets come out in input order.
    context_->max_b_frames = properties_.allowFrameReordering ? 2 : 0;
    context_->gop_size =
        properties_.maxKeyFrameInterval ? int(properties_.maxKeyFrameInterval) : kDefaultKeyFrameInterval;
    context_->profile = FF_PROFILE_H264_HIGH;
    setColourDescription(context_);
    applyDataRate();
    if (hwAccelerated_) {
        context_->pix_fmt = AV_PIX_FMT_VAAPI;
        context_->hw_frames_ctx = av_buffer_ref(framesContext_);
        if (properties_.realTime) av_opt_set_int(context_->priv_data, "async_depth", 1, 0);
    } else {
        context_->pix_fmt = AV_PIX_FMT_NV12;
        av_opt_set(context_->priv_data, "preset", "superfast", 0);
        if (properties_.realTime) av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
        av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
    }
    // On failure the half-set context is freed and context_ becomes null again.
    if (avcodec_open2(context_, codec_, nullptr) < 0) {
        avcodec_free_context(&context_);
        return false;
    }
    // A new context can encode, so the flushed state left by a previous one is cleared.
    flushed_ = false;
    return true;
}

void FFmpegCompressionSession::closeCodec() { avcodec_free_context(&context_); }

// Frames sent to the encoder whose packets have not come out yet.
uint32_t FFmpegCompressionSession::numberOfPendingFrames() const {
    std::lock_guard lock(mutex_);
    return uint32_t(pending_.size());
}

int FFmpegCompressionSession::encodeFrame(const platform::PixelBuffer& pixelBuffer, uint64_t ptsNSec,
                                          bool forceKeyFrame, const FrameContext& frameContext,
                                          uint32_t* infoFlags) {
    // The encode runs under mutex_, and the callback runs only after it is released, so a callback
    // may call into the session without blocking on the non-recursive mutex.
    if (infoFlags) *infoFlags = 0;
    std::vector<Output> outputs;
    const int status = encodeFrameLocked(pixelBuffer, ptsNSec, forceKeyFrame, frameContext, outputs);
    deliver(outputs);
    return status;
}

int FFmpegCompressionSession::encodeFrameLocked(const platform::PixelBuffer& pixelBuffer, uint64_t ptsNSec,
                                                bool forceKeyFrame, const FrameContext& frameContext,
                                                std::vector<Output>& outputs) {
    std::lock_guard lock(mutex_);
    // Refused before the codec is open and after completeFrames.
    if (!context_ || flushed_) return AVERROR(EINVAL);
    // For a VA-API rate change, the old encoder is flushed with a null frame, and its remaining
    // packets go into outputs before it is closed and reopened with the new rates, so frames
    // already sent still come out.
    if (rateChangePending_) {
        rateChangePending_ = false;
        avcodec_send_frame(context_, nullptr);
        drainPackets(outputs);
        closeCodec();
        if (!openCodec()) return AVERROR(EINVAL);
    }

    // A null from the scaler rejects the frame before anything is allocated.
    const platform::PixelBuffer* source = scaler_.fit(pixelBuffer);
    if (!source) return AVERROR(EINVAL);
    AVFrame* input = av_frame_alloc();
    if (!input) return AVERROR(ENOMEM);
    // Not reference counted: the encoder copies the planes before send returns.
    input->format = AV_PIX_FMT_NV12;
    input->width = int(width_);
    input->height = int(height_);
    input->data[0] = const_cast<uint8_t*>(source->baseAddressOfPlane(0));
    input->linesize[0] = source->bytesPerRowOfPlane(0);
    input->data[1] = const_cast<uint8_t*>(source->baseAddressOfPlane(1));
    input->linesize[1] = source->bytesPerRowOfPlane(1);
    input->color_range = AVCOL_RANGE_JPEG;

    AVFrame* frame = input;
    AVFrame* hwFrame = nullptr;
    int status = 0;
    // The hardware path uploads the NV12 planes into a pool surface and sends that surface. Any
    // failure leaves status negative, so nothing is sent.
    if (hwAccelerated_) {
        hwFrame = av_frame_alloc();
        status = hwFrame ? av_hwframe_get_buffer(framesContext_, hwFrame, 0) : AVERROR(ENOMEM);
        if (status == 0) status = av_hwframe_transfer_data(hwFrame, input, 0);
        frame = hwFrame;
    }
    if (status == 0) {
        // pending_ keeps the full nanosecond time and the caller's context under this pts until
        // its packet comes out. The entry is removed again if the encoder refuses the frame.
        const int64_t pts = int64_t(ptsNSec / 1000);
        frame->pts = pts;
        frame->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        pending_[pts] = PendingFrame{ptsNSec, frameContext};
        status = avcodec_send_frame(context_, frame);
        if (status < 0) pending_.erase(pts);
    }
    // Both frames are freed on every path; on the software path hwFrame is still null, which
    // av_frame_free accepts.
    av_frame_free(&hwFrame);
    av_frame_free(&input);
    if (status < 0) return status;
    // A successful send may already make packets ready, so they are collected now rather than with
    // the next frame.
    drainPackets(outputs);
    return 0;
}

// Outside the lock: the callback hands the sample on to the packagers.
void FFmpegCompressionSession::deliver(std::vector<Output>& outputs) {
    // Every output reaches the callback, failed conversions included: a missing sample is passed
    // as null with the INVALIDDATA status.
    if (!callback_) return;
    for (auto& output : outputs)
        callback_(output.status, 0, output.sample ? &*output.sample : nullptr, output.context);
}

void FFmpegCompressionSession::drainPackets(std::vector<Output>& outputs) {
    // Receives until the encoder has nothing ready, or has ended after a flush.
    while (avcodec_receive_packet(context_, packet_) == 0) {
        // Falls back to the packet's pts times 1000 and an empty context when no pending entry
        // matches.
        PendingFrame pendingFrame{uint64_t(packet_->pts) * 1000, FrameContext{}};
        if (auto it = pending_.find(packet_->pts); it != pending_.end()) {
            pendingFrame = it->second;
            pending_.erase(it);
        }
        // The packet's Annex B bytes become a sample carrying the key flag, the recovered
        // nanosecond time and parameterSets_. A failed conversion is still reported, with
        // AVERROR_INVALIDDATA.
        auto sample = H264SampleBuffer::fromAnnexB(
            std::span<const uint8_t>(packet_->data, size_t(packet_->size)),
            (packet_->flags & AV_PKT_FLAG_KEY) != 0, pendingFrame.ptsNSec, parameterSets_);
        av_packet_unref(packet_);
        outputs.push_back(Output{sample ? 0 : AVERROR_INVALIDDATA, std::move(sample), pendingFrame.context});
    }
}

void FFmpegCompressionSession::completeFrames() {
    std::vector<Output> outputs;
    {
        std::lock_guard lock(mutex_);
        // Flushes only once: a second call, or a call before the codec opens, does nothing.
        if (!context_ || flushed_) return;
        avcodec_send_frame(context_, nullptr);
        drainPackets(outputs);
        flushed_ = true;
        // Entries for frames that gave no packet are dropped, so numberOfPendingFrames reads 0
        // afterwards.
        pending_.clear();
    }
    deliver(outputs);
}

}  // namespace orv
