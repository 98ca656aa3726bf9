#include "app/pipeline/FFmpegMuxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>

#include "OVLCommon/OVLLogger.h"
#include "app/pipeline/H264NALUnits.h"
#include "platform/SerialQueue.h"

namespace orv {

static_assert(FFmpegMuxerVideoInput::kPacketPaddingSize >= AV_INPUT_BUFFER_PADDING_SIZE);

namespace {

constexpr int kIOBufferSize = 1 << 20;
constexpr int kAudioSampleRate = 44100;
constexpr AVRational kVideoTimeBase{1, 1000000};
constexpr AVRational kAudioTimeBase{1, kAudioSampleRate};

// libavformat's lines go to our log, one entry per complete line (it hands them over in
// pieces).
void ffmpegLogCallback(void* avcl, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) return;
    static thread_local int printPrefix = 1;
    static thread_local std::string pending;
    char piece[2048];
    av_log_format_line(avcl, level, format, args, piece, sizeof piece, &printPrefix);
    pending += piece;
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        if (end > 0) OVLLogMessage(nullptr, std::string_view(pending).substr(0, end));
        pending.erase(0, end + 1);
    }
}

int interruptCallback(void*) {
    av_log(nullptr, AV_LOG_VERBOSE, "************* interrupt_callback \n");
    return 0;
}

void installLogCallback() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_VERBOSE);
        av_log_set_callback(ffmpegLogCallback);
    });
}

bool setExtradata(AVCodecParameters* par, const uint8_t* data, size_t size) {
    auto* copy = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!copy) return false;
    std::memcpy(copy, data, size);
    av_freep(&par->extradata);
    par->extradata = copy;
    par->extradata_size = static_cast<int>(size);
    return true;
}

}  // namespace

std::shared_ptr<FFmpegMuxer> FFmpegMuxer::create(int width, int height, bool delayMuxedStream,
                                                 int32_t maxFragmentDurationInMiliSec,
                                                 int32_t minFragmentDurationInMiliSec, Queues queues) {
    if (!queues.inDataQueue)
        queues.inDataQueue = std::make_shared<platform::SerialQueue>("FFMpegMuxerInDataQueue");
    if (!queues.outDataQueue)
        queues.outDataQueue = std::make_shared<platform::SerialQueue>("FFMpegMuxerOutDataQueue");
    // The last owner may let go from inside one of the muxer's own tasks: a serial queue
    // lets itself go from its own thread.
    std::shared_ptr<FFmpegMuxer> muxer(new FFmpegMuxer(std::move(queues)));
    muxer->setUp(width, height, delayMuxedStream, maxFragmentDurationInMiliSec, minFragmentDurationInMiliSec);
    if (!muxer->usable_) OVLLogMessage(muxer.get(), "ERROR: The fragmented MP4 muxer could not be set up");
    return muxer;
}

FFmpegMuxer::FFmpegMuxer(Queues queues)
    : inDataQueue_(std::move(queues.inDataQueue)),
      outDataQueue_(std::move(queues.outDataQueue)),
      fragments_(outDataQueue_, [force = forceKeyFrameOnce_] { force->store(true); }) {}

FFmpegMuxer::~FFmpegMuxer() { freeOutput(); }

void FFmpegMuxer::setUp(int width, int height, bool delayMuxedStream, int32_t maxMs, int32_t minMs) {
    streamMuxingDelayNSec_ = delayMuxedStream ? kDelayedStreamMuxingDelayNSec : 0;
    installLogCallback();

    // Found by name: nothing is written to a file.
    ofmt_ctx_ = ffmpeg::makeOutput("mp4", nullptr);
    if (!ofmt_ctx_) {
        OVLLogMessage(this, "ERROR: The fragmented MP4 output cannot be created");
        return;
    }

    auto* ioBuffer = static_cast<uint8_t*>(av_malloc(kIOBufferSize));
    if (!ioBuffer) return;
    ioContext_.reset(avio_alloc_context(ioBuffer, kIOBufferSize, 1, this, nullptr,
                                        &FFmpegMuxer::ofmtCtxStreamCallback, nullptr));
    if (!ioContext_) {
        av_free(ioBuffer);
        return;
    }
    ioContext_->seekable = 0;
    ofmt_ctx_->pb = ioContext_.get();
    ofmt_ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
    ofmt_ctx_->interrupt_callback.callback = interruptCallback;
    ofmt_ctx_->interrupt_callback.opaque = this;
    ofmt_ctx_->probesize = 32;
    ofmt_ctx_->max_analyze_duration = 32;

    // No H.264 encoder is needed here: the stream only describes what the encoders hand in.
    videoStream_ = avformat_new_stream(ofmt_ctx_.get(), nullptr);
    if (!videoStream_) return;
    videoStream_->id = 0;
    videoStream_->time_base = kVideoTimeBase;
    AVCodecParameters* video = videoStream_->codecpar;
    video->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codec_id = AV_CODEC_ID_H264;
    video->width = width;
    video->height = height;
    video->format = AV_PIX_FMT_NV12;
    video->video_delay = 0;  // no B-frames
    // What both encoders signal in the stream: full-range BT.601 from capture.
    video->color_range = AVCOL_RANGE_JPEG;
    video->color_primaries = AVCOL_PRI_BT709;
    video->color_trc = AVCOL_TRC_BT709;
    video->color_space = AVCOL_SPC_SMPTE170M;

    // A new fragment starts at every video key frame or when the open one reaches the
    // maximum duration. libavformat's minimum would only keep a key frame inside a young
    // fragment, which then starts with pictures that refer to earlier ones: a receiver that
    // resumes there after a loss, or starts there, could not decode them. So it is not set.
    (void)minMs;
    void* mov = ofmt_ctx_->priv_data;
    av_opt_set(mov, "movflags", "empty_moov+frag_keyframe+default_base_moof", 0);
    av_opt_set_int(mov, "frag_duration", int64_t(maxMs) * 1000, 0);
    av_opt_set_int(mov, "frag_interleave", 0, 0);

    audioStream_ = avformat_new_stream(ofmt_ctx_.get(), nullptr);
    if (!audioStream_) return;
    audioStream_->id = static_cast<int>(ofmt_ctx_->nb_streams) - 1;
    audioStream_->time_base = kAudioTimeBase;
    AVCodecParameters* audio = audioStream_->codecpar;
    audio->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codec_id = AV_CODEC_ID_AAC;
    audio->profile = FF_PROFILE_AAC_LOW;
    audio->sample_rate = kAudioSampleRate;
    av_channel_layout_default(&audio->ch_layout, 2);
    audio->format = AV_SAMPLE_FMT_S16;
    audio->frame_size = 1024;

    const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
    AVBSFContext* bsf = nullptr;
    if (!filter || av_bsf_alloc(filter, &bsf) < 0) return;
    avbsctx_.reset(bsf);
    avcodec_parameters_copy(avbsctx_->par_in, audio);
    avbsctx_->time_base_in = kAudioTimeBase;
    if (av_bsf_init(avbsctx_.get()) < 0) return;

    av_dump_format(ofmt_ctx_.get(), 0, "AVIO memory", 1);
    usable_ = true;
}

// ---- pushes -----------------------------------------------------------------------------

void FFmpegMuxer::pushVideoFrame(const H264SampleBuffer& sample) {
    inDataQueue_->post([weak = weak_from_this(), sample = H264SampleBuffer(sample)]() mutable {
        if (auto self = weak.lock()) self->muxVideoFrame(sample);
    });
}

void FFmpegMuxer::pushVideoFrame(platform::Bytes bytes, uint64_t captureTimeNSec, uint64_t ptsNSec,
                                 platform::Bytes extradata, bool isKeyframe) {
    VideoFrame frame{std::move(bytes), captureTimeNSec, ptsNSec, std::move(extradata), isKeyframe};
    inDataQueue_->post([weak = weak_from_this(), frame = std::move(frame)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (self->streamMuxingDelayNSec_) {
            if (!self->finalized_) self->pendingVideoFrames_.push_back(std::move(frame));
        } else {
            self->muxVideoFrame(frame);
        }
    });
}

void FFmpegMuxer::pushAudioDataChunk(
    platform::Bytes aacData, uint64_t captureTimeNSec, uint64_t ptsNSec,
    std::shared_ptr<const platform::AudioFormatDescription> formatDescription) {
    AudioDataChunk chunk{std::move(aacData), captureTimeNSec, ptsNSec, std::move(formatDescription)};
    inDataQueue_->post([weak = weak_from_this(), chunk = std::move(chunk)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (self->streamMuxingDelayNSec_) {
            if (self->finalized_) return;
            self->pendingAudioFrames_.push_back(std::move(chunk));
            self->releaseDelayedMedia();
        } else {
            self->muxAudioDataChunk(chunk);
        }
    });
}

// Media is let go once it is 500 ms old on the host clock, in capture order per track;
// only an arriving sound chunk triggers this (and the stop, which lets everything go).
void FFmpegMuxer::releaseDelayedMedia(bool all) {
    // The header needs the sound's configuration too. Held sound carries it, so it is taken
    // before the first video frame goes in; otherwise that key frame would be dropped and
    // every frame up to a forced one with it.
    if (!isAudioExtraDataSet_) {
        for (const auto& chunk : pendingAudioFrames_)
            if (setAudioExtradata(chunk)) break;
    }
    const uint64_t now = inDataQueue_->clock().nowNanos();
    while (!pendingVideoFrames_.empty() &&
           (all || now >= pendingVideoFrames_.front().captureTimeNSec + streamMuxingDelayNSec_)) {
        VideoFrame frame = std::move(pendingVideoFrames_.front());
        pendingVideoFrames_.pop_front();
        muxVideoFrame(frame);
    }
    while (!pendingAudioFrames_.empty() &&
           (all || now >= pendingAudioFrames_.front().captureTimeNSec + streamMuxingDelayNSec_)) {
        AudioDataChunk chunk = std::move(pendingAudioFrames_.front());
        pendingAudioFrames_.pop_front();
        muxAudioDataChunk(chunk);
    }
}

void FFmpegMuxer::returnFragmentsWithBlock(CMAFFragmentBlock block) {
    fragments_.returnFragmentsWithBlock(std::move(block));
}

void FFmpegMuxer::restartConsumerStream() {
    // At once on the out-data queue, ahead of the new consumer's first pull: posted from the
    // in-data queue it could come after that pull, which would take a kept fragment that no
    // decoder can start with.
    fragments_.startNewConsumer();
    inDataQueue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        // Without an initialisation segment yet, the first unit still brings it.
        if (!self || self->finalized_ || self->initialSegment_.empty()) return;
        self->resendInitialSegment_ = true;
        self->setForceKeyFrameOnce(true);
    });
}

void FFmpegMuxer::finilizeFile() {
    inDataQueue_->postAndWait([this] {
        if (!finalized_) {
            // What is held and the open fragment still go out: a stop loses no frame.
            releaseDelayedMedia(true);
            flushOpenFragment();
        }
        finalized_ = true;
        pendingVideoFrames_.clear();
        pendingAudioFrames_.clear();
        freeOutput();
    });
    fragments_.finish();
}

void FFmpegMuxer::flushOpenFragment() {
    if (!usable_ || !headerWritten_ || !ofmt_ctx_ || !ioContext_) return;
    av_interleaved_write_frame(ofmt_ctx_.get(), nullptr);  // the interleaving queue
    av_write_frame(ofmt_ctx_.get(), nullptr);              // the fragment being built
}

void FFmpegMuxer::freeOutput() {
    if (ioContext_) {
        if (ofmt_ctx_) ofmt_ctx_->pb = nullptr;
        ioContext_.reset();
    }
    avbsctx_.reset();
}

// ---- muxing (in-data queue) -------------------------------------------------------------

int FFmpegMuxer::write_header() {
    if (avformat_write_header(ofmt_ctx_.get(), nullptr) < 0) {
        // Nothing will come out; the engine's watchdog ends the session.
        OVLLogMessage(this, "ERROR: The fragmented MP4 header cannot be written");
        return 1;
    }
    headerWritten_ = true;
    waitForFirstKeyFrameAfterHeaderIsWritten_ = true;
    setForceKeyFrameOnce(true);
    av_dump_format(ofmt_ctx_.get(), 0, "AVIO memory", 1);
    return 0;
}

bool FFmpegMuxer::setVideoExtradata(const platform::Bytes& parameterSets, bool lengthPrefixed) {
    if (parameterSets.empty() ||
        !setExtradata(videoStream_->codecpar, parameterSets.data(), parameterSets.size()))
        return false;
    isVideoExtraDataSet_ = true;
    videoIsLengthPrefixed_ = lengthPrefixed;
    if (isAudioExtraDataSet_) write_header();
    return true;
}

// Both sides known, header written, and the first key frame after it seen.
bool FFmpegMuxer::canMuxVideoFrame(bool isKeyframe) {
    if (!isVideoExtraDataSet_ || !isAudioExtraDataSet_ || !headerWritten_) return false;
    if (waitForFirstKeyFrameAfterHeaderIsWritten_) {
        if (!isKeyframe) return false;
        waitForFirstKeyFrameAfterHeaderIsWritten_ = false;
    }
    return true;
}

void FFmpegMuxer::muxVideoFrame(H264SampleBuffer& sample) {
    if (!usable_ || finalized_) return;
    if (!videoStream_->codecpar->extradata) {
        const H264ParameterSets* sets = sample.parameterSets.get();
        const platform::Bytes record =
            sets ? H264NALUnits::avcDecoderConfigurationRecord(sets->sps, sets->pps) : platform::Bytes();
        if (record.empty()) {
            OVLLogMessage(this, "Could not get parameter sets.");
        } else {
            setVideoExtradata(record, true);
        }
    }
    const bool isKeyframe = sample.isKeyFrame();
    if (!canMuxVideoFrame(isKeyframe)) return;

    if (isKeyframe) {
        lastKeyFramePushedTime_ = inDataQueue_->clock().nowNanos();
        inDataQueue_->scheduleAfter(std::chrono::nanoseconds(kKeyFrameCheckDelayNSec),
                                    [weak = weak_from_this()] {
                                        if (auto self = weak.lock()) self->checkKeyFrameDistance();
                                    });
    }
    if (videoIsLengthPrefixed_) {
        if (!H264NALUnits::isLengthPrefixed(sample.data, H264NALUnits::kLengthCodeSize)) {
            OVLLogMessage(this, fmt::format("Error copying packet data: {}", sample.data.size()));
            return;
        }
        writeVideoPacket(std::move(sample.data), sample.ptsNSec, isKeyframe);
        return;
    }
    // The track took Annex B parameter sets from the software encoder before this one.
    auto annexB = H264NALUnits::annexBFromLengthPrefixed(sample.data, H264NALUnits::kLengthCodeSize);
    if (!annexB) {
        OVLLogMessage(this, fmt::format("Error copying packet data: {}", sample.data.size()));
        return;
    }
    writeVideoPacket(std::move(*annexB), sample.ptsNSec, isKeyframe);
}

void FFmpegMuxer::checkKeyFrameDistance() {
    if (finalized_) return;
    if (inDataQueue_->clock().nowNanos() - lastKeyFramePushedTime_ > kMaxKeyFrameDistanceNSec)
        setForceKeyFrameOnce(true);
}

void FFmpegMuxer::muxVideoFrame(VideoFrame& frame) {
    if (!usable_ || finalized_) return;
    if (!videoStream_->codecpar->extradata) setVideoExtradata(frame.extradata, false);
    if (!canMuxVideoFrame(frame.isKeyframe)) return;
    // The track took a decoder configuration record from the hardware encoder before this one.
    if (videoIsLengthPrefixed_) frame.data = H264NALUnits::lengthPrefixedFromAnnexB(frame.data);
    writeVideoPacket(std::move(frame.data), frame.ptsNSec, frame.isKeyframe);
}

void FFmpegMuxer::writeVideoPacket(platform::Bytes data, uint64_t ptsNSec, bool isKeyframe) {
    ffmpeg::Packet packet = ffmpeg::makePacket();
    if (!packet) return;
    // The packet takes the access unit's memory; the padding fits in the capacity the
    // encoder left, so no byte of the frame is copied here.
    const size_t size = data.size();
    auto* owned = new platform::Bytes(std::move(data));
    owned->resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
    packet->buf = av_buffer_create(
        owned->data(), owned->size(), [](void* opaque, uint8_t*) { delete static_cast<platform::Bytes*>(opaque); },
        owned, 0);
    if (!packet->buf) {
        delete owned;
        return;
    }
    packet->data = packet->buf->data;
    packet->size = static_cast<int>(size);
    if (isKeyframe) packet->flags |= AV_PKT_FLAG_KEY;
    const int64_t pts = static_cast<int64_t>(ptsNSec / 1000);
    packet->pts = packet->dts = pts;
    packet->duration = pts - lastPts_;
    lastPts_ = pts;
    packet->stream_index = 0;
    if (writePacket(packet.get()) && !firstVideoDts_) firstVideoDts_ = pts;
}

bool FFmpegMuxer::setAudioExtradata(const AudioDataChunk& chunk) {
    if (!usable_ || !audioStream_) return false;
    if (audioStream_->codecpar->extradata) return true;
    if (!chunk.formatDescription) return false;
    auto asc = copyAudioSpecificConfigFromESDS(chunk.formatDescription->magicCookie);
    if (!asc || !setExtradata(audioStream_->codecpar, asc->data(), asc->size())) return false;
    isAudioExtraDataSet_ = true;
    if (isVideoExtraDataSet_) write_header();
    return true;
}

void FFmpegMuxer::muxAudioDataChunk(AudioDataChunk& chunk) {
    if (!usable_ || finalized_) return;
    setAudioExtradata(chunk);
    if (!isVideoExtraDataSet_ || !isAudioExtraDataSet_ || !headerWritten_ ||
        waitForFirstKeyFrameAfterHeaderIsWritten_)
        return;

    ffmpeg::Packet owner = ffmpeg::makePacket();
    AVPacket* packet = owner.get();
    if (!packet || av_new_packet(packet, static_cast<int>(chunk.aacData.size())) < 0) return;
    std::memcpy(packet->data, chunk.aacData.data(), chunk.aacData.size());
    packet->stream_index = 1;
    packet->pts = packet->dts = static_cast<int64_t>(double(chunk.ptsNSec) * kAudioSampleRate / 1e9);
    packet->time_base = kAudioTimeBase;
    if (av_bsf_send_packet(avbsctx_.get(), packet) == 0) {
        while (av_bsf_receive_packet(avbsctx_.get(), packet) == 0) {
            // Every sound sample is a sync sample: the track's default sample flags then
            // say "depends on no other sample".
            packet->flags |= AV_PKT_FLAG_KEY;
            // The track's configuration is the one from the format description; a second
            // one from the filter would make libavformat rewrite it mid-stream.
            av_packet_free_side_data(packet);
            packet->stream_index = 1;
            const int64_t dts = packet->dts;
            if (writePacket(packet) && !firstAudioDts_) firstAudioDts_ = dts;
            av_packet_unref(packet);
        }
    }
}

bool FFmpegMuxer::writePacket(AVPacket* packet) {
    // av_interleaved_write_frame takes the packet's contents.
    return av_interleaved_write_frame(ofmt_ctx_.get(), packet) >= 0;
}

// ---- output -----------------------------------------------------------------------------

int FFmpegMuxer::ofmtCtxStreamCallback(void* opaque, uint8_t* buf, int size) {
    auto* muxer = static_cast<FFmpegMuxer*>(opaque);
    if (!muxer) {
        OVLLogMessage(nullptr, "************* ofmt_ctx_stream_callback Call back: opaque == NULL");
        return 1;
    }
    muxer->processOutputDataStream(buf, static_cast<size_t>(size));
    return 0;
}

// libavformat 59 keeps its fragment count, sample tables and track durations out of reach,
// so each unit's numbers are read from the boxes it wrote: sequenceNumber from mfhd, the
// video track's decode time from tfdt and its sample durations and sync flags from trun.
// libavformat moves every track so that the first packet it was given starts at 0; adding
// that packet's time back gives times of the stream clock.
void FFmpegMuxer::processOutputDataStream(const uint8_t* bytes, size_t size) {
    scanner_.append(bytes, size);
    while (auto unit = scanner_.nextUnit()) {
        CMAFFragment fragment;
        if (unit->hasVideo) {
            lastStartCTS_ = unit->videoDecodeTime + streamClockOffsetMicroseconds();
            lastDuration_ = unit->videoEndTime;
        }
        fragment.startCTS = lastStartCTS_;
        fragment.duration = lastDuration_;
        fragment.sequenceNumber = unit->sequenceNumber;
        fragment.flags = (unit->hasInitialSegment ? CMAFFragmentFlagInitialSegment : 0) |
                         (unit->hasVideoKeyFrame ? CMAFFragmentFlagKeyFrame : 0);
        if (unit->hasInitialSegment) {
            initialSegment_ = initialSegmentOf(unit->data);
        } else if (resendInitialSegment_) {
            // A receiver that starts here needs a key frame: what comes before it is of no use.
            if (!unit->hasVideoKeyFrame) continue;
            resendInitialSegment_ = false;
            unit->data.insert(unit->data.begin(), initialSegment_.begin(), initialSegment_.end());
            fragment.flags |= CMAFFragmentFlagInitialSegment;
        }
        fragment.data = std::move(unit->data);
        fragments_.emitFragment(std::move(fragment));
    }
}

// The boxes in front of the first moof.
platform::Bytes FFmpegMuxer::initialSegmentOf(const platform::Bytes& unit) {
    size_t at = 0;
    while (at + 8 <= unit.size()) {
        const uint32_t boxSize = uint32_t(unit[at]) << 24 | uint32_t(unit[at + 1]) << 16 |
                                 uint32_t(unit[at + 2]) << 8 | uint32_t(unit[at + 3]);
        if (std::memcmp(&unit[at + 4], "moof", 4) == 0 || boxSize < 8 || boxSize > unit.size() - at) break;
        at += boxSize;
    }
    return platform::Bytes(unit.begin(), unit.begin() + std::ptrdiff_t(at));
}

// The packet libavformat wrote first is the earlier of the two tracks' first packets
// (its interleaving orders by time); the shift is that packet's time, rounded up to the
// video time base as libavformat rounds it.
int64_t FFmpegMuxer::streamClockOffsetMicroseconds() const {
    if (!firstVideoDts_) return 0;
    if (firstAudioDts_ && av_compare_ts(*firstAudioDts_, kAudioTimeBase, *firstVideoDts_, kVideoTimeBase) < 0)
        return av_rescale_q_rnd(*firstAudioDts_, kAudioTimeBase, kVideoTimeBase,
                                static_cast<AVRounding>(AV_ROUND_UP | AV_ROUND_PASS_MINMAX));
    return *firstVideoDts_;
}

// ---- byte forms -------------------------------------------------------------------------

std::optional<platform::Bytes> FFmpegMuxer::copyAudioSpecificConfigFromESDS(const platform::Bytes& cookie) {
    size_t i = 0;
    const size_t n = cookie.size();
    auto readByte = [&](uint8_t& b) {
        if (i >= n) return false;
        b = cookie[i++];
        return true;
    };
    // A length field is 1 to 4 bytes, each but the last with the continuation bit 0x80.
    auto readLength = [&](uint32_t& length) {
        length = 0;
        for (int k = 0; k < 4; ++k) {
            uint8_t b;
            if (!readByte(b)) return false;
            length = (length << 7) | (b & 0x7F);
            if (!(b & 0x80)) break;
        }
        return true;
    };

    uint8_t tag = 0;
    uint32_t length = 0;
    if (!readByte(tag) || !readLength(length)) return std::nullopt;
    i += tag == 0x03 ? 3 : 2;  // ES id and flags
    if (!readByte(tag) || !readLength(length) || tag != 0x04) return std::nullopt;
    i += 13;  // object type, stream type, buffer size, bit rates
    if (!readByte(tag) || !readLength(length) || tag != 0x05) return std::nullopt;
    if (length == 0 || i > n || length > n - i) return std::nullopt;
    return platform::Bytes(cookie.begin() + i, cookie.begin() + i + length);
}

}  // namespace orv
