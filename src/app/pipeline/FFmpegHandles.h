#pragma once

#include <memory>

struct AVBSFContext;
struct AVCodecContext;
struct AVDictionary;
struct AVFilterGraph;
struct AVFilterInOut;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;

// Owners of libav objects: each one is freed by the call its library pairs with its
// allocation, on every path out of the function that made it.
namespace orv::ffmpeg {

// From avformat_open_input.
struct InputContextFree {
    void operator()(AVFormatContext* context) const noexcept;
};
// From avformat_alloc_output_context2; also closes the file avio_open opened for it. A caller
// with its own I/O context (AVFMT_FLAG_CUSTOM_IO) frees that itself.
struct OutputContextFree {
    void operator()(AVFormatContext* context) const noexcept;
};
// From avio_alloc_context, with the buffer it was handed (which libavformat may replace).
struct IOContextFree {
    void operator()(AVIOContext* context) const noexcept;
};
struct CodecContextFree {
    void operator()(AVCodecContext* context) const noexcept;
};
struct FrameFree {
    void operator()(AVFrame* frame) const noexcept;
};
struct PacketFree {
    void operator()(AVPacket* packet) const noexcept;
};
struct FilterGraphFree {
    void operator()(AVFilterGraph* graph) const noexcept;
};
struct FilterInOutFree {
    void operator()(AVFilterInOut* list) const noexcept;
};
struct BitStreamFilterFree {
    void operator()(AVBSFContext* context) const noexcept;
};
struct DictionaryFree {
    void operator()(AVDictionary* dictionary) const noexcept;
};

using InputContext = std::unique_ptr<AVFormatContext, InputContextFree>;
using OutputContext = std::unique_ptr<AVFormatContext, OutputContextFree>;
using IOContext = std::unique_ptr<AVIOContext, IOContextFree>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using FilterGraph = std::unique_ptr<AVFilterGraph, FilterGraphFree>;
using FilterInOut = std::unique_ptr<AVFilterInOut, FilterInOutFree>;
using BitStreamFilter = std::unique_ptr<AVBSFContext, BitStreamFilterFree>;
using Dictionary = std::unique_ptr<AVDictionary, DictionaryFree>;

Packet makePacket();
Frame makeFrame();

// Opens `url` for reading into `input`; the libav error code when it fails.
int openInput(InputContext& input, const char* url, AVDictionary** options);

// A new output context for the format a format name or file name selects; null when none.
OutputContext makeOutput(const char* formatName, const char* fileName);

}  // namespace orv::ffmpeg
