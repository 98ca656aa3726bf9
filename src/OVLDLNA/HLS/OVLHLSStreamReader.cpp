/*
 * Turns a client context's playlist segments into a transport stream for a receiver. Reads serve
 * buffered bytes, pad with null packets while a download is pending, and prompt a refill whenever
 * less than the look-ahead is buffered. A refill asks the context asynchronously for the next
 * item; loadSegment then streams it over HTTP into the stream handler, and didFinishSegment
 * advances the sequence and prompts again, so downloads follow one another. isBuffering_ keeps one
 * download in flight, and mutex_ guards the shared state. Callbacks hold weak pointers, so they
 * act only for a reader owned by a shared pointer.
 */
#include "OVLDLNA/HLS/OVLHLSStreamReader.h"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/HLS/OVLHLSClientContext.h"
#include "OVLDLNA/Server/OVLRemoteAddressPolicy.h"

namespace orv {

namespace {
constexpr std::chrono::seconds kSegmentConnectTimeout{10};
constexpr std::chrono::seconds kSegmentTimeout{60};
// These are matched against the error code from the context's segment lookup.
constexpr int64_t kBeforeWindow = 2;
constexpr int64_t kAfterEnd = 3;
}  // namespace

OVLHLSStreamReader::OVLHLSStreamReader(std::weak_ptr<OVLHLSClientContext> context,
                                       std::shared_ptr<platform::HttpClient> http)
    : context_(std::move(context)), httpClient_(std::move(http)) {
    assert(httpClient_ && "a stream reader needs an HTTP client");
    // The origin URL is captured once, here; it stays empty if the context is already gone.
    if (auto ctx = context_.lock()) playlistOriginURL_ = ctx->playlistURL();
}

OVLHLSStreamReader::~OVLHLSStreamReader() {
    std::lock_guard lock(mutex_);
    // Setting the cancel flag makes any callback still running ignore its data.
    if (con_) con_->store(true);
    if (transfer_) transfer_->cancel();
}

bool OVLHLSStreamReader::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool OVLHLSStreamReader::doneReadingData() const {
    std::lock_guard lock(mutex_);
    return doneReadingData_;
}

bool OVLHLSStreamReader::isFinished() const { return doneReadingData() && streamhandler_.dataAvailable() == 0; }

uint64_t OVLHLSStreamReader::nextMediaSequence() const {
    std::lock_guard lock(mutex_);
    return nextMediaSequence_;
}

void OVLHLSStreamReader::prebuffer() { maybeStartLoadingNextSegment(); }

void OVLHLSStreamReader::maybeStartLoadingNextSegment() {
    auto context = context_.lock();
    // Until the context has its playlist there is no window to start in.
    if (!context || !context->playlist()) return;
    uint64_t next = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        // Zero means no position yet, so the first prompt starts at the context's current
        // sequence, with a negative value clamped to 0.
        if (nextMediaSequence_ == 0) nextMediaSequence_ = uint64_t(std::max<int64_t>(context->currentMediaSequence(), 0));
        next = nextMediaSequence_;
    }
    // Nothing is fetched while 5 MiB or more is buffered.
    if (streamhandler_.dataAvailable() < kLookAheadBytes) startLoadingSegment(next);
}

void OVLHLSStreamReader::startLoadingSegment(uint64_t sequence) {
    auto context = context_.lock();
    if (!context) return;
    {
        std::lock_guard lock(mutex_);
        if (isBuffering_ || stopped_) return;
        // The flag is set before the asynchronous lookup, so prompts that arrive meanwhile start
        // no second download.
        isBuffering_ = true;
    }
    auto playlist = context->playlist();
    if (playlist && playlist->isEndlist() && !playlist->containsSequenceNumber(sequence)) {
        OVLLogMessage(this, "Done reading data");
        std::lock_guard lock(mutex_);
        doneReadingData_ = true;  // loading never resumes: buffering stays set
        return;
    }
    std::weak_ptr<OVLHLSStreamReader> weak = weak_from_this();
    context->mediaSegmentWithMediaSequence(
        int64_t(sequence), [this, weak, sequence](std::shared_ptr<OVLHLSPlaylistItem> item, std::optional<OVLHLSError> error) {
            auto self = weak.lock();
            // The lambda uses this only after the weak lock shows the reader is still alive.
            if (!self || isStopped()) return;
            if (error) {
                OVLLogMessage(this, fmt::format("Couldn't get the next segment URL! code = {}", error->code));
                if (error->code == kBeforeWindow) {
                    // Fell behind a live window: carry on at its start rather than pad with
                    // null packets for ever.
                    auto context = context_.lock();
                    {
                        std::lock_guard lock(mutex_);
                        if (context) nextMediaSequence_ = uint64_t(std::max<int64_t>(context->currentMediaSequence(), 0));
                        isBuffering_ = false;
                        // Resetting the delivered sequence drops any partial progress, so the
                        // segment at the window's start is read from its first byte.
                        deliveredSequence_ = UINT64_MAX;
                    }
                    OVLLogMessage(this, fmt::format("Continuing at segment {}", nextMediaSequence()));
                    maybeStartLoadingNextSegment();
                } else if (error->code == kAfterEnd) {
                    OVLLogMessage(this, "Done reading data");
                    std::lock_guard lock(mutex_);
                    // isBuffering_ stays set, so no later prompt starts another load.
                    doneReadingData_ = true;
                }
                return;
            }
            if (!item) {
                OVLLogMessage(this, "Error: didn't receive the requested playlist item, but no error was given!");
                return;
            }
            loadSegment(sequence, std::move(item));
        });
}

void OVLHLSStreamReader::loadSegment(uint64_t sequence, std::shared_ptr<OVLHLSPlaylistItem> item) {
    // Each download gets its own cancel flag; con_ points to it so that stopReading and the
    // destructor can abandon this download alone.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<platform::HttpClient> client;
    uint64_t skip = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        con_ = cancel;
        client = httpClient_;
        segmentLoadingStartTime_ = std::chrono::steady_clock::now();
        currentSegmentLength_ = 0;
        if (deliveredSequence_ != sequence) {
            deliveredSequence_ = sequence;
            deliveredBytes_ = 0;
        }
        // A retry of the same sequence keeps deliveredBytes_ and skips that many bytes. If 300000
        // bytes went out before a failure, the retry drops the first 300000 bytes of its response.
        skip = deliveredBytes_;
    }
    platform::HttpRequest request;
    request.url = item->URL();
    request.connectTimeout = kSegmentConnectTimeout;
    request.timeout = kSegmentTimeout;
    // Whether local addresses are refused depends on where the playlist came from, not on the
    // segment URL.
    request.refuseLocalTargets = OVLRemoteAddressPolicy::refusesLocalTargetsFor(playlistOriginURL_);
    std::weak_ptr<OVLHLSStreamReader> weak = weak_from_this();
    auto received = std::make_shared<uint64_t>(0);
    platform::HttpStreamEvents events;
    events.onResponse = [weak, sequence, item, cancel](const platform::HttpResponseHead& head) {
        // Any status outside 200 to 299 reaches didFinishSegment as a failed response with that
        // status, which clears buffering so that a later prompt retries.
        if (head.status >= 200 && head.status <= 299) return true;
        // An error page is never served as transport stream.
        auto self = weak.lock();
        if (self && !cancel->load()) {
            platform::HttpResponse failed;
            failed.status = head.status;
            self->didFinishSegment(sequence, item, std::move(failed));
        }
        return false;
    };
    events.onData = [weak, sequence, skip, received, cancel](platform::Bytes chunk) {
        auto self = weak.lock();
        if (!self || cancel->load()) return;
        const uint64_t before = *received;
        *received += chunk.size();
        if (*received <= skip) return;
        // With skip 1000, a 600-byte chunk arriving after 800 bytes brings the count to 1400, so
        // from is 200 and the last 400 bytes are passed on. A chunk that keeps the count at or
        // below skip is dropped whole.
        const size_t from = before < skip ? size_t(skip - before) : 0;
        platform::Bytes fresh(chunk.begin() + long(from), chunk.end());
        {
            std::lock_guard lock(self->mutex_);
            // Data is dropped after a stop, or once the reader has moved on from this sequence.
            if (self->stopped_ || self->deliveredSequence_ != sequence) return;
            // currentSegmentLength_ counts every received byte; deliveredBytes_ counts only the
            // bytes passed on.
            self->currentSegmentLength_ += chunk.size();
            self->deliveredBytes_ += fresh.size();
        }
        self->streamhandler_.writeData(fresh);
    };
    events.onComplete = [weak, sequence, item, cancel](platform::HttpResponse response) {
        auto self = weak.lock();
        if (!self || cancel->load()) return;
        self->didFinishSegment(sequence, item, std::move(response));
    };
    OVLLogMessage(this, fmt::format("Started loading segment (sequence number={} URL={})", sequence,
                                    OVLCommon::URLForLog(item->URL())));
    // The transfer starts outside the mutex and is stored afterwards under it.
    auto transfer = client->stream(std::move(request), std::move(events));
    std::lock_guard lock(mutex_);
    // A stop that came meanwhile ends the download too.
    if (cancel->load() && transfer) transfer->cancel();
    else transfer_ = std::move(transfer);
}

void OVLHLSStreamReader::didFinishSegment(uint64_t sequence, std::shared_ptr<OVLHLSPlaylistItem> item,
                                          platform::HttpResponse response) {
    if (!response.isSuccess()) {
        // The reason is the HTTP status when the transport succeeded, and the transport's error
        // text otherwise.
        const std::string reason = response.transportOk() ? fmt::format("HTTP {}", response.status) : response.error;
        OVLLogMessage(this, fmt::format("Failed loading segment (sequence number={} URL={}): {}", sequence,
                                        OVLCommon::URLForLog(item->URL()), reason));
        std::lock_guard lock(mutex_);
        isBuffering_ = false;  // the same segment is tried again at the next prompt
        return;
    }
    double elapsed = 0;
    uint64_t length = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - segmentLoadingStartTime_).count();
        length = deliveredBytes_;
        const double duration = item->duration();
        // The bit rate is measured in bytes per second of playing time: 1,500,000 bytes over a
        // 6-second segment gives 250,000. It is left unchanged when the duration is unknown.
        if (duration > 0) inputBitRate_ = double(length) / duration;
        nextMediaSequence_ = sequence + 1;
        // Resetting the delivered sequence lets the next segment start with nothing to skip.
        deliveredSequence_ = UINT64_MAX;
        isBuffering_ = false;
    }
    const double duration = item->duration();
    OVLLogMessage(this, fmt::format("Finished loading segment (sequence number = {}) in {:.2f} seconds ({:.2f} KB/s). "
                                    "\nSegment duration: {:.2f} seconds, size: {}, bitrate: {:.2f} bytes/s",
                                    sequence, elapsed, elapsed > 0 ? double(length) / (1024 * elapsed) : 0.0, duration,
                                    length, inputBitRate_ / 1024));
    // The warning fires when the download took longer than the segment lasts.
    if (elapsed > duration) OVLLogMessage(this, "WARNING: transfer rate too low! Buffer underruns may occur!");
    // The next download starts from here, which keeps segments loading back to back.
    maybeStartLoadingNextSegment();
}

void OVLHLSStreamReader::readDataOfLength(uint64_t length, ReadCompletion completion, platform::RunLoop* timerLoop) {
    if (isStopped()) return;
    // The pause applies only with a timer loop, less than 512000 bytes buffered and the playlist
    // not done. For example, with 300000 bytes buffered the answer comes after one second.
    if (timerLoop && streamhandler_.dataAvailable() < kPacedReadBytes && !doneReadingData()) {
        // Holds the receiver back while the downloader refills, without holding a thread.
        OVLLogToFileOnly(this, "Sleeping..");
        std::weak_ptr<OVLHLSStreamReader> weak = weak_from_this();
        timerLoop->scheduleAfter(kReadPause, [weak, length, completion = std::move(completion)] {
            // The weak pointer means a reader destroyed during the pause answers nothing.
            if (auto self = weak.lock()) self->finishRead(length, completion);
        });
        return;
    }
    finishRead(length, completion);
}

void OVLHLSStreamReader::finishRead(uint64_t length, const ReadCompletion& completion) {
    if (isStopped()) return;
    const uint64_t available = streamhandler_.dataAvailable();
    if (available > 0) {
        // At most the buffered amount is returned, even when more was asked for.
        completion(streamhandler_.readDataWithLength(std::min(length, available)));
    } else if (!doneReadingData()) {
        bool buffering = false;
        {
            std::lock_guard lock(mutex_);
            buffering = isBuffering_;
        }
        OVLLogToFileOnly(this, fmt::format("BUFFER UNDERRUN!!!!: stopped = {} Bufering= {}", 0, buffering ? 1 : 0));
        // Null packets keep the receiver fed while a download is still pending.
        completion(readNullPacketsOfLength(length));
    } else {
        // The playlist ended and everything was served: the body ends here.
        completion({});
    }
    // Whenever the buffer is below the look-ahead, each read also prompts a refill.
    if (available < kLookAheadBytes) maybeStartLoadingNextSegment();
}

platform::Bytes OVLHLSStreamReader::readNullPacketsOfLength(uint64_t length) {
    // The length is rounded down to whole groups of 16 units. 10000 bytes gives 52 units, then 48,
    // which is 9216 bytes; anything under 3072 bytes gives nothing.
    return dataWithNullPackets(length / kUnit / 16 * 16);
}

platform::Bytes OVLHLSStreamReader::dataWithNullPackets(uint64_t count) {
    // Each 192-byte unit is a zero 4-byte prefix followed by a 188-byte MPEG-TS null packet: sync
    // byte 0x47, PID 0x1FFF, and payload bytes filled with 0xFF.
    platform::Bytes out(count * kUnit, 0xFF);
    for (uint64_t n = 0; n < count; ++n) {
        uint8_t* unit = out.data() + n * kUnit;
        unit[0] = unit[1] = unit[2] = unit[3] = 0;
        unit[4] = 0x47;
        unit[5] = 0x1F;
        unit[6] = 0xFF;
        // The payload-only flag is combined with a continuity counter that cycles 0 to 15.
        unit[7] = uint8_t(0x10 | (n % 16));
    }
    return out;
}

void OVLHLSStreamReader::resetConnection() { streamhandler_.resetConnection(); }

void OVLHLSStreamReader::stopReading() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        if (con_) con_->store(true);
        con_.reset();
        if (transfer_) transfer_->cancel();
        transfer_.reset();
        // Dropping the client and the transfer under the lock stops any new download. The buffered
        // data is then cleared outside the lock.
        httpClient_.reset();
    }
    streamhandler_.clearData();
}

}  // namespace orv
