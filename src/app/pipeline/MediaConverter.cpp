/*
 * Converts a file the user picked in one of two ways. Remuxing copies only the streams the current
 * receiver accepts, and adds a silent AAC track when no sound stream is kept. Transcoding decodes
 * picture and sound, runs each through a pass-through filter graph that converts to what the
 * encoder takes, and re-encodes them as H.264 and AAC, while other streams are copied. Both paths
 * open input through the file protocol only, shift time stamps so the copy starts at zero,
 * estimate progress from the duration times the highest average frame rate, and check the abort
 * flag between packets. A failed or aborted conversion deletes the output file it opened.
 */
#include "app/pipeline/MediaConverter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "OVLCommon/OVLLogger.h"
#include "app/pipeline/CurrentReceiverSource.h"
#include "app/pipeline/FFmpegHandles.h"

namespace orv {

namespace {

// Rounds to the nearest value, halves away from zero; PASS_MINMAX lets INT64_MIN and INT64_MAX
// through unscaled, so a missing time stamp (AV_NOPTS_VALUE) stays missing after rescaling.
constexpr auto kNearestRounding = AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);

// One code reported to the receiver check, the FFmpeg codec IDs that map to it, and the line
// logged when a stream matches.
struct CodecRow {
    int code;
    std::vector<AVCodecID> ids;
    const char* log;
};

// Rows are scanned in order and the first row holding the codec ID wins; codes 1 to 12 are used
// for picture only.
const CodecRow kVideoCodecs[] = {
    {1, {AV_CODEC_ID_H263}, "isStreamSupported: Video stream codec is H.263"},
    {2, {AV_CODEC_ID_H264}, "isStreamSupported: Video stream codec is H.264"},
    {3, {AV_CODEC_ID_HEVC}, "isStreamSupported: Video stream codec is H.265"},
    {4, {AV_CODEC_ID_MPEG1VIDEO}, "isStreamSupported: Video stream codec is MPEG1"},
    {5, {AV_CODEC_ID_MPEG2VIDEO}, "isStreamSupported: Video stream codec is MPEG2"},
    {6, {AV_CODEC_ID_MPEG4}, "isStreamSupported: Video stream codec is MPEG4"},
    {7, {AV_CODEC_ID_VP6, AV_CODEC_ID_VP6F, AV_CODEC_ID_VP6A}, "isStreamSupported: Video stream codec is VP6"},
    {8, {AV_CODEC_ID_VP8}, "isStreamSupported: Video stream codec is VP8"},
    {9, {AV_CODEC_ID_VP9}, "isStreamSupported: Video stream codec is VP9"},
    {10, {AV_CODEC_ID_VC1}, "isStreamSupported: Video stream codec is VC1"},
    {11, {AV_CODEC_ID_MSMPEG4V3}, "isStreamSupported: Video stream codec is MSMPEG4V3"},
    {12, {AV_CODEC_ID_RV40}, "isStreamSupported: Video stream codec is RV40"},
};

// Code 17 has no row here: PCM covers many codec IDs, so isPCM matches it by range instead.
const CodecRow kAudioCodecs[] = {
    {13, {AV_CODEC_ID_AAC}, "isStreamSupported: Audio stream codec is AAC"},
    {14, {AV_CODEC_ID_MP3}, "isStreamSupported: Audio stream codec is MP3"},
    {15, {AV_CODEC_ID_AC3}, "isStreamSupported: Audio stream codec is AC3"},
    {16, {AV_CODEC_ID_MP2}, "isStreamSupported: Audio stream codec is MP2"},
    {18, {AV_CODEC_ID_VORBIS}, "isStreamSupported: Audio stream codec is Vorbis"},
    {19, {AV_CODEC_ID_WMAV1}, "isStreamSupported: Audio stream codec is WMAV1"},
    {20, {AV_CODEC_ID_WMAV2}, "isStreamSupported: Audio stream codec is WMAV2"},
    {21, {AV_CODEC_ID_DTS}, "isStreamSupported: Audio stream codec is DTS"},
    {22, {AV_CODEC_ID_FLAC}, "isStreamSupported: Audio stream codec is FLAC"},
    {23, {AV_CODEC_ID_SPEEX}, "isStreamSupported: Audio stream codec is Speex"},
    {24, {AV_CODEC_ID_COOK}, "isStreamSupported: Audio stream codec is COOK"},
    {25, {AV_CODEC_ID_AMR_NB, AV_CODEC_ID_AMR_WB}, "isStreamSupported: Audio stream codec is AMR"},
};
constexpr int kPCMCode = 17;
constexpr const char* kPCMLog = "isStreamSupported: Audio stream codec is PCM";
// Width of the codec ID range, counted from AV_CODEC_ID_PCM_S16LE with both ends included, that
// isPCM treats as PCM.
constexpr int kPCMRange = 0x804;

// Only video and audio types are searched; any other media type, or an ID in no row, answers
// nullptr.
const CodecRow* rowFor(int mediaType, int codecId) {
    if (mediaType == AVMEDIA_TYPE_VIDEO) {
        for (const auto& row : kVideoCodecs)
            if (std::find(row.ids.begin(), row.ids.end(), codecId) != row.ids.end()) return &row;
    } else if (mediaType == AVMEDIA_TYPE_AUDIO) {
        for (const auto& row : kAudioCodecs)
            if (std::find(row.ids.begin(), row.ids.end(), codecId) != row.ids.end()) return &row;
    }
    return nullptr;
}

// Only audio streams can match; the ID must lie between AV_CODEC_ID_PCM_S16LE and that value plus
// kPCMRange.
bool isPCM(int mediaType, int codecId) {
    return mediaType == AVMEDIA_TYPE_AUDIO && codecId >= AV_CODEC_ID_PCM_S16LE &&
           codecId <= AV_CODEC_ID_PCM_S16LE + kPCMRange;
}

// The prefix keeps a colon in a relative name from being read as a protocol.
std::string fileURL(const std::string& path) { return "file:" + path; }

// Only the file protocol: a file the user picked must not make the demuxer fetch from the
// network (playlists and concat lists can name remote URLs).
int openInput(ffmpeg::InputContext& input, const std::string& path) {
    AVDictionary* options = nullptr;
    // The demuxer gets only the file protocol for this input and anything nested in it.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int rc = ffmpeg::openInput(input, fileURL(path).c_str(), &options);
    // av_dict_set allocated the dictionary here, so it is freed here once the open has returned.
    av_dict_free(&options);
    return rc;
}

// Opens the output file unless the format writes none; false when it cannot be opened.
bool openOutputFile(AVFormatContext* output, const std::string& path, bool& opened) {
    opened = false;
    // Formats flagged AVFMT_NOFILE do their own I/O; `opened` stays false, so the failure paths
    // never delete a file this code did not create.
    if (output->oformat->flags & AVFMT_NOFILE) return true;
    if (avio_open(&output->pb, fileURL(path).c_str(), AVIO_FLAG_WRITE) < 0) return false;
    opened = true;
    return true;
}

// Rescales a packet's times from one stream's time base to another's.
void rescaleTimes(AVPacket* packet, AVRational from, AVRational to) {
    // Time stamps use the rounding mode above; the duration uses plain rescaling. Example: pts
    // 90,000 in 1/90000 becomes 1,000 in 1/1000.
    packet->pts = av_rescale_q_rnd(packet->pts, from, to, kNearestRounding);
    packet->dts = av_rescale_q_rnd(packet->dts, from, to, kNearestRounding);
    packet->duration = av_rescale_q(packet->duration, from, to);
}

// Copies start at time zero, as the source's player would show them: a transport stream's first
// time stamp is often seconds or hours in, and would otherwise become an empty stretch in the MP4.
void shiftToStart(AVPacket* packet, const AVFormatContext* input, const AVStream* stream) {
    // Example: a start_time of 1,400,000 µs (1.4 s) in a stream counting in 1/90000 gives an
    // offset of 126,000, which is taken off pts and dts alike. Missing time stamps are left as
    // they are.
    if (input->start_time == AV_NOPTS_VALUE || input->start_time == 0) return;
    const int64_t offset = av_rescale_q(input->start_time, AVRational{1, AV_TIME_BASE}, stream->time_base);
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= offset;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts -= offset;
}

// Answers 0 for an unknown, zero or negative rate, so taking the maximum over streams ignores
// them.
double positiveRate(AVRational rate) { return rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0; }

// 44,100 Hz, two channels, AAC-LC: without it in the track's sample description players
// cannot set up their decoder.
const uint8_t kSilentAudioSpecificConfig[2] = {0x12, 0x10};

}  // namespace

MediaConverter::MediaConverter() = default;

// The table code if a row matches, else 17 for PCM audio, else 0; the code itself is what
// isStreamSupported passes to the receiver check.
int MediaConverter::codecCodeForStream(int mediaType, int codecId) {
    if (const CodecRow* row = rowFor(mediaType, codecId)) return row->code;
    return isPCM(mediaType, codecId) ? kPCMCode : 0;
}

// Logs the codec found, then asks the current receiver whether it plays this code at this frame
// rate and height. Answers false when no receiver source is set or it has been destroyed.
bool MediaConverter::isStreamSupported(const AVStream* stream) const {
    const AVCodecParameters* par = stream->codecpar;
    const int code = codecCodeForStream(par->codec_type, par->codec_id);
    if (const CodecRow* row = rowFor(par->codec_type, par->codec_id)) {
        OVLLogMessage(this, row->log);
    } else if (code == kPCMCode) {
        OVLLogMessage(this, kPCMLog);
    }
    float fps = 0;
    // The frame rate is only read for video and only when its denominator is nonzero; sound always
    // reports 0.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && stream->r_frame_rate.den != 0)
        fps = float(stream->r_frame_rate.num) / float(stream->r_frame_rate.den);
    const int height = par->height;
    OVLLogMessage(this, fmt::format("isStreamSupported: codec = {}, videoFPS = {:.2f}, height = {}", code, fps,
                                    height));
    std::shared_ptr<const CurrentReceiverSource> receivers;
    {
        // The weak pointer is copied under the lock so that a concurrent setReceivers cannot
        // replace it mid-copy; the check itself runs on the strong reference, outside the lock.
        std::lock_guard lock(receiversMutex_);
        receivers = receivers_.lock();
    }
    // Example: an H.264 stream at 30000/1001 with height 1080 is checked as code 2, fps 29.97,
    // height 1080.
    return receivers && receivers->doesCurrentDeviceSupportCodec(code, fps, height);
}

void MediaConverter::setReceivers(std::weak_ptr<const CurrentReceiverSource> receivers) {
    std::lock_guard lock(receiversMutex_);
    receivers_ = std::move(receivers);
}

void MediaConverter::checkFile(const std::string& path, bool& isVideoFile, bool& isSupported, int64_t& duration,
                               bool& is4KContent, bool& hasAudioStream) {
    // All flags are cleared first, so any early return reports an unsupported, non-video file;
    // `duration` is only written when a supported video stream is found.
    isVideoFile = isSupported = is4KContent = hasAudioStream = false;
    ffmpeg::InputContext owner;
    if (openInput(owner, path) < 0) {
        OVLLogMessage(this, fmt::format("FFmpeg ERROR: Could not open the input file \"{}\"", path));
        return;
    }
    AVFormatContext* input = owner.get();
    if (avformat_find_stream_info(input, nullptr) < 0) {
        OVLLogMessage(this, "FFmpeg ERROR: Failed to retrieve input stream information");
        return;
    }

    bool videoSupported = false;
    bool audioSupported = false;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        const AVCodecParameters* par = stream->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            hasAudioStream = true;
            if (isStreamSupported(stream)) {
                audioSupported = true;
                OVLLogMessage(this, "Check video file: Audio stream is supported");
            } else {
                OVLLogMessage(this, "Check video file: Audio stream is NOT supported");
            }
        } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            isVideoFile = true;
            // Any video stream taller than 1080 lines counts, for example 1440; the flag is set
            // whether or not the stream is supported.
            if (par->height > 1080) is4KContent = true;
            if (isStreamSupported(stream)) {
                // The container's duration, in AV_TIME_BASE units (microseconds).
                duration = input->duration;
                videoSupported = true;
                OVLLogMessage(this,
                              fmt::format("Check video file: Video stream is supported. Width: {}, height: {}, "
                                          "duration: {}",
                                          par->width, par->height, duration));
            } else {
                OVLLogMessage(this, "Check video file: Video stream is NOT supported");
            }
        }
    }

    if (isVideoFile) {
        // Example: a file with a supported H.264 stream, one unsupported and one supported sound
        // stream is supported; a file with the same video and only unsupported sound is not.
        isSupported = videoSupported && (!hasAudioStream || audioSupported);
        OVLLogMessage(this, fmt::format("Check video file:  isVideoFile = YES, isSupported = {}, isVideoSupported = "
                                        "{}, hasAudioStream = {}, isAudioSupported = {}",
                                        int(isSupported), int(videoSupported), int(hasAudioStream),
                                        int(audioSupported)));
    } else {
        // Without a video stream the file is judged by its sound alone; a file with neither stays
        // unsupported.
        isSupported = audioSupported;
        OVLLogMessage(this, fmt::format("Check video file:  isVideoFile = NO, isSupported = {}, isAudioSupported = {}",
                                        int(isSupported), int(audioSupported)));
    }

    const AVInputFormat* format = input->iformat;
    // Null format names are logged as empty strings.
    OVLLogMessage(this, fmt::format("A comma separated list of short names for the format: \"{}\"",
                                    format && format->name ? format->name : ""));
    OVLLogMessage(this,
                  fmt::format("Descriptive name for the format, meant to be more human-readable than name: \"{}\"",
                              format && format->long_name ? format->long_name : ""));
    OVLLogMessage(this, fmt::format("Comma-separated list of mime types: \"{}\"",
                                    format && format->mime_type ? format->mime_type : ""));
    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so this walks the whole
    // metadata dictionary.
    while ((entry = av_dict_get(input->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)))
        OVLLogMessage(this, fmt::format("{}={}\n", entry->key, entry->value));
}

MediaConverter::CheckResult MediaConverter::checkFile(const std::string& path) {
    CheckResult r;
    // `duration` is filled only when a supported video stream is found; otherwise it keeps
    // CheckResult's default.
    checkFile(path, r.isVideoFile, r.isSupported, r.duration, r.is4KContent, r.hasAudioStream);
    return r;
}

// Describes a pre-encoded AAC track by hand, with no encoder opened: the remuxer writes
// kSilentAACFrame packets into it. Answers nullptr if the context is null or the AAC encoder, the
// stream or the configuration buffer cannot be had.
AVStream* MediaConverter::addSilentAudioStreamTo(AVFormatContext* outputContext, int /*index*/) {
    if (!outputContext) return nullptr;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return nullptr;
    AVStream* stream = avformat_new_stream(outputContext, codec);
    if (!stream) return nullptr;
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->profile = FF_PROFILE_AAC_LOW;
    par->sample_rate = kSilentSampleRate;
    // The layout that stream creation set is released before the stereo default replaces it.
    av_channel_layout_uninit(&par->ch_layout);
    av_channel_layout_default(&par->ch_layout, 2);
    par->format = AV_SAMPLE_FMT_FLTP;
    par->frame_size = kSilentFrameSamples;
    // Stream parameters carry no header flag: MP4 always keeps this configuration out of band.
    auto* config = static_cast<uint8_t*>(av_mallocz(sizeof kSilentAudioSpecificConfig + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!config) return nullptr;
    std::memcpy(config, kSilentAudioSpecificConfig, sizeof kSilentAudioSpecificConfig);
    // From here the codec parameters own the buffer and free it with the output context.
    par->extradata = config;
    par->extradata_size = int(sizeof kSilentAudioSpecificConfig);
    // One tick per sample; the muxer may pick another time base when the header is written, which
    // writeSilenceUntil allows for.
    stream->time_base = AVRational{1, kSilentSampleRate};
    return stream;
}

// Resets the converting flag and the progress, and answers false so that each failure path can
// return it directly.
bool MediaConverter::failRemux(const std::string& message) {
    OVLLogMessage(this, message);
    isConvertingMedia_.store(false);
    setCurrentProgress(0);
    return false;
}

namespace {

// Stream parameters, metadata and side data of a copied stream.
bool copyStream(const AVStream* in, AVStream* out) {
    if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return false;
    av_dict_copy(&out->metadata, in->metadata, 0);
    for (int s = 0; s < in->nb_side_data; ++s) {
        const AVPacketSideData& side = in->side_data[s];
        // A side-data entry whose allocation fails is skipped; the copy goes on without it.
        if (uint8_t* copy = av_stream_new_side_data(out, side.type, side.size)) std::memcpy(copy, side.data, side.size);
    }
    // Clearing the tag lets the muxer choose the one for its own container instead of keeping the
    // input container's.
    out->codecpar->codec_tag = 0;
    return true;
}

// Silent frames up to a picture's time; `next` counts samples of the silent track.
bool writeSilenceUntil(AVFormatContext* output, const AVStream* silent, int64_t& next, int64_t videoPts,
                       AVRational videoTimeBase) {
    const AVRational silentTimeBase{1, MediaConverter::kSilentSampleRate};
    // Writes frames while the next silent sample's time, in the picture's time base, is earlier
    // than the picture. Silence therefore always reaches at least up to each picture and ends less
    // than one frame past it.
    while (av_rescale_q(next, silentTimeBase, videoTimeBase) < videoPts) {
        ffmpeg::Packet quiet = ffmpeg::makePacket();
        // av_new_packet adds the required padding after the frame's bytes.
        if (!quiet || av_new_packet(quiet.get(), int(sizeof MediaConverter::kSilentAACFrame)) != 0) return false;
        std::memcpy(quiet->data, MediaConverter::kSilentAACFrame, sizeof MediaConverter::kSilentAACFrame);
        quiet->stream_index = silent->index;
        // Every AAC frame can be decoded on its own, so each one is marked as a key frame.
        quiet->flags |= AV_PKT_FLAG_KEY;
        // The muxer may have chosen its own time base for the track.
        quiet->pts = quiet->dts = av_rescale_q(next, silentTimeBase, silent->time_base);
        quiet->duration = av_rescale_q(MediaConverter::kSilentFrameSamples, silentTimeBase, silent->time_base);
        quiet->pos = -1;
        // `next` advances in samples of the silent track's own rate, whatever time base the muxer
        // chose.
        next += MediaConverter::kSilentFrameSamples;
        if (av_interleaved_write_frame(output, quiet.get()) < 0) return false;
    }
    return true;
}

}  // namespace

// Copies the supported streams without re-encoding. Progress runs from 0 to 1, and the abort flag
// is checked after counted packets. The output file is deleted when the header, a packet write or
// the silence fails, or when the user aborts.
bool MediaConverter::remuxFileAtPath(const std::string& inputPath, const std::string& outputPath) {
    isConvertingMedia_.store(true);
    abortOperation_.store(false);
    setCurrentProgress(0);

    ffmpeg::InputContext input;
    if (openInput(input, inputPath) < 0)
        return failRemux(fmt::format("FFmpeg ERROR: Could not open the input file \"{}\"", inputPath));
    if (avformat_find_stream_info(input.get(), nullptr) < 0)
        return failRemux("FFmpeg ERROR: Failed to retrieve input stream information");
    av_dump_format(input.get(), 0, inputPath.c_str(), 0);

    ffmpeg::OutputContext output = ffmpeg::makeOutput(nullptr, outputPath.c_str());
    if (!output) return failRemux("FFmpeg ERROR: Could not create output context");

    // -1 marks an input stream that has no output stream; its packets are dropped.
    std::vector<int> mapping(input->nb_streams, -1);
    bool keptAudio = false;
    double maxFrameRate = 0;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* in = input->streams[i];
        // Streams the receiver rejects are left out altogether.
        if (!isStreamSupported(in)) continue;
        AVStream* out = avformat_new_stream(output.get(), nullptr);
        if (!out) return failRemux("FFmpeg ERROR: Failed allocating output stream");
        if (!copyStream(in, out))
            return failRemux("FFmpeg ERROR: Failed to copy context from input to output stream codec context");
        mapping[i] = out->index;
        if (in->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) keptAudio = true;
        // Sound streams usually carry no average frame rate, and positiveRate turns that into 0,
        // so they do not raise the maximum.
        maxFrameRate = std::max(maxFrameRate, positiveRate(in->avg_frame_rate));
    }

    // The silent track is only added when no sound stream was kept, and it comes after all copied
    // streams.
    AVStream* silent = keptAudio ? nullptr : addSilentAudioStreamTo(output.get(), int(output->nb_streams));
    if (!keptAudio && !silent) return failRemux("FFmpeg ERROR: Failed adding the silent AAC audio output stream");

    av_dump_format(output.get(), 0, outputPath.c_str(), 1);
    bool outputFileOpened = false;
    if (!openOutputFile(output.get(), outputPath, outputFileOpened))
        return failRemux(fmt::format("FFmpeg ERROR: Could not open the output file {}", outputPath));
    // The output context is closed before the file is deleted. The file is only deleted when this
    // call opened it.
    const auto removeOutput = [&] {
        output.reset();
        std::error_code ec;
        if (outputFileOpened) std::filesystem::remove(outputPath, ec);
    };
    if (avformat_write_header(output.get(), nullptr) < 0) {
        removeOutput();
        return failRemux("FFmpeg ERROR: Error occurred when opening the output file");
    }

    const int64_t duration = input->duration;
    OVLLogMessage(this, fmt::format("Remuxing media of duration {} microseconds, average FPS {:f}", duration,
                                    maxFrameRate));
    // Example: 120,000,000 µs at 25 fps gives 3,000 expected packets; with an unknown duration or
    // rate, progress stays at 0 until the end.
    const double expectedPackets =
        maxFrameRate > 0 && duration > 0 ? double(duration) / 1e6 * maxFrameRate : 0.0;

    int64_t silentNext = 0;
    int64_t counted = 0;
    ffmpeg::Packet packet = ffmpeg::makePacket();
    bool result = packet != nullptr;
    while (packet && av_read_frame(input.get(), packet.get()) >= 0) {
        const int inIndex = packet->stream_index;
        // Indexes beyond the mapping come from streams announced after probing; they are dropped
        // like unmapped ones.
        AVStream* in = inIndex >= 0 && inIndex < int(mapping.size()) && mapping[inIndex] >= 0
                           ? input->streams[inIndex]
                           : nullptr;
        const bool isVideo = in && in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        // With a silent track, only video packets are copied; any other kept stream is dropped
        // along with the sound.
        if (!in || (silent && !isVideo)) {
            av_packet_unref(packet.get());
            continue;
        }
        AVStream* out = output->streams[mapping[inIndex]];
        packet->stream_index = mapping[inIndex];
        shiftToStart(packet.get(), input.get(), in);
        rescaleTimes(packet.get(), in->time_base, out->time_base);
        packet->pos = -1;
        // av_interleaved_write_frame takes over the packet's contents and resets it, so the time
        // stamp is read before the call.
        const int64_t videoPts = packet->pts;
        if (av_interleaved_write_frame(output.get(), packet.get()) < 0) {
            OVLLogMessage(this, "FFmpeg ERROR: Error muxing packet");
            result = false;
            break;
        }

        // Silence is only written up to pictures with a positive time stamp; a first picture at 0
        // needs none before it.
        const bool positiveVideo = isVideo && videoPts != AV_NOPTS_VALUE && videoPts > 0;
        if (silent && positiveVideo && !writeSilenceUntil(output.get(), silent, silentNext, videoPts, out->time_base)) {
            OVLLogMessage(this, "FFmpeg ERROR: Error muxing packet");
            result = false;
        }

        // With a silent track, only positive video packets are counted and only they reach the
        // abort check; otherwise every copied packet does.
        if (!silent || positiveVideo) {
            if (expectedPackets > 0 && positiveRate(in->avg_frame_rate) > 0) {
                ++counted;
                // Frame rates are averages, so the count can pass the estimate before the end.
                setCurrentProgress(std::min(1.0, double(counted) / expectedPackets));
            }
            if (abortOperation_.load()) {
                OVLLogMessage(this, "Remuxing aborted");
                result = false;
                break;
            }
        }
    }

    // The trailer is written even after a failure or abort, before the output is closed or
    // deleted.
    av_write_trailer(output.get());
    if (!result)
        removeOutput();
    else
        output.reset();
    // Progress ends at 1 on every path that reached the packet loop, including a failed or aborted
    // one.
    setCurrentProgress(1);
    isConvertingMedia_.store(false);
    return result;
}

// ---- transcoding ----------------------------------------------------------------------------

namespace {

// One per input stream; the graph stays null for streams that are copied rather than decoded, and
// transcodePacket uses that to choose its path.
struct FilteringContext {
    AVFilterContext* buffersinkCtx = nullptr;  // owned by the graph
    AVFilterContext* buffersrcCtx = nullptr;
    ffmpeg::FilterGraph filterGraph;
};

// Indexed like the input streams; both contexts stay null for streams that are copied.
struct TranscodeStream {
    ffmpeg::CodecContext decCtx;  // only for picture and sound
    ffmpeg::CodecContext encCtx;
    // Set from the input stream; it is also the video encoder's time base and the buffer source's
    // time base.
    AVRational timeBase{0, 1};  // what the decoder's packets and frames count in
};

// Members are destroyed in reverse order: frame and packet first, then the graphs, the codec
// contexts, the output and finally the input.
struct TranscodeState {
    ffmpeg::InputContext input;
    ffmpeg::OutputContext output;
    bool outputFileOpened = false;
    std::vector<TranscodeStream> streams;
    std::vector<FilteringContext> filters;
    ffmpeg::Packet packet;
    ffmpeg::Frame frame;
};

// A null frame drains the encoder.
int encodeAndWriteTranscodedFrame(AVFrame* filtered, unsigned index, TranscodeState& s) {
    AVCodecContext* enc = s.streams[index].encCtx.get();
    AVStream* out = s.output->streams[index];
    ffmpeg::Packet packet = ffmpeg::makePacket();
    if (!packet) return AVERROR(ENOMEM);
    int rc = avcodec_send_frame(enc, filtered);
    while (rc >= 0) {
        rc = avcodec_receive_packet(enc, packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
        if (rc < 0) break;
        packet->stream_index = int(index);
        // Without a duration MP4 cuts the last picture from its edit list: one frame per rate.
        if (packet->duration <= 0 && enc->codec_type == AVMEDIA_TYPE_VIDEO && enc->framerate.num > 0 &&
            enc->framerate.den > 0)
            packet->duration = av_rescale_q(1, av_inv_q(enc->framerate), enc->time_base);
        // The muxer may have changed the stream's time base when it wrote the header, so packets
        // are converted from the encoder's.
        rescaleTimes(packet.get(), enc->time_base, out->time_base);
        rc = av_interleaved_write_frame(s.output.get(), packet.get());
    }
    return rc;
}

// A null frame ends the stream in the graph and drains it.
int feedFilterAndEncode(AVFrame* frame, unsigned index, TranscodeState& s) {
    FilteringContext& filter = s.filters[index];
    int rc = av_buffersrc_add_frame_flags(filter.buffersrcCtx, frame, 0);
    if (rc < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error while feeding the filtergraph\n");
        return rc;
    }
    ffmpeg::Frame filtered = ffmpeg::makeFrame();
    if (!filtered) return AVERROR(ENOMEM);
    const AVRational sinkTimeBase = av_buffersink_get_time_base(filter.buffersinkCtx);
    const AVRational encoderTimeBase = s.streams[index].encCtx->time_base;
    while (true) {
        rc = av_buffersink_get_frame(filter.buffersinkCtx, filtered.get());
        // EAGAIN means the graph needs more input and EOF that it is drained; neither is an error.
        if (rc < 0) return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF ? 0 : rc;
        // Clearing the picture type lets the encoder choose its own frame types instead of copying
        // the decoder's.
        filtered->pict_type = AV_PICTURE_TYPE_NONE;
        // A sound conversion in the graph counts in samples; the encoder expects its own time base.
        if (filtered->pts != AV_NOPTS_VALUE)
            filtered->pts = av_rescale_q(filtered->pts, sinkTimeBase, encoderTimeBase);
        rc = encodeAndWriteTranscodedFrame(filtered.get(), index, s);
        // Unreferencing lets the same frame object take the next sink frame.
        av_frame_unref(filtered.get());
        if (rc < 0) return rc;
    }
}

// The buffer source's description of what the decoder hands out.
std::string filterSourceArguments(const TranscodeStream& stream) {
    // Video describes the size, the pixel format as its integer value, the time base and the
    // aspect ratio.
    const AVCodecContext* dec = stream.decCtx.get();
    if (dec->codec_type == AVMEDIA_TYPE_VIDEO)
        return fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect={}/{}", dec->width, dec->height,
                           int(dec->pix_fmt), stream.timeBase.num, stream.timeBase.den,
                           dec->sample_aspect_ratio.num, dec->sample_aspect_ratio.den);
    AVChannelLayout layout{};
    // An unspecified channel order is replaced by the default layout for that channel count, so
    // the text names a real layout; the copy leaves the decoder's layout untouched.
    if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&layout, dec->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&layout, &dec->ch_layout);
    char layoutName[64] = {0};
    // Example description:
    // time_base=1/44100:sample_rate=44100:sample_fmt=fltp:channel_layout=stereo. Longer layout
    // names are cut to fit the 64-byte buffer.
    av_channel_layout_describe(&layout, layoutName, sizeof layoutName);
    av_channel_layout_uninit(&layout);
    const char* sampleFormat = av_get_sample_fmt_name(dec->sample_fmt);
    return fmt::format("time_base={}/{}:sample_rate={}:sample_fmt={}:channel_layout={}", stream.timeBase.num,
                       stream.timeBase.den, dec->sample_rate, sampleFormat ? sampleFormat : "", layoutName);
}

// Tells the buffer sink what the encoder takes.
int constrainFilterSink(AVFilterContext* sink, const AVCodecContext* enc) {
    int rc = 0;
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
        if ((rc = av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(&enc->pix_fmt),
                                 sizeof enc->pix_fmt, AV_OPT_SEARCH_CHILDREN)) < 0)
            av_log(nullptr, AV_LOG_ERROR, "Cannot set output pixel format\n");
        return rc;
    }
    if ((rc = av_opt_set_bin(sink, "sample_fmts", reinterpret_cast<const uint8_t*>(&enc->sample_fmt),
                             sizeof enc->sample_fmt, AV_OPT_SEARCH_CHILDREN)) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot set output sample format\n");
        return rc;
    }
    char encoderLayout[64] = {0};
    av_channel_layout_describe(&enc->ch_layout, encoderLayout, sizeof encoderLayout);
    // The channel layout is passed as text, using the same description format as the source
    // arguments.
    if ((rc = av_opt_set(sink, "ch_layouts", encoderLayout, AV_OPT_SEARCH_CHILDREN)) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot set output channel layout\n");
        return rc;
    }
    if ((rc = av_opt_set_bin(sink, "sample_rates", reinterpret_cast<const uint8_t*>(&enc->sample_rate),
                             sizeof enc->sample_rate, AV_OPT_SEARCH_CHILDREN)) < 0)
        av_log(nullptr, AV_LOG_ERROR, "Cannot set output sample rate\n");
    return rc;
}

// The end of the graph's text description, named as the text says.
ffmpeg::FilterInOut filterEnd(const char* name, AVFilterContext* context) {
    ffmpeg::FilterInOut end(avfilter_inout_alloc());
    if (!end) return nullptr;
    end->name = av_strdup(name);
    end->filter_ctx = context;
    end->pad_idx = 0;
    end->next = nullptr;
    return end->name ? std::move(end) : nullptr;
}

// Builds source, then pass-through filter, then sink for one stream. The null/anull filter changes
// nothing, so every conversion comes from the sink's constraints when the graph is configured. The
// filter is filled only on success; any failure leaves it empty and frees the graph.
int initFilter(FilteringContext& filter, const TranscodeStream& stream) {
    const AVCodecContext* enc = stream.encCtx.get();
    const bool video = stream.decCtx->codec_type == AVMEDIA_TYPE_VIDEO;
    const AVFilter* source = avfilter_get_by_name(video ? "buffer" : "abuffer");
    const AVFilter* sink = avfilter_get_by_name(video ? "buffersink" : "abuffersink");
    ffmpeg::FilterGraph graph(avfilter_graph_alloc());
    if (!graph) return AVERROR(ENOMEM);
    if (!source || !sink) {
        av_log(nullptr, AV_LOG_ERROR, "filtering source or sink element not found\n");
        return AVERROR_UNKNOWN;
    }
    AVFilterContext* sourceCtx = nullptr;
    AVFilterContext* sinkCtx = nullptr;
    const std::string args = filterSourceArguments(stream);
    int rc = avfilter_graph_create_filter(&sourceCtx, source, "in", args.c_str(), nullptr, graph.get());
    if (rc < 0) {
        av_log(nullptr, AV_LOG_ERROR, video ? "Cannot create buffer source\n" : "Cannot create audio buffer source\n");
        return rc;
    }
    if ((rc = avfilter_graph_create_filter(&sinkCtx, sink, "out", nullptr, nullptr, graph.get())) < 0) {
        av_log(nullptr, AV_LOG_ERROR, video ? "Cannot create buffer sink\n" : "Cannot create audio buffer sink\n");
        return rc;
    }
    if ((rc = constrainFilterSink(sinkCtx, enc)) < 0) return rc;

    // The names follow the graph text: the source's output pad is the label "in", and the sink's
    // input pad is the label "out".
    ffmpeg::FilterInOut outputs = filterEnd("in", sourceCtx);
    ffmpeg::FilterInOut inputs = filterEnd("out", sinkCtx);
    if (!outputs || !inputs) return AVERROR(ENOMEM);
    // The parser takes raw pointers and may change the lists, so ownership is handed over for the
    // call and taken back afterwards, to free whatever remains.
    AVFilterInOut* in = inputs.release();
    AVFilterInOut* out = outputs.release();
    rc = avfilter_graph_parse_ptr(graph.get(), video ? "null" : "anull", &in, &out, nullptr);
    inputs.reset(in);
    outputs.reset(out);
    if (rc < 0) return rc;
    if ((rc = avfilter_graph_config(graph.get(), nullptr)) < 0) return rc;
    // The AAC encoder takes whole frames of its own size only.
    if (!video && enc->frame_size > 0 && !(enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
        av_buffersink_set_frame_size(sinkCtx, unsigned(enc->frame_size));
    filter.buffersrcCtx = sourceCtx;
    filter.buffersinkCtx = sinkCtx;
    filter.filterGraph = std::move(graph);
    return 0;
}

// Answers an error code, logging FFmpeg's own texts on the way.
int openTranscodeInput(TranscodeState& s, const std::string& path, double& maxFrameRate) {
    // Opens the input, probes its streams and opens a decoder for each video and sound stream;
    // other streams keep null contexts and are copied later. A missing or failing decoder on any
    // such stream ends the whole transcode.
    int rc = openInput(s.input, path);
    if (rc < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot open input file\n");
        return rc;
    }
    if ((rc = avformat_find_stream_info(s.input.get(), nullptr)) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot find stream information\n");
        return rc;
    }
    s.streams.resize(s.input->nb_streams);
    for (unsigned i = 0; i < s.input->nb_streams; ++i) {
        AVStream* in = s.input->streams[i];
        const auto type = in->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
        const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
        s.streams[i].decCtx.reset(decoder ? avcodec_alloc_context3(decoder) : nullptr);
        s.streams[i].timeBase = in->time_base;
        AVCodecContext* ctx = s.streams[i].decCtx.get();
        if (!ctx || avcodec_parameters_to_context(ctx, in->codecpar) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Failed to open decoder for stream #%u\n", i);
            return AVERROR_DECODER_NOT_FOUND;
        }
        // The decoder is told the time base its packets count in.
        ctx->pkt_timebase = in->time_base;
        // The guessed rate becomes the video encoder's rate, which in turn supplies packet
        // durations when the encoder gives none.
        if (type == AVMEDIA_TYPE_VIDEO) ctx->framerate = av_guess_frame_rate(s.input.get(), in, nullptr);
        if ((rc = avcodec_open2(ctx, decoder, nullptr)) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Failed to open decoder for stream #%u\n", i);
            return rc;
        }
        maxFrameRate = std::max(maxFrameRate, positiveRate(in->avg_frame_rate));
    }
    return 0;
}

// H.264 for picture, AAC for sound, set up from what the decoder hands out.
int openEncoder(TranscodeStream& stream, AVStream* out, bool globalHeader, unsigned index) {
    // Example: 44,100 Hz sound gets the time base 1/44100. Video keeps the input stream's time
    // base, so its time stamps pass to the encoder unchanged.
    const AVCodecContext* dec = stream.decCtx.get();
    const bool video = dec->codec_type == AVMEDIA_TYPE_VIDEO;
    const AVCodec* encoder = avcodec_find_encoder(video ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC);
    if (!encoder) {
        av_log(nullptr, AV_LOG_FATAL, "Necessary encoder not found\n");
        return AVERROR_INVALIDDATA;
    }
    stream.encCtx.reset(avcodec_alloc_context3(encoder));
    AVCodecContext* enc = stream.encCtx.get();
    if (!enc) return AVERROR(ENOMEM);
    if (video) {
        av_opt_set(enc->priv_data, "profile", "high", 0);
        av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
        enc->width = dec->width;
        enc->height = dec->height;
        enc->sample_aspect_ratio = dec->sample_aspect_ratio;
        // The encoder's first supported format is used; the filter graph converts the decoder's
        // frames to it.
        enc->pix_fmt = encoder->pix_fmts ? encoder->pix_fmts[0] : dec->pix_fmt;
        enc->time_base = stream.timeBase;
        enc->framerate = dec->framerate;
    } else {
        enc->sample_rate = dec->sample_rate;
        if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&enc->ch_layout, dec->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&enc->ch_layout, &dec->ch_layout);
        enc->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : dec->sample_fmt;
        enc->time_base = AVRational{1, enc->sample_rate};
    }
    // Containers that keep codec headers out of band need this flag set before the encoder opens,
    // so that it fills extradata.
    if (globalHeader) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(enc, encoder, nullptr);
    if (rc < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot open video encoder for stream #%u\n", index);
        return rc;
    }
    // The output stream takes its codec parameters from the opened encoder, including any global
    // header.
    if ((rc = avcodec_parameters_from_context(out->codecpar, enc)) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to copy encoder parameters to output stream #%u\n", index);
        return rc;
    }
    // This is only a request; the muxer may choose another time base when the header is written.
    out->time_base = enc->time_base;
    return 0;
}

int openTranscodeOutput(TranscodeState& s, const std::string& path) {
    s.output = ffmpeg::makeOutput(nullptr, path.c_str());
    if (!s.output) {
        av_log(nullptr, AV_LOG_ERROR, "Could not create output context\n");
        return AVERROR_UNKNOWN;
    }
    const bool globalHeader = s.output->oformat->flags & AVFMT_GLOBALHEADER;
    // Creates one output stream per input stream, in the same order, so one index serves both.
    // Decoded streams get an encoder, streams of unknown type stop the transcode, and all other
    // streams are copied.
    for (unsigned i = 0; i < s.input->nb_streams; ++i) {
        AVStream* in = s.input->streams[i];
        AVStream* out = avformat_new_stream(s.output.get(), nullptr);
        if (!out) {
            av_log(nullptr, AV_LOG_ERROR, "Failed allocating output stream\n");
            return AVERROR_UNKNOWN;
        }
        if (s.streams[i].decCtx) {
            if (const int rc = openEncoder(s.streams[i], out, globalHeader, i); rc < 0) return rc;
        } else if (in->codecpar->codec_type == AVMEDIA_TYPE_UNKNOWN) {
            av_log(nullptr, AV_LOG_FATAL, "Elementary stream #%u is of unknown type, cannot proceed\n", i);
            return AVERROR_INVALIDDATA;
        } else {
            if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Copying stream context failed\n");
                return AVERROR_UNKNOWN;
            }
            out->codecpar->codec_tag = 0;
            out->time_base = in->time_base;
        }
    }
    av_dump_format(s.output.get(), 0, path.c_str(), 1);
    // Whether the file was opened is recorded in the state, so the caller knows whether a failure
    // must delete it.
    if (!openOutputFile(s.output.get(), path, s.outputFileOpened)) {
        av_log(nullptr, AV_LOG_ERROR, "Could not open output file '%s'\n", path.c_str());
        return AVERROR(EIO);
    }
    if (avformat_write_header(s.output.get(), nullptr) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error occurred when opening output file\n");
        return AVERROR_UNKNOWN;
    }
    return 0;
}

// Decodes what one packet (or, null, the decoder's remainder) gives and sends it on.
int decodeAndFeed(AVPacket* packet, unsigned index, TranscodeState& s, bool& decodingFailed) {
    AVCodecContext* dec = s.streams[index].decCtx.get();
    int rc = avcodec_send_packet(dec, packet);
    if (rc < 0) {
        decodingFailed = true;
        return rc;
    }
    while (true) {
        rc = avcodec_receive_frame(dec, s.frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
        if (rc < 0) {
            decodingFailed = true;
            return rc;
        }
        // The best-effort time stamp is used because frames may come without a pts.
        s.frame->pts = s.frame->best_effort_timestamp;
        rc = feedFilterAndEncode(s.frame.get(), index, s);
        av_frame_unref(s.frame.get());
        if (rc < 0) return rc;
    }
}

// Why a transcode ended early, and whether its output file is to go.
struct TranscodeFailure {
    std::string message;
    bool removeOutput = true;
};

// Picture and sound go through their graph and encoder; other streams are copied.
std::optional<TranscodeFailure> transcodePacket(TranscodeState& s, unsigned index, bool& decodingFailed) {
    AVStream* in = s.input->streams[index];
    AVPacket* packet = s.packet.get();
    shiftToStart(packet, s.input.get(), in);
    if (s.filters[index].filterGraph) {
        av_log(nullptr, AV_LOG_DEBUG, "Going to reencode&filter the frame\n");
        av_packet_rescale_ts(packet, in->time_base, s.streams[index].timeBase);
        const int rc = decodeAndFeed(packet, index, s, decodingFailed);
        av_packet_unref(packet);
        if (rc < 0 && !decodingFailed) return TranscodeFailure{"FFmpeg ERROR: Failed to write a transcoded frame"};
        return std::nullopt;
    }
    rescaleTimes(packet, in->time_base, s.output->streams[index]->time_base);
    packet->pos = -1;
    if (av_interleaved_write_frame(s.output.get(), packet) < 0)
        return TranscodeFailure{"FFmpeg ERROR: Failed to write a remuxed frame"};
    return std::nullopt;
}

// Decoders, graphs and encoders hold the last frames back until they are told the stream ended.
std::optional<TranscodeFailure> flushTranscode(TranscodeState& s) {
    for (unsigned i = 0; i < s.filters.size(); ++i) {
        if (!s.filters[i].filterGraph) continue;
        bool decodingFailed = false;
        if (decodeAndFeed(nullptr, i, s, decodingFailed) < 0 || feedFilterAndEncode(nullptr, i, s) < 0)
            return TranscodeFailure{"FFmpeg ERROR: Flushing filter failed"};
        if ((s.streams[i].encCtx->codec->capabilities & AV_CODEC_CAP_DELAY) &&
            encodeAndWriteTranscodedFrame(nullptr, i, s) < 0)
            return TranscodeFailure{"FFmpeg ERROR: Flushing encoder failed"};
    }
    return std::nullopt;
}

// The whole copy into `s`; `result` turns false when decoding failed or the user aborted,
// after which the copy is still closed properly.
std::optional<TranscodeFailure> transcodeInto(MediaConverter& converter, TranscodeState& s,
                                              const std::string& inputPath, const std::string& outputPath,
                                              bool& result) {
    double maxFrameRate = 0;
    if (openTranscodeInput(s, inputPath, maxFrameRate) < 0)
        return TranscodeFailure{fmt::format("FFmpeg ERROR: Could not open the input file \"{}\"", inputPath), false};
    if (openTranscodeOutput(s, outputPath) < 0)
        return TranscodeFailure{fmt::format("FFmpeg ERROR: Could not open the output file \"{}\"", outputPath),
                                s.outputFileOpened};
    // One filter slot per input stream; only decoded streams get a graph.
    s.filters.resize(s.input->nb_streams);
    for (unsigned i = 0; i < s.input->nb_streams; ++i) {
        if (s.streams[i].decCtx && initFilter(s.filters[i], s.streams[i]) < 0)
            return TranscodeFailure{"FFmpeg ERROR: Failed to initialize the filters"};
    }
    s.packet = ffmpeg::makePacket();
    s.frame = ffmpeg::makeFrame();
    if (!s.packet || !s.frame) return TranscodeFailure{"FFmpeg ERROR: Failed to initialize the filters"};

    const int64_t duration = s.input->duration;
    OVLLogMessage(&converter, fmt::format("Transcoding media of duration {} microseconds, average FPS {:f}",
                                          duration, maxFrameRate));
    const double expectedPackets =
        maxFrameRate > 0 && duration > 0 ? double(duration) / 1e6 * maxFrameRate : 0.0;
    int64_t counted = 0;
    while (av_read_frame(s.input.get(), s.packet.get()) >= 0) {
        const unsigned index = unsigned(s.packet->stream_index);
        av_log(nullptr, AV_LOG_DEBUG, "Demuxer gave frame of stream_index %u\n", index);
        // A transport stream can announce streams after the start; they have no output.
        if (index >= s.filters.size()) {
            av_packet_unref(s.packet.get());
            continue;
        }
        bool decodingFailed = false;
        // A write or encode failure abandons the file without flushing; a decoding failure falls
        // through to the check below.
        if (auto failure = transcodePacket(s, index, decodingFailed)) return failure;
        if (decodingFailed) {
            OVLLogMessage(&converter, "FFmpeg ERROR: Decoding failed");
            result = false;
            break;
        }
        // Every packet is counted whose stream has a positive average frame rate, so sound packets
        // usually are not.
        if (expectedPackets > 0 && positiveRate(s.input->streams[index]->avg_frame_rate) > 0) {
            ++counted;
            converter.setCurrentProgress(std::min(1.0, double(counted) / expectedPackets));
        }
        if (converter.abortOperation()) {
            OVLLogMessage(&converter, "Transcoding aborted");
            result = false;
            break;
        }
    }
    // After a break the packet may still hold data, so it is cleared before the flush.
    av_packet_unref(s.packet.get());
    // The flush also runs after an abort or a decoding failure, so the file gets its last frames
    // and the trailer before it is deleted.
    if (auto failure = flushTranscode(s)) return failure;
    av_write_trailer(s.output.get());
    return std::nullopt;
}

}  // namespace

// Logs, deletes the output when asked, and resets the progress and the converting flag; always
// answers false.
bool MediaConverter::failTranscode(const std::string& message, const std::string& outputPath, bool removeOutput) {
    OVLLogMessage(this, message);
    if (removeOutput) {
        std::error_code ec;
        std::filesystem::remove(outputPath, ec);
    }
    setCurrentProgress(0);
    isConvertingMedia_.store(false);
    return false;
}

// Decodes picture and sound, re-encodes them as H.264 and AAC, and copies the remaining streams.
// Answers false on any failure, decoding error or abort, with the output deleted unless the
// failure says otherwise.
bool MediaConverter::transcodeFileAtPath(const std::string& inputPath, const std::string& outputPath) {
    isConvertingMedia_.store(true);
    abortOperation_.store(false);
    setCurrentProgress(0);

    bool result = true;
    std::optional<TranscodeFailure> failure;
    {
        TranscodeState s;  // closed, with its file, before a failed copy is removed
        failure = transcodeInto(*this, s, inputPath, outputPath, result);
    }
    if (failure) return failTranscode(failure->message, outputPath, failure->removeOutput);
    // An abort or a decoding failure deletes the finished file, and progress is still set to 1
    // afterwards.
    if (!result) {
        std::error_code ec;
        std::filesystem::remove(outputPath, ec);
    }
    setCurrentProgress(1);
    isConvertingMedia_.store(false);
    return result;
}

}  // namespace orv
