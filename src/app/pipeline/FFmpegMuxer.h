#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "app/pipeline/AudioChunkSink.h"
#include "OVLDLNA/Server/CMAFFragment.h"
#include "app/pipeline/CMAFFragmentQueue.h"
#include "app/pipeline/FFmpegHandles.h"
#include "app/pipeline/FFmpegMuxerVideoInput.h"
#include "app/pipeline/FragmentedMP4Scanner.h"
#include "platform/RunLoop.h"

struct AVFormatContext;
struct AVStream;
struct AVBSFContext;
struct AVIOContext;
struct AVPacket;

namespace orv {

// Muxes a mirroring session's H.264 frames and AAC chunks live into fragmented MP4, in
// memory, and hands the fragments one at a time to whoever pulls (the CMAF contract:
// data, startCTS, duration, sequenceNumber, flags; the first unit carries the initialisation
// segment). A consumer slower than the stream loses whole fragments up to a key frame, which
// is asked of the encoder at once (see CMAFFragmentQueue).
//
// All libavformat work runs on the in-data queue; fragments are kept and pulled on the
// out-data queue. The I/O callback reaches this muxer through its own opaque pointer, so
// output of one session never lands in another.
class FFmpegMuxer final : public FFmpegMuxerVideoInput,
                          public AudioChunkSink,
                          public std::enable_shared_from_this<FFmpegMuxer> {
public:
    static constexpr uint64_t kDelayedStreamMuxingDelayNSec = 500'000'000;
    static constexpr uint64_t kKeyFrameCheckDelayNSec = 1'600'000'000;
    static constexpr uint64_t kMaxKeyFrameDistanceNSec = 1'500'000'000;

    // Queues for tests; by default the muxer makes its own "FFMpegMuxerInDataQueue" and
    // "FFMpegMuxerOutDataQueue". The in-data queue's clock is the host clock of delayed
    // mode and of the key-frame check.
    struct Queues {
        std::shared_ptr<platform::RunLoop> inDataQueue;
        std::shared_ptr<platform::RunLoop> outDataQueue;
    };

    // The session's frame size, the delayed mode (software encoder: media is held 500 ms
    // after capture before it is muxed) and the fragment length limits in milliseconds.
    static std::shared_ptr<FFmpegMuxer> create(int width, int height, bool delayMuxedStream,
                                               int32_t maxFragmentDurationInMiliSec,
                                               int32_t minFragmentDurationInMiliSec, Queues queues = {});
    ~FFmpegMuxer() override;

    // False when the output context or a stream could not be made: nothing will come out.
    bool isUsable() const { return usable_; }

    // Hardware road: never delayed; asks for a key frame when none came for 1.5 s.
    void pushVideoFrame(const H264SampleBuffer& sample) override;
    // Software road: one Annex B access unit; `extradata` holds the parameter sets, each
    // behind a start code.
    void pushVideoFrame(platform::Bytes bytes, uint64_t captureTimeNSec, uint64_t ptsNSec,
                        platform::Bytes extradata, bool isKeyframe) override;
    // One AAC frame with its ADTS header, from the sound stream.
    void pushAudioDataChunk(
        platform::Bytes aacData, uint64_t captureTimeNSec, uint64_t ptsNSec,
        std::shared_ptr<const platform::AudioFormatDescription> formatDescription) override;

    // The one pull (see CMAFFragmentQueue): answered on the out-data queue.
    void returnFragmentsWithBlock(CMAFFragmentBlock block);

    // A receiver connected anew: it cannot play on from the middle, so the kept fragments
    // are dropped, a key frame is asked for, and the fragment that starts with it carries the
    // initialisation segment again (flag 4); nothing before that fragment reaches the
    // receiver, and no pull begun before this call takes it (each is answered Superseded).
    // Before the first emission, the first fragment brings the segment anyway.
    // Called before the receiver's first pull.
    void restartConsumerStream();

    // Read and cleared by the encoders: the muxer wants a key frame.
    bool forceKeyFrameOnce() const override { return forceKeyFrameOnce_->load(); }
    void setForceKeyFrameOnce(bool force) override { forceKeyFrameOnce_->store(force); }
    bool takeForceKeyFrameOnce() override { return forceKeyFrameOnce_->exchange(false); }

    // Session stop: waits for the muxing in progress, muxes what delayed mode still holds and
    // sends out the open fragment, then frees the I/O context and the filter. Pushes after
    // this are ignored; kept fragments can still be pulled, then consumers are answered
    // Finished. No trailer is written.
    void finilizeFile();

    // The AudioSpecificConfig inside an MPEG-4 elementary-stream descriptor (the magic
    // cookie of an AAC format description); nothing when the descriptor is not of that form.
    static std::optional<platform::Bytes> copyAudioSpecificConfigFromESDS(const platform::Bytes& cookie);

    // Number of kept fragments (waits for the out-data queue).
    size_t waitingFragmentCount() const { return fragments_.waitingFragmentCount(); }
    // For reports (wait for the out-data queue): fragments dropped for a slow consumer, and
    // the stream time where the newest fragment starts.
    uint64_t droppedFragmentCount() const { return fragments_.droppedFragmentCount(); }
    int64_t newestFragmentStart() const { return fragments_.newestFragmentStart(); }

private:
    struct VideoFrame {
        platform::Bytes data;
        uint64_t captureTimeNSec = 0;
        uint64_t ptsNSec = 0;
        platform::Bytes extradata;
        bool isKeyframe = false;
    };
    struct AudioDataChunk {
        platform::Bytes aacData;
        uint64_t captureTimeNSec = 0;
        uint64_t ptsNSec = 0;
        std::shared_ptr<const platform::AudioFormatDescription> formatDescription;
    };

    FFmpegMuxer(Queues queues);
    void setUp(int width, int height, bool delayMuxedStream, int32_t maxMs, int32_t minMs);

    // In-data queue only.
    int write_header();
    void muxVideoFrame(H264SampleBuffer& sample);
    void muxVideoFrame(VideoFrame& frame);
    void muxAudioDataChunk(AudioDataChunk& chunk);
    void releaseDelayedMedia(bool all = false);
    bool setAudioExtradata(const AudioDataChunk& chunk);
    void flushOpenFragment();
    void checkKeyFrameDistance();
    // Annex B parameter sets (software road) or a decoder configuration record (hardware road).
    bool setVideoExtradata(const platform::Bytes& parameterSets, bool lengthPrefixed);
    bool canMuxVideoFrame(bool isKeyframe);
    // `data` framed as the extradata says: length-prefixed or Annex B.
    void writeVideoPacket(platform::Bytes data, uint64_t ptsNSec, bool isKeyframe);
    bool writePacket(AVPacket* packet);
    void processOutputDataStream(const uint8_t* bytes, size_t size);
    int64_t streamClockOffsetMicroseconds() const;
    static platform::Bytes initialSegmentOf(const platform::Bytes& unit);
    void freeOutput();

    static int ofmtCtxStreamCallback(void* opaque, uint8_t* buf, int size);

    // Declared first so that they outlive everything their tasks could touch.
    std::shared_ptr<platform::RunLoop> inDataQueue_;
    std::shared_ptr<platform::RunLoop> outDataQueue_;
    // Shared with the fragment queue, whose tasks may run after the muxer has gone.
    std::shared_ptr<std::atomic<bool>> forceKeyFrameOnce_ = std::make_shared<std::atomic<bool>>(false);
    CMAFFragmentQueue fragments_;

    bool usable_ = false;

    // In-data queue only.
    ffmpeg::OutputContext ofmt_ctx_;
    ffmpeg::IOContext ioContext_;
    AVStream* videoStream_ = nullptr;
    AVStream* audioStream_ = nullptr;
    ffmpeg::BitStreamFilter avbsctx_;
    bool isVideoExtraDataSet_ = false;
    // With a decoder configuration record libavformat takes length-prefixed samples as they
    // are; with Annex B extradata it converts every packet itself.
    bool videoIsLengthPrefixed_ = false;
    bool isAudioExtraDataSet_ = false;
    bool headerWritten_ = false;
    bool waitForFirstKeyFrameAfterHeaderIsWritten_ = false;
    bool finalized_ = false;
    uint64_t lastKeyFramePushedTime_ = 0;
    int64_t lastPts_ = 0;
    uint64_t streamMuxingDelayNSec_ = 0;
    std::deque<VideoFrame> pendingVideoFrames_;      // oldest first
    std::deque<AudioDataChunk> pendingAudioFrames_;  // oldest first
    FragmentedMP4Scanner scanner_;
    std::optional<int64_t> firstVideoDts_;  // microseconds
    std::optional<int64_t> firstAudioDts_;  // 1/44,100 s
    int64_t lastStartCTS_ = 0;
    platform::Bytes initialSegment_;      // ftyp and moov, as first sent
    bool resendInitialSegment_ = false;
    int64_t lastDuration_ = 0;
};

}  // namespace orv
