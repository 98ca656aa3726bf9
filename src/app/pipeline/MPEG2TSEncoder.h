#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/pipeline/AudioChunkSink.h"
#include "app/pipeline/FrameManager.h"
#include "app/pipeline/MPEG2TSVideoInput.h"
#include "platform/Clock.h"

namespace orv {

constexpr size_t kTSPacketSize = 188;
constexpr size_t MAX_TS_OUTPUT_BUFFER_BYTES = 376'000;  // 2,000 packets
constexpr uint64_t NSEC_IN_SEC = 1'000'000'000;

// One stretch of packetized output, always whole packets.
struct TSOutputBuffer {
    std::vector<uint8_t> data;  // length() bytes in use
    uint64_t earliestCaptureTime = 0;
    uint64_t firstVideoCaptureTime = 0;
    uint64_t latestVideoCaptureTime = 0;
    size_t length() const { return data.size(); }
};

// What a reader takes out of the packager in one go.
struct TSDelivery {
    std::vector<uint8_t> bytes;
    uint64_t earliestCaptureTime = 0;
    uint64_t latestVideoCaptureTime = 0;
};

// Packs a session's H.264 access units and ADTS AAC frames into a single-program MPEG-2
// transport stream, lazily: a pass writes only what the queues hold, and readers take the
// output in buffers of up to 2,000 packets.
class MPEG2TSEncoder final : public MPEG2TSVideoInput, public AudioChunkSink {
public:
    MPEG2TSEncoder(bool enableAudio, platform::Clock& hostClock);
    ~MPEG2TSEncoder() override;
    MPEG2TSEncoder(const MPEG2TSEncoder&) = delete;
    MPEG2TSEncoder& operator=(const MPEG2TSEncoder&) = delete;

    // Intake from the encoders and the sound stream.
    bool hasFrameManager() const override { return !terminated_; }
    void pushVideoFrame(std::vector<uint8_t> accessUnit, uint64_t captureTimeNSec, uint64_t ptsNSec,
                        bool isNewSegment) override;
    void pushAudioDataChunk(platform::Bytes aacData, uint64_t captureTimeNSec, uint64_t ptsNSec,
                            std::shared_ptr<const platform::AudioFormatDescription> formatDescription) override;
    FrameManager& frameManager() { return frameManager_; }

    // Writes packets until no media is ready. 0: no packet limit.
    void packetizeAvailableData(uint64_t maxPackets) override;

    // True when the first output buffer holds at least minRequiredBytes; packetizing then
    // pauses until deliverAvailableMPEG2TSData takes it.
    bool requestDelivery(size_t minRequiredBytes);
    TSDelivery deliverAvailableMPEG2TSData();

    uint64_t bufferedBytes() const override;
    uint64_t earliestBufferedCaptureTime() const override;

    // Drops the output and the chunks being packetized (queued chunks stay); the stream
    // restarts with its tables and all counters at 0.
    void resetOutput();
    // The stream starts afresh for a new reader: the output goes, the video resumes at the
    // next key frame, and the encoder is asked for one.
    void restartAtKeyFrame();
    // Asks the encoder for one key frame.
    void requestKeyFrame() { forceKeyFrameOnce_.store(true); }
    // Bytes that left this packager but still wait downstream; part of `bufferedBytes`.
    void setDownstreamBytes(uint64_t bytes) { downstreamBytes_.store(bytes); }
    void noteDownstreamDrop() { lastDownstreamDropTime_.store(clock_.nowNanos()); }
    uint64_t lastDownstreamDropTime() const override { return lastDownstreamDropTime_.load(); }
    bool takeForceKeyFrameOnce() override { return forceKeyFrameOnce_.exchange(false); }
    // Wakes every reader waiting for a change.
    void wakeReaders() { notifyChange(); }

    // Resets the output and packetizes one HLS segment: up to the next video chunk flagged
    // as a new segment. False when stopped first.
    bool beginSegment();

    // The frame pump's stream clock origin; nothing is packetized while it is 0.
    void setStreamClock(uint64_t startPlaybackTime, uint64_t accumulatedSkippedTime) override {
        setPlaybackAccelerationAccumulatedTime(accumulatedSkippedTime);
        setStartPlaybackTime(startPlaybackTime);
    }
    void setStartPlaybackTime(uint64_t nanos);
    void setPlaybackAccelerationAccumulatedTime(uint64_t nanos);
    uint64_t startPlaybackTime() const { return startPlaybackTime_; }

    bool enableAudio() const { return enableAudio_; }
    // Stops every pass and wakes every waiter; later calls do nothing.
    void terminate();
    bool terminated() const { return terminated_; }
    bool isPacketizing() const { return isPacketizing_; }

    // Readers wait for "something changed" (a pass ended, media arrived, the clock origin was
    // set, or stop) without polling: read the count, check, then wait for it to move.
    uint64_t changeCount() const;
    void waitForChange(uint64_t seen, bool wakeOnStop = true);

    // Whole null packets that fit into size bytes; answers their count.
    static size_t fillNullTSPackets(uint8_t* buffer, size_t size);
    // CRC-32/MPEG-2 (no final inversion); the caller passes the initial value.
    static uint32_t mpeg2CRC32(const uint8_t* data, size_t length, uint32_t crc);

private:
    using Packet = std::array<uint8_t, kTSPacketSize>;
    enum class PacketResult { kWritten, kNoMedia, kSegmentComplete };
    struct Source {
        uint64_t captureTime = 0;
        bool isVideo = false;
        bool isNewSegment = false;
    };
    struct StreamState {
        std::optional<DataChunk> chunk;
        size_t offset = 0;  // 0: no PES in progress
        uint32_t continuityCounter = 0;
    };

    PacketResult deliverMPEG2TSPacket(bool segmentPass);
    void writeSDT(Packet& packet);
    void writePAT(Packet& packet);
    void writePMT(Packet& packet);
    std::optional<Source> nextMediaSource();
    PacketResult deliverMediaPacket(Packet& packet, Source& source, bool segmentPass);
    bool startNewPes(StreamState& stream, bool isVideo, uint8_t* out, size_t& written);
    void writePCR(uint8_t* out);
    void resetOutputLocked();
    void refreshStatistics();
    void notifyChange();

    const bool enableAudio_;
    platform::Clock& clock_;
    FrameManager frameManager_;

    std::atomic<bool> isPacketizing_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> deliveryRequested_{false};
    std::atomic<bool> forceKeyFrameOnce_{false};
    std::atomic<uint64_t> startPlaybackTime_{0};
    std::atomic<uint64_t> playbackAccelerationAccumulatedTime_{0};

    // Guarded by outputMutex_.
    std::mutex outputMutex_;
    StreamState video_;
    StreamState audio_;
    uint64_t lastSeenAudioCaptureTime_ = 0;
    std::deque<TSOutputBuffer> output_;
    uint64_t packetCounter_ = 0;
    uint64_t segmentVideoPackets_ = 0;
    uint32_t patCounter_ = 0;
    uint32_t pmtCounter_ = 0;
    uint32_t sdtCounter_ = 0;
    uint64_t lastPCRTime_ = 0;

    // Read without the output lock by the frame pump.
    std::atomic<uint64_t> bufferedOutputBytes_{0};
    std::atomic<uint64_t> downstreamBytes_{0};
    std::atomic<uint64_t> lastDownstreamDropTime_{0};
    std::atomic<uint64_t> earliestOutputCaptureTime_{0};

    mutable std::mutex changeMutex_;
    std::condition_variable changed_;
    uint64_t changes_ = 0;
};

}  // namespace orv
