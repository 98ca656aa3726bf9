#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "app/pipeline/MPEG2TSEncoder.h"
#include "app/pipeline/SessionConfig.h"
#include "platform/Clock.h"
#include "platform/Observable.h"
#include "platform/Value.h"

namespace orv {

// A session's live transport stream as the receiver reads it: pulls drive the packager and
// hand out whole packets. Empty bytes mean "nothing": the caller sends null packets instead.
class MPEG2TSDataProvider {
public:
    using Sleeper = std::function<void(std::chrono::nanoseconds)>;

    // enableAudio: the session carries system sound or its silent stand-in; `config` gives
    // the receiver kind's pacing.
    MPEG2TSDataProvider(bool enableAudio, const SessionConfig& config,
                        platform::Clock& hostClock = platform::Clock::system());
    ~MPEG2TSDataProvider();
    MPEG2TSDataProvider(const MPEG2TSDataProvider&) = delete;
    MPEG2TSDataProvider& operator=(const MPEG2TSDataProvider&) = delete;

    static platform::Bytes nullTSPacketsOfSize(size_t size);

    // Whole packets, at most maxLength bytes; nothing while another pull runs or after stop.
    // Blocks until the packager has at least 10 packets ready.
    platform::Bytes tsDataOfMaxLength(size_t maxLength);
    // One HLS segment; duration receives its length in seconds.
    platform::Bytes tsDataSegmentOfDuration(double& duration);
    // Fills count bytes (rounded down to whole packets) and answers how many were copied;
    // startPTS receives the capture time of the first of them.
    size_t deliverTSDataTo(uint8_t* destination, size_t count, uint64_t& startPTS);

    uint64_t bufferedBytes() const;
    void resetStream();
    // A new reader of the live stream: a pull begun before it answers nothing, and the next
    // pull begun after it starts the stream again with its tables and a key frame. Never blocks.
    void restartStream();
    void stopOperation();

    uint32_t framesPerSecond() const { return framesPerSecond_; }
    bool isWaitingForStreamData() const { return isWaitingForStreamData_; }
    bool isDelivering() const { return isDelivering_; }
    std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() const { return mpeg2tsEncoder_.get(); }
    platform::Observable<std::shared_ptr<MPEG2TSEncoder>>& mpeg2tsEncoderObservable() { return mpeg2tsEncoder_; }

    void setSleeperForTesting(Sleeper sleeper) { sleep_ = std::move(sleeper); }
    // Where a test may hold a pull: after it read the stream's generation and before it marks
    // itself delivering, and before it waits in the packager for data.
    enum class PullPoint { Started, WaitingForData };
    void setPullHookForTesting(std::function<void(PullPoint)> hook) { pullHook_ = std::move(hook); }

private:
    class Turn;
    platform::Bytes pullInTurn(size_t maxLength, uint64_t generation);
    // In a pull's turn: false when a restart came after the pull read its generation; else
    // takes the restart asked for up to that generation, if one waits.
    bool beginPullInTurn(uint64_t generation);
    // Packetizes until the first output buffer holds minBytes; false when stopped or
    // restarted first.
    bool waitForOutput(MPEG2TSEncoder& encoder, size_t minBytes, uint64_t generation);
    void warnIfLate(uint64_t earliestCaptureTime);

    // Data is held back until its oldest capture is this old (0: never).
    const uint64_t minimumDataAgeNanos_;
    platform::Clock& clock_;
    Sleeper sleep_;
    std::function<void(PullPoint)> pullHook_;
    const uint32_t framesPerSecond_ = 30;
    std::atomic<bool> terminateOperation_{false};
    std::atomic<bool> isDelivering_{false};
    // Moved by each restart; a pull of an earlier one gives up.
    std::atomic<uint64_t> generation_{0};
    const bool isWaitingForStreamData_ = true;

    // Pulls run one at a time, each in its turn. A pull may wait in the packager for as long as
    // data takes to come, so no lock is held meanwhile: mutex_ guards only whose turn it is and
    // which restart waits.
    std::mutex mutex_;
    std::condition_variable turnEnded_;
    bool pulling_ = false;
    // The generation of the restart no pull has taken yet (0: none). Moved with generation_,
    // so a pull of an earlier generation never sees it as its own.
    uint64_t restartFor_ = 0;
    // Touched only by the pull whose turn it is.
    platform::Bytes tsDataToDeliver_;
    uint64_t tsDataToDeliverEarliestCaptureTime_ = 0;
    std::atomic<uint64_t> pendingBytes_{0};  // tsDataToDeliver_'s size, for readers without the lock
    platform::Observable<std::shared_ptr<MPEG2TSEncoder>> mpeg2tsEncoder_;
};

}  // namespace orv
