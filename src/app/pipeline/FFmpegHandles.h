#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

// Owners of libav objects: each one is freed by the call its library pairs with its
// allocation, on every path out of the function that made it.
namespace orv::ffmpeg {

namespace detail {

template <class T, void (*Free)(T**)>
struct FreeByAddress {
    void operator()(T* p) const noexcept { Free(&p); }
};

}  // namespace detail

// From avformat_open_input.
using InputContext = std::unique_ptr<AVFormatContext, detail::FreeByAddress<AVFormatContext, avformat_close_input>>;

// From avformat_alloc_output_context2; also closes the file avio_open opened for it. A caller
// with its own I/O context (AVFMT_FLAG_CUSTOM_IO) frees that itself.
struct OutputContextFree {
    void operator()(AVFormatContext* context) const noexcept {
        if (context->pb && !(context->flags & AVFMT_FLAG_CUSTOM_IO) && !(context->oformat->flags & AVFMT_NOFILE))
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
using OutputContext = std::unique_ptr<AVFormatContext, OutputContextFree>;

using CodecContext = std::unique_ptr<AVCodecContext, detail::FreeByAddress<AVCodecContext, avcodec_free_context>>;
using Frame = std::unique_ptr<AVFrame, detail::FreeByAddress<AVFrame, av_frame_free>>;
using Packet = std::unique_ptr<AVPacket, detail::FreeByAddress<AVPacket, av_packet_free>>;
using FilterGraph = std::unique_ptr<AVFilterGraph, detail::FreeByAddress<AVFilterGraph, avfilter_graph_free>>;
using FilterInOut = std::unique_ptr<AVFilterInOut, detail::FreeByAddress<AVFilterInOut, avfilter_inout_free>>;
using BitStreamFilter = std::unique_ptr<AVBSFContext, detail::FreeByAddress<AVBSFContext, av_bsf_free>>;
using Dictionary = std::unique_ptr<AVDictionary, detail::FreeByAddress<AVDictionary, av_dict_free>>;

// From avio_alloc_context, with the buffer it was handed (which libavformat may replace).
struct IOContextFree {
    void operator()(AVIOContext* context) const noexcept {
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
};
using IOContext = std::unique_ptr<AVIOContext, IOContextFree>;

inline Packet makePacket() { return Packet(av_packet_alloc()); }
inline Frame makeFrame() { return Frame(av_frame_alloc()); }

// Opens `url` for reading into a new owner; the libav error code when it fails.
inline int openInput(InputContext& input, const char* url, AVDictionary** options) {
    AVFormatContext* raw = nullptr;
    const int rc = avformat_open_input(&raw, url, nullptr, options);
    input.reset(rc < 0 ? nullptr : raw);
    return rc;
}

// A new output context for the format a file name or format name selects; null when none.
inline OutputContext makeOutput(const char* formatName, const char* fileName) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, formatName, fileName) < 0) return nullptr;
    return OutputContext(raw);
}

}  // namespace orv::ffmpeg
