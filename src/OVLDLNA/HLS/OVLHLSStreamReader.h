#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "OVLDLNA/HLS/OVLHLSTransportStreamHandler.h"
#include "platform/HttpClient.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace orv {

class OVLHLSClientContext;
class OVLHLSPlaylistItem;

// Downloads a client context's segments one after another, up to 5 MiB ahead of the
// receiver, and hands out the re-packed transport stream. Downloads are asynchronous and
// the reads' pacing waits are timers, so nothing here holds up the network thread.
class OVLHLSStreamReader : public std::enable_shared_from_this<OVLHLSStreamReader> {
public:
    static constexpr uint64_t kLookAheadBytes = 5'242'880;
    static constexpr uint64_t kPacedReadBytes = 512'000;
    static constexpr std::chrono::seconds kReadPause{1};
    static constexpr size_t kUnit = 192;

    using ReadCompletion = std::function<void(platform::Bytes)>;

    // Segments are downloaded through `http`.
    OVLHLSStreamReader(std::weak_ptr<OVLHLSClientContext> context, std::shared_ptr<platform::HttpClient> http);
    ~OVLHLSStreamReader();

    void prebuffer();
    // Up to `length` bytes of the stream. With little waiting, the answer comes after a
    // one-second pause on `timerLoop` (from its thread); otherwise before this returns.
    // Nothing is answered once reading has stopped.
    void readDataOfLength(uint64_t length, ReadCompletion completion, platform::RunLoop* timerLoop);
    platform::Bytes readNullPacketsOfLength(uint64_t length);
    static platform::Bytes dataWithNullPackets(uint64_t count);
    void resetConnection();
    void stopReading();

    bool isStopped() const;
    bool doneReadingData() const;
    // The playlist has ended and every byte has been handed out.
    bool isFinished() const;
    uint64_t dataAvailable() const { return streamhandler_.dataAvailable(); }
    uint64_t nextMediaSequence() const;
    OVLHLSTransportStreamHandler& streamhandler() { return streamhandler_; }

private:
    void maybeStartLoadingNextSegment();
    void startLoadingSegment(uint64_t sequence);
    void loadSegment(uint64_t sequence, std::shared_ptr<OVLHLSPlaylistItem> item);
    void didFinishSegment(uint64_t sequence, std::shared_ptr<OVLHLSPlaylistItem> item, platform::HttpResponse response);
    void finishRead(uint64_t length, const ReadCompletion& completion);

    std::weak_ptr<OVLHLSClientContext> context_;
    OVLHLSTransportStreamHandler streamhandler_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::HttpClient> httpClient_;
    uint64_t nextMediaSequence_ = 0;
    bool isBuffering_ = false;
    bool stopped_ = false;
    bool doneReadingData_ = false;
    std::chrono::steady_clock::time_point segmentLoadingStartTime_;
    uint64_t currentSegmentLength_ = 0;
    // Bytes of a segment already passed on: a retried download skips them, so a segment
    // that failed half-way is not served twice.
    uint64_t deliveredSequence_ = UINT64_MAX;
    uint64_t deliveredBytes_ = 0;
    double inputBitRate_ = 0;
    std::shared_ptr<std::atomic<bool>> con_;  // set when the current download is given up
    std::shared_ptr<platform::HttpTransfer> transfer_;
    std::string playlistOriginURL_;
};

}  // namespace orv
