/*
 * Implements the deleters that give each libav object type a unique_ptr owner, plus helpers that
 * create packets, frames and input and output contexts directly into those owners.
 */
#include "app/pipeline/FFmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace orv::ffmpeg {

void InputContextFree::operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }

void OutputContextFree::operator()(AVFormatContext* context) const noexcept {
    // Closes pb only when libavformat opened it itself: not with a caller's custom I/O, and not
    // for formats that write no file.
    if (context->pb && !(context->flags & AVFMT_FLAG_CUSTOM_IO) && !(context->oformat->flags & AVFMT_NOFILE))
        avio_closep(&context->pb);
    avformat_free_context(context);
}

void IOContextFree::operator()(AVIOContext* context) const noexcept {
    // The buffer is freed through the context, where libavformat keeps the one currently in use.
    av_freep(&context->buffer);
    avio_context_free(&context);
}

void CodecContextFree::operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
void FrameFree::operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
void PacketFree::operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
void BitStreamFilterFree::operator()(AVBSFContext* context) const noexcept { av_bsf_free(&context); }
void DictionaryFree::operator()(AVDictionary* dictionary) const noexcept { av_dict_free(&dictionary); }

// Both return an empty owner when allocation fails.
Packet makePacket() { return Packet(av_packet_alloc()); }
Frame makeFrame() { return Frame(av_frame_alloc()); }

int openInput(InputContext& input, const char* url, AVDictionary** options) {
    AVFormatContext* raw = nullptr;
    const int rc = avformat_open_input(&raw, url, nullptr, options);
    // On failure avformat_open_input has already freed its context, so input is left empty. Any
    // context input held before is released in both cases.
    input.reset(rc < 0 ? nullptr : raw);
    return rc;
}

OutputContext makeOutput(const char* formatName, const char* fileName) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, formatName, fileName) < 0) return nullptr;
    return OutputContext(raw);
}

}  // namespace orv::ffmpeg
