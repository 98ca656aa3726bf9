#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace orv {

// One encoded unit waiting for the MPEG-TS packager: an Annex B access unit or an AAC frame
// with its ADTS header.
struct DataChunk {
    std::vector<uint8_t> data;
    uint64_t captureTime = 0;  // host clock, ns
    uint64_t pts = 0;          // stream clock, ns
    bool isNewSegment = false;
};

// The packager's two intake queues, each under its own lock so that the encoder and the
// sound stream never wait for each other or for a packetizing pass.
class FrameManager {
public:
    FrameManager() = default;
    ~FrameManager();
    FrameManager(const FrameManager&) = delete;
    FrameManager& operator=(const FrameManager&) = delete;

    void pushVideoFrame(std::vector<uint8_t> data, uint64_t captureTime, uint64_t pts, bool isNewSegment);
    void pushAudioDataChunk(std::vector<uint8_t> data, uint64_t captureTime, uint64_t pts);
    std::optional<DataChunk> popVideoFrame();
    std::optional<DataChunk> popAudioDataChunk();

    // 0 when the queue is empty.
    uint64_t oldestVideoCaptureTime() const;
    uint64_t oldestAudioCaptureTime() const;
    bool oldestVideoIsNewSegment() const;
    size_t videoChunkCount() const;
    size_t audioChunkCount() const;
    uint64_t bufferedVideoBytes() const;
    uint64_t bufferedAudioBytes() const;

    // Drops queued video up to the first key frame (IDR), and every access unit pushed later
    // until one comes: a stream that starts afresh decodes only from there.
    void restartVideoAtKeyFrame();
    bool isWaitingForKeyFrame() const;

    // Drops everything queued and refuses further pushes and pops; wakes every waiter.
    void terminate();
    bool terminated() const;

    // Blocks until a video chunk is queued or the manager is terminated; answers whether a
    // chunk is there.
    bool waitForVideo();

private:
    struct Queue {
        mutable std::mutex mutex;
        std::deque<DataChunk> chunks;
        uint64_t bytes = 0;
    };
    void push(Queue& queue, DataChunk chunk);
    std::optional<DataChunk> pop(Queue& queue);

    Queue video_;
    Queue audio_;
    std::condition_variable videoArrived_;
    std::atomic<bool> terminated_{false};
    bool videoWaitsForKeyFrame_ = false;  // under video_.mutex
};

}  // namespace orv
