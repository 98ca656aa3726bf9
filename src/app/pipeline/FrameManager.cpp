/*
 * Holds video and audio chunks in two FIFO queues, each with its own mutex and a running byte
 * total that mirrors the sum of its chunk sizes. Producers push at the back and the packager pops
 * from the front. waitForVideo sleeps on a condition variable that video pushes and terminate
 * signal; audio pushes never wake it. After restartVideoAtKeyFrame finds no key frame, video
 * pushes are dropped until an access unit with an IDR slice arrives.
 */
#include "app/pipeline/FrameManager.h"

#include <cassert>

#include "app/pipeline/H264NALUnits.h"

namespace orv {

FrameManager::~FrameManager() { terminate(); }

void FrameManager::push(Queue& queue, DataChunk chunk) {
    std::lock_guard lock(queue.mutex);
    // terminate sets the flag while holding each queue's lock in turn. A push that acquires the
    // lock afterwards sees the flag and cannot refill a cleared queue.
    if (terminated_) return;
    queue.bytes += chunk.data.size();
    queue.chunks.push_back(std::move(chunk));
}

std::optional<DataChunk> FrameManager::pop(Queue& queue) {
    std::lock_guard lock(queue.mutex);
    if (terminated_ || queue.chunks.empty()) return std::nullopt;
    DataChunk chunk = std::move(queue.chunks.front());
    queue.chunks.pop_front();
    assert(queue.bytes >= chunk.data.size());
    queue.bytes -= chunk.data.size();
    return chunk;
}

void FrameManager::pushVideoFrame(std::vector<uint8_t> data, uint64_t captureTime, uint64_t pts,
                                  bool isNewSegment) {
    {
        std::lock_guard lock(video_.mutex);
        if (terminated_) return;
        // While the gate is closed, access units without an IDR slice are discarded. The first one
        // with an IDR slice is queued and reopens the gate.
        if (videoWaitsForKeyFrame_) {
            if (!H264NALUnits::containsIDRSlice(data)) return;
            videoWaitsForKeyFrame_ = false;
        }
        video_.bytes += data.size();
        video_.chunks.push_back(DataChunk{std::move(data), captureTime, pts, isNewSegment});
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    videoArrived_.notify_all();
}

void FrameManager::restartVideoAtKeyFrame() {
    std::lock_guard lock(video_.mutex);
    // Stops at the first chunk with an IDR slice and keeps it and everything behind it. Example:
    // [P, P, IDR, P] becomes [IDR, P].
    while (!video_.chunks.empty() && !H264NALUnits::containsIDRSlice(video_.chunks.front().data)) {
        video_.bytes -= video_.chunks.front().data.size();
        video_.chunks.pop_front();
    }
    // The gate closes only when no key frame was queued. In that case later pushes wait for one;
    // otherwise they are accepted as usual.
    videoWaitsForKeyFrame_ = video_.chunks.empty();
}

bool FrameManager::isWaitingForKeyFrame() const {
    std::lock_guard lock(video_.mutex);
    return videoWaitsForKeyFrame_;
}

void FrameManager::pushAudioDataChunk(std::vector<uint8_t> data, uint64_t captureTime, uint64_t pts) {
    push(audio_, DataChunk{std::move(data), captureTime, pts, false});
}

std::optional<DataChunk> FrameManager::popVideoFrame() { return pop(video_); }
std::optional<DataChunk> FrameManager::popAudioDataChunk() { return pop(audio_); }

// 0 doubles as the empty answer, so a real capture time of 0 cannot be told apart from an empty
// queue.
uint64_t FrameManager::oldestVideoCaptureTime() const {
    std::lock_guard lock(video_.mutex);
    return video_.chunks.empty() ? 0 : video_.chunks.front().captureTime;
}

uint64_t FrameManager::oldestAudioCaptureTime() const {
    std::lock_guard lock(audio_.mutex);
    return audio_.chunks.empty() ? 0 : audio_.chunks.front().captureTime;
}

bool FrameManager::oldestVideoIsNewSegment() const {
    std::lock_guard lock(video_.mutex);
    return !video_.chunks.empty() && video_.chunks.front().isNewSegment;
}

size_t FrameManager::videoChunkCount() const {
    std::lock_guard lock(video_.mutex);
    return video_.chunks.size();
}

size_t FrameManager::audioChunkCount() const {
    std::lock_guard lock(audio_.mutex);
    return audio_.chunks.size();
}

uint64_t FrameManager::bufferedVideoBytes() const {
    std::lock_guard lock(video_.mutex);
    return video_.bytes;
}

uint64_t FrameManager::bufferedAudioBytes() const {
    std::lock_guard lock(audio_.mutex);
    return audio_.bytes;
}

void FrameManager::terminate() {
    for (Queue* queue : {&video_, &audio_}) {
        std::lock_guard lock(queue->mutex);
        terminated_ = true;
        queue->chunks.clear();
        queue->bytes = 0;
    }
    videoArrived_.notify_all();
}

// Read without a lock; the flag is atomic.
bool FrameManager::terminated() const { return terminated_; }

bool FrameManager::waitForVideo() {
    std::unique_lock lock(video_.mutex);
    // The predicate covers spurious wakeups. After terminate the answer is false because the
    // queues have been emptied.
    videoArrived_.wait(lock, [&] { return terminated_ || !video_.chunks.empty(); });
    return !terminated_;
}

}  // namespace orv
