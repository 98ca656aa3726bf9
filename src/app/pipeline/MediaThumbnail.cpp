/*
 * Opens a media file with FFmpeg, decodes one picture from its best video stream near a point set
 * by `kPositionFraction` of its duration, and turns it into a packed RGBA buffer that fits within
 * the given bounds. `makeForFile` does every step itself: open and probe, open the decoder, seek
 * backward toward the target, feed packets until a decoded frame reaches the target, then scale.
 * Each FFmpeg object is held in a `unique_ptr` with one of the small deleters, so every early
 * `std::nullopt` return frees what was allocated.
 */
#include "app/pipeline/MediaThumbnail.h"

#include <algorithm>
#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace orv {

namespace {

// Enough to reach a key frame's following pictures in any ordinary file, and a bound on the
// work a broken one can cause.
constexpr int kMaxPackets = 3000;

// The FFmpeg free functions take a pointer to the pointer, so each deleter passes the address of
// its own copy.
struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

}  // namespace

std::optional<MediaThumbnail> MediaThumbnail::makeForFile(const std::string& path, int maxWidth, int maxHeight) {
    if (maxWidth <= 0 || maxHeight <= 0) return std::nullopt;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    std::unique_ptr<AVFormatContext, InputCloser> input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;

    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || !codec) return std::nullopt;
    AVStream* stream = input->streams[index];
    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) return std::nullopt;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return std::nullopt;

    // Container duration is in `AV_TIME_BASE` units, and the stream's own duration is the
    // fallback. A container duration of 10,000,000 gives 10 s. A target of 5 s with time base
    // 1/90000 and start 0 gives `targetTs` 450,000.
    double duration = 0;
    if (input->duration > 0) duration = double(input->duration) / AV_TIME_BASE;
    else if (stream->duration > 0) duration = double(stream->duration) * av_q2d(stream->time_base);
    const double target = duration * kPositionFraction;
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    const int64_t targetTs = start + av_rescale_q(int64_t(target * AV_TIME_BASE), AV_TIME_BASE_Q, stream->time_base);
    // A file that cannot seek is read from its start up to the target.
    if (target > 0) av_seek_frame(input.get(), index, targetTs, AVSEEK_FLAG_BACKWARD);

    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    std::unique_ptr<AVFrame, FrameFreer> picture(av_frame_alloc());
    if (!packet || !frame || !picture) return std::nullopt;
    bool have = false;
    bool reached = false;
    // Each decoded frame replaces `picture`, so it always holds the latest one. Draining stops at
    // the first frame whose timestamp has no value or reaches `targetTs`.
    auto drain = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            av_frame_unref(picture.get());
            av_frame_move_ref(picture.get(), frame.get());
            have = true;
            const int64_t ts = picture->best_effort_timestamp;
            if (ts == AV_NOPTS_VALUE || ts >= targetTs) {
                reached = true;
                return;
            }
        }
    };
    // If the target is never reached before end of input or `kMaxPackets`, the last decoded frame
    // is used.
    for (int packets = 0; !reached && packets < kMaxPackets; ++packets) {
        if (av_read_frame(input.get(), packet.get()) < 0) {
            // Sending a null packet flushes the decoder so frames it still buffers come out.
            avcodec_send_packet(decoder.get(), nullptr);
            drain();
            break;
        }
        // Packets from other streams, and packets the decoder rejects, are skipped without ending
        // the loop.
        if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet.get()) >= 0) drain();
        av_packet_unref(packet.get());
    }
    if (!have || picture->width <= 0 || picture->height <= 0) return std::nullopt;
    const auto format = static_cast<AVPixelFormat>(picture->format);
    if (!sws_isSupportedInput(format)) return std::nullopt;

    // Non-square pixels are shown at their display shape; a small picture is not enlarged.
    double displayWidth = picture->width;
    const AVRational sar = picture->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) displayWidth *= av_q2d(sar);
    // For 720x576 with an aspect ratio of 16/15, the display width is 768. With bounds of 320x240,
    // scale = min(1, 320/768, 240/576) ≈ 0.4167, which gives 320x240.
    const double scale = std::min({1.0, maxWidth / displayWidth, double(maxHeight) / picture->height});
    const int width = std::max(1, int(std::lround(displayWidth * scale)));
    const int height = std::max(1, int(std::lround(picture->height * scale)));
    std::unique_ptr<SwsContext, ScalerFreer> scaler(sws_getContext(picture->width, picture->height, format, width,
                                                                   height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr,
                                                                   nullptr, nullptr));
    if (!scaler) return std::nullopt;

    MediaThumbnail thumbnail;
    thumbnail.width_ = width;
    thumbnail.height_ = height;
    thumbnail.pixels_.resize(size_t(width) * size_t(height) * 4);
    uint8_t* planes[4] = {thumbnail.pixels_.data(), nullptr, nullptr, nullptr};
    // There is one packed plane with a stride of exactly width*4 bytes, matching the buffer size
    // resized above.
    int strides[4] = {width * 4, 0, 0, 0};
    // `sws_scale` returns the number of output rows written; any other count leaves the buffer
    // incomplete.
    if (sws_scale(scaler.get(), picture->data, picture->linesize, 0, picture->height, planes, strides) != height)
        return std::nullopt;
    // The position is given in seconds from the stream's start time.
    if (picture->best_effort_timestamp != AV_NOPTS_VALUE)
        thumbnail.position_ = double(picture->best_effort_timestamp - start) * av_q2d(stream->time_base);
    return thumbnail;
}

}  // namespace orv
