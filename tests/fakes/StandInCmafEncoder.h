/*
 * `create` builds the encoder and `open` sets up libx264 and an mp4 muxer. The muxer's custom
 * output goes through `write`, either to a file or into `bytes_`. Each accepted NV12 full-range
 * frame of the configured size has its planes wrapped without copying. It is stamped in
 * microseconds since the first capture, sent to the codec, and the resulting packets are drained
 * straight into the muxer. `finish` flushes and writes the trailer once. `mutex_` serialises
 * encoding, finishing and reads of `bytes_`.
 */
#pragma once

// Stands in for the session's software H.264 encoder and fragmented-MP4 muxer until they
// are wired to the frame pump: libx264 through libavcodec with the software encoder's
// settings for Cast (ultrafast, zerolatency, CRF 28 up to 35, main profile, no CABAC),
// fragments of 150 to 200 ms cut by libavformat into memory. Header-only so that bench/
// can use it.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/pipeline/FramePumpEncoder.h"
#include "app/pipeline/StreamFormat.h"

namespace orv::testing {

class StandInCmafEncoder : public FramePumpEncoder {
public:
    // The same x264 settings as an ffmpeg command line, for comparisons.
    static constexpr const char* kX264Params = "cabac=0:crf-max=35";

    // Fragments are kept in memory, or written to `outputFile` as they come when one is given.
    static std::shared_ptr<StandInCmafEncoder> create(StreamFormat settings, const std::string& outputFile = {}) {
        std::shared_ptr<StandInCmafEncoder> e(new StandInCmafEncoder(settings));
        // The assignment inside the test keeps the handle. If the file cannot be opened, the
        // result is null.
        if (!outputFile.empty() && !(e->file_ = std::fopen(outputFile.c_str(), "wb"))) return nullptr;
        // A failed `open` drops the half-built encoder. The destructor copes with whichever
        // contexts were allocated.
        return e->open() ? e : nullptr;
    }

    ~StandInCmafEncoder() override {
        avcodec_free_context(&codec_);
        if (format_) {
            if (format_->pb) {
                // With custom IO the AVIO buffer belongs to the caller, so it is freed through
                // `pb->buffer`, which may have been reallocated, before the context.
                av_freep(&format_->pb->buffer);
                avio_context_free(&format_->pb);
            }
            avformat_free_context(format_);
        }
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        if (file_) std::fclose(file_);
    }

    bool isX264Encoder() const override { return true; }
    bool isHWAccelerated() const override { return false; }
    uint32_t streamWidth() const override { return settings_.width; }
    uint32_t streamHeight() const override { return settings_.height; }
    uint32_t maxKeyFrameInterval() const override { return settings_.maxKeyFrameInterval; }

    void encodeFrameWithPixelBuffer(std::shared_ptr<const platform::PixelBuffer> frame, uint64_t captureTime,
                                    bool) override {
        std::lock_guard lock(mutex_);
        // The wrong pixel format, the wrong size, a null frame, or a frame after stop or finish is
        // only counted, never encoded.
        if (stopped_ || finished_ || !frame || frame->format() != platform::PixelFormat::kNV12FullRange ||
            uint32_t(frame->width()) != settings_.width || uint32_t(frame->height()) != settings_.height) {
            ++rejected_;
            return;
        }
        // The first accepted capture time becomes the stream's zero.
        if (!origin_) origin_ = captureTime;
        // The encoder is not handed a reference-counted frame, so libavcodec copies the data it
        // keeps.
        frame_->data[0] = const_cast<uint8_t*>(frame->baseAddressOfPlane(0));
        frame_->data[1] = const_cast<uint8_t*>(frame->baseAddressOfPlane(1));
        frame_->linesize[0] = frame->bytesPerRowOfPlane(0);
        frame_->linesize[1] = frame->bytesPerRowOfPlane(1);
        // Dividing by 1000 turns capture ticks into the codec's 1/1,000,000 time base.
        frame_->pts = int64_t((captureTime - origin_) / 1000);  // microseconds of the stream clock
        // Keeps pts strictly increasing. Two frames that both come to 500 get 500 and then 501.
        // The first frame passes because `lastPts_` starts at -1.
        if (frame_->pts <= lastPts_) frame_->pts = lastPts_ + 1;
        lastPts_ = frame_->pts;
        // A frame the codec refuses is neither counted nor drained.
        if (avcodec_send_frame(codec_, frame_) == 0) {
            ++framesIn_;
            drain();
        }
    }

    // Only sets the flag. Frames after this are rejected, and `finish` still works.
    void stopOperation() override { stopped_ = true; }

    // Flushes the encoder and answers the whole fragmented MP4 (empty when written to a file).
    std::vector<uint8_t> finish() {
        std::lock_guard lock(mutex_);
        // Repeat calls skip the flush and only return the bytes.
        if (!finished_) {
            finished_ = true;
            // A null frame puts the codec into draining mode, so `drain` collects every packet
            // still buffered.
            avcodec_send_frame(codec_, nullptr);
            drain();
            av_write_trailer(format_);
            avio_flush(format_->pb);
            if (file_) std::fflush(file_);
        }
        return bytes_;
    }

    size_t framesEncoded() const { return framesIn_; }
    size_t framesRejected() const { return rejected_; }
    // Locked because `write` appends to `bytes_` while encoding holds the mutex.
    size_t bytesSoFar() {
        std::lock_guard lock(mutex_);
        return bytes_.size();
    }

private:
    explicit StandInCmafEncoder(StreamFormat settings) : settings_(settings) {}

    static int write(void* opaque, uint8_t* data, int size) {
        auto* self = static_cast<StandInCmafEncoder*>(opaque);
        // A short file write returns -1, which libavformat treats as an error.
        if (self->file_) return std::fwrite(data, 1, size_t(size), self->file_) == size_t(size) ? size : -1;
        self->bytes_.insert(self->bytes_.end(), data, data + size);
        return size;
    }

    bool open() {
        const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
        if (!x264) return false;
        codec_ = avcodec_alloc_context3(x264);
        codec_->width = int(settings_.width);
        codec_->height = int(settings_.height);
        codec_->pix_fmt = AV_PIX_FMT_NV12;
        // JPEG range means full range, matching the `kNV12FullRange` frames that are accepted.
        codec_->color_range = AVCOL_RANGE_JPEG;
        codec_->time_base = AVRational{1, 1'000'000};
        codec_->framerate = AVRational{int(settings_.framesPerSecond), 1};
        // With no B-frames, packets come out in display order.
        codec_->max_b_frames = 0;
        // The global header puts the parameter sets in extradata. The muxer needs them for the
        // empty moov it writes up front.
        codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set(&options, "crf", "28", 0);
        av_dict_set(&options, "profile", "main", 0);
        av_dict_set(&options, "x264-params", kX264Params, 0);
        // Options the codec did not use stay in the dictionary, which is freed either way.
        const int rc = avcodec_open2(codec_, x264, &options);
        av_dict_free(&options);
        if (rc < 0) return false;

        if (avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr) < 0) return false;
        const int ioSize = 1 << 16;
        auto* ioBuffer = static_cast<uint8_t*>(av_malloc(ioSize));
        // The context is write-only with no seek callback. `seekable = 0` also stops the muxer
        // from going back to patch earlier bytes.
        format_->pb = avio_alloc_context(ioBuffer, ioSize, 1, this, nullptr, &StandInCmafEncoder::write, nullptr);
        format_->pb->seekable = 0;
        // Custom IO means libavformat does not close `pb`. The destructor does.
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        stream_ = avformat_new_stream(format_, nullptr);
        avcodec_parameters_from_context(stream_->codecpar, codec_);
        stream_->time_base = codec_->time_base;
        AVDictionary* mux = nullptr;
        // A moov with no samples comes first, a fragment starts at each keyframe, and offsets are
        // relative to each moof. Fragment durations are in microseconds: 200000 is 200 ms and
        // 150000 is 150 ms.
        av_dict_set(&mux, "movflags", "empty_moov+frag_keyframe+default_base_moof", 0);
        av_dict_set(&mux, "frag_duration", "200000", 0);
        av_dict_set(&mux, "min_frag_duration", "150000", 0);
        const int header = avformat_write_header(format_, &mux);
        av_dict_free(&mux);
        if (header < 0) return false;

        // Format, size and range are set once here. Plane pointers and pts change with each frame.
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        frame_->format = AV_PIX_FMT_NV12;
        frame_->width = codec_->width;
        frame_->height = codec_->height;
        frame_->color_range = AVCOL_RANGE_JPEG;
        return true;
    }

    void drain() {
        while (avcodec_receive_packet(codec_, packet_) == 0) {
            // The muxer may change the stream time base while writing the header, so timestamps
            // are rescaled from the codec's base.
            av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            av_interleaved_write_frame(format_, packet_);
        }
    }

    StreamFormat settings_;
    std::mutex mutex_;
    AVCodecContext* codec_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<uint8_t> bytes_;
    FILE* file_ = nullptr;
    uint64_t origin_ = 0;
    // Starts below any valid pts so that the first frame's 0 is kept.
    int64_t lastPts_ = -1;
    std::atomic<size_t> framesIn_{0};
    std::atomic<size_t> rejected_{0};
    std::atomic<bool> stopped_{false};
    bool finished_ = false;
};

}  // namespace orv::testing
