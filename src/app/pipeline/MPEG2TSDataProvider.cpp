/*
 * Serves a session's transport stream to its readers by driving an MPEG2TSEncoder from the
 * reader's own thread. Each pull takes a turn, asks the encoder to packetize until its first
 * output buffer is full enough, takes that buffer and keeps whatever did not fit for the next
 * pull. A generation counter and a pending-restart mark let restartStream cancel pulls already
 * under way and make the next pull reset the encoder at a key frame. Data can be held back until
 * it reaches a minimum age, and late data is logged.
 */
#include "app/pipeline/MPEG2TSDataProvider.h"

#include <fmt/format.h>

#include <thread>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLReceiverKinds.h"

namespace orv {

namespace {
// Ten packets: the smallest first output buffer that a pull of tsDataOfMaxLength waits for.
constexpr size_t kMinPullBytes = 10 * kTSPacketSize;
// Data delivered more than half a second after its capture is logged as late.
constexpr uint64_t kLateAge = 500'000'000;
}  // namespace

// A turn is a flag, not a held mutex. Only one pull at a time owns tsDataToDeliver_ and drives the
// encoder, yet it can block in the encoder for a long time without keeping mutex_ locked.
// Construction waits until no other turn is active; destruction clears the flag and wakes the next
// waiter.
class MPEG2TSDataProvider::Turn {
public:
    explicit Turn(MPEG2TSDataProvider& provider) : provider_(provider) {
        std::unique_lock lock(provider_.mutex_);
        provider_.turnEnded_.wait(lock, [this] { return !provider_.pulling_; });
        provider_.pulling_ = true;
    }
    ~Turn() {
        // Told under the lock: a stop waiting for this turn may destroy the provider next.
        std::lock_guard lock(provider_.mutex_);
        provider_.pulling_ = false;
        provider_.turnEnded_.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    MPEG2TSDataProvider& provider_;
};

MPEG2TSDataProvider::MPEG2TSDataProvider(bool enableAudio, const SessionConfig& config,
                                         platform::Clock& hostClock)
    : minimumDataAgeNanos_(config.kind.transportStream.minimumDataAgeNanos),
      clock_(hostClock),
      sleep_([](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }) {
    mpeg2tsEncoder_.set(std::make_shared<MPEG2TSEncoder>(enableAudio, hostClock));
}

MPEG2TSDataProvider::~MPEG2TSDataProvider() { stopOperation(); }

platform::Bytes MPEG2TSDataProvider::nullTSPacketsOfSize(size_t size) {
    // Rounds down to whole packets; a size under one packet gives an empty buffer.
    platform::Bytes bytes(size / kTSPacketSize * kTSPacketSize);
    MPEG2TSEncoder::fillNullTSPackets(bytes.data(), bytes.size());
    return bytes;
}

platform::Bytes MPEG2TSDataProvider::tsDataOfMaxLength(size_t maxLength) {
    // Read before the pull marks itself delivering: a restart made while it is under way is
    // never its own.
    const uint64_t generation = generation_.load();
    if (pullHook_) pullHook_(PullPoint::Started);
    // A second concurrent caller gets nothing at once instead of queueing for the turn. The flag
    // is cleared only after the turn has ended.
    if (isDelivering_.exchange(true)) return {};
    platform::Bytes result;
    {
        Turn turn(*this);
        // Rounded down to whole packets; with 188-byte packets, a request for 1000 bytes asks for
        // 940.
        result = pullInTurn(maxLength / kTSPacketSize * kTSPacketSize, generation);
    }
    isDelivering_ = false;
    return result;
}

bool MPEG2TSDataProvider::waitForOutput(MPEG2TSEncoder& encoder, size_t minBytes, uint64_t generation) {
    for (;;) {
        // The count is read before the checks, so a change landing between them and the wait makes
        // waitForChange return at once instead of being missed.
        const uint64_t seen = encoder.changeCount();
        if (terminateOperation_ || encoder.terminated() || generation_.load() != generation) return false;
        // Runs a packetizing pass on this thread with no packet limit. It returns without work
        // when another pass is running or a delivery is already requested.
        encoder.packetizeAvailableData(0);
        // Success leaves the encoder with delivery requested: packetizing stops until
        // deliverAvailableMPEG2TSData takes the first buffer.
        if (encoder.requestDelivery(minBytes)) return true;
        if (pullHook_) pullHook_(PullPoint::WaitingForData);
        encoder.waitForChange(seen);
    }
}

bool MPEG2TSDataProvider::beginPullInTurn(uint64_t generation) {
    bool restart = false;
    {
        std::lock_guard lock(mutex_);
        if (generation_.load() != generation) return false;
        // Asked at or before this generation: this is the first pull of the reader that asked.
        if (restartFor_ != 0 && restartFor_ <= generation) {
            restartFor_ = 0;
            restart = true;
        }
    }
    // Done outside mutex_ but inside the turn, which alone guards the leftover bytes. Both the
    // leftovers and the encoder's queued output belong to the earlier reader.
    if (restart) {
        tsDataToDeliver_.clear();
        pendingBytes_ = 0;
        if (auto encoder = mpeg2tsEncoder()) encoder->restartAtKeyFrame();
    }
    return true;
}

platform::Bytes MPEG2TSDataProvider::pullInTurn(size_t maxLength, uint64_t generation) {
    if (terminateOperation_ || maxLength == 0 || !beginPullInTurn(generation)) return {};
    platform::Bytes out;
    uint64_t earliest = 0;
    // Leftover bytes from an earlier delivery go out first and alone. The encoder is not asked for
    // more on this pull, and that delivery's stored capture time is reused.
    if (!tsDataToDeliver_.empty()) {
        const size_t n = std::min(maxLength, tsDataToDeliver_.size());
        out.assign(tsDataToDeliver_.begin(), tsDataToDeliver_.begin() + ptrdiff_t(n));
        tsDataToDeliver_.erase(tsDataToDeliver_.begin(), tsDataToDeliver_.begin() + ptrdiff_t(n));
        earliest = tsDataToDeliverEarliestCaptureTime_;
    } else {
        auto encoder = mpeg2tsEncoder();
        if (!encoder || !waitForOutput(*encoder, kMinPullBytes, generation)) return {};
        TSDelivery delivery = encoder->deliverAvailableMPEG2TSData();
        if (delivery.bytes.empty()) {
            OVLLogMessage(this, "WARNING: No data is retrieved from the TS encoder!");
            return {};
        }
        earliest = tsDataToDeliverEarliestCaptureTime_ = delivery.earliestCaptureTime;
        // The remainder stays for the next pull. Since maxLength is whole packets and the buffer
        // is built of packets, the split falls on a packet boundary.
        if (delivery.bytes.size() <= maxLength) {
            out = std::move(delivery.bytes);
        } else {
            out.assign(delivery.bytes.begin(), delivery.bytes.begin() + ptrdiff_t(maxLength));
            tsDataToDeliver_.assign(delivery.bytes.begin() + ptrdiff_t(maxLength), delivery.bytes.end());
        }
    }

    pendingBytes_ = tsDataToDeliver_.size();
    const uint64_t minimumAge = minimumDataAgeNanos_;
    if (minimumAge != 0 && earliest != 0) {
        const uint64_t now = clock_.nowNanos();
        // Sleeps inside the turn, so other pulls wait as well. Example: with a 200 ms minimum age
        // and data captured 50 ms ago, the pull sleeps 150 ms before returning.
        if (now < earliest + minimumAge) sleep_(std::chrono::nanoseconds(earliest + minimumAge - now));
    }
    warnIfLate(earliest);
    return out;
}

void MPEG2TSDataProvider::warnIfLate(uint64_t earliestCaptureTime) {
    const uint64_t now = clock_.nowNanos();
    // A zero capture time means unknown and never warns. Example: data captured 0.8 s ago passes
    // the half-second limit and is reported as a 0.800000 s delay.
    if (earliestCaptureTime == 0 || now <= earliestCaptureTime + kLateAge) return;
    OVLLogMessage(this, fmt::format("WARNING: delivering stream data with a {:f} sec delay!",
                                    double(now - earliestCaptureTime) / double(NSEC_IN_SEC)));
}

platform::Bytes MPEG2TSDataProvider::tsDataSegmentOfDuration(double& duration) {
    // Holds the turn for the whole segment, including the time beginSegment waits for media to
    // complete it.
    Turn turn(*this);
    auto encoder = mpeg2tsEncoder();
    if (terminateOperation_ || !encoder) {
        OVLLogMessage(this, fmt::format("{} is returning empty data",
                                        "-[MPEG2TSDataProvider tsDataSegmentOfDuration:]"));
        return {};
    }
    if (!encoder->beginSegment()) return {};
    platform::Bytes segment;
    uint64_t firstEarliest = 0;
    uint64_t lastLatestVideo = 0;
    bool first = true;
    // Drains the output buffers the segment pass left, one per loop, until none holds a packet.
    while (!terminateOperation_ && encoder->requestDelivery(kTSPacketSize)) {
        TSDelivery delivery = encoder->deliverAvailableMPEG2TSData();
        if (delivery.bytes.empty()) {
            OVLLogMessage(this, "WARNING: No data is retrieved from the TS encoder!");
            break;
        }
        if (first) firstEarliest = delivery.earliestCaptureTime;
        first = false;
        lastLatestVideo = delivery.latestVideoCaptureTime;
        segment.insert(segment.end(), delivery.bytes.begin(), delivery.bytes.end());
    }
    const double span =
        lastLatestVideo > firstEarliest ? double(lastLatestVideo - firstEarliest) / double(NSEC_IN_SEC) : 0.0;
    // The span runs from the first buffer's earliest capture to the last buffer's latest video
    // capture, plus one frame. Example: 1.9 s of captures at 30 fps give 1.9333 s.
    duration = span + 1.0 / framesPerSecond_;
    const uint64_t now = clock_.nowNanos();
    if (firstEarliest != 0 && now > firstEarliest) {
        const double age = double(now - firstEarliest) / double(NSEC_IN_SEC);
        // Warns only when the oldest data is more than half a second older than the segment's own
        // length.
        if (age > duration + 0.5)
            OVLLogMessage(this, fmt::format("WARNING: delivering a {:.2f}-sec HLS data segment with a {:f} sec delay!",
                                            duration, age));
    }
    return segment;
}

size_t MPEG2TSDataProvider::deliverTSDataTo(uint8_t* destination, size_t count, uint64_t& startPTS) {
    // Read before waiting for the turn, as in tsDataOfMaxLength, so a restart made while this call
    // waits makes beginPullInTurn fail.
    const uint64_t generation = generation_.load();
    Turn turn(*this);
    startPTS = 0;
    auto encoder = mpeg2tsEncoder();
    if (terminateOperation_ || !encoder || !destination || !beginPullInTurn(generation)) return 0;
    // Cut to whole packets; a count under one packet copies nothing.
    count = count / kTSPacketSize * kTSPacketSize;
    size_t copied = std::min(count, tsDataToDeliver_.size());
    if (copied > 0) {
        std::copy_n(tsDataToDeliver_.begin(), copied, destination);
        tsDataToDeliver_.erase(tsDataToDeliver_.begin(), tsDataToDeliver_.begin() + ptrdiff_t(copied));
        startPTS = tsDataToDeliverEarliestCaptureTime_;
    }
    while (copied < count) {
        // Never asks for more than one output buffer can hold, since buffers are capped at that
        // size and a larger request could never be met.
        const size_t missing = std::min(count - copied, MAX_TS_OUTPUT_BUFFER_BYTES);
        if (!waitForOutput(*encoder, missing, generation)) break;
        TSDelivery delivery = encoder->deliverAvailableMPEG2TSData();
        if (delivery.bytes.empty()) break;
        const size_t n = std::min(count - copied, delivery.bytes.size());
        std::copy_n(delivery.bytes.begin(), n, destination + copied);
        copied += n;
        if (n < delivery.bytes.size()) {
            // The leftovers keep the capture time of their oldest part: only a deposit into empty
            // leftovers sets it.
            if (tsDataToDeliver_.empty()) tsDataToDeliverEarliestCaptureTime_ = delivery.earliestCaptureTime;
            tsDataToDeliver_.insert(tsDataToDeliver_.end(), delivery.bytes.begin() + ptrdiff_t(n), delivery.bytes.end());
        }
        // startPTS is the first nonzero capture time met, whether from the leftovers or from the
        // first delivery.
        if (startPTS == 0) startPTS = delivery.earliestCaptureTime;
    }
    pendingBytes_ = tsDataToDeliver_.size();
    warnIfLate(startPTS);
    return copied;
}

uint64_t MPEG2TSDataProvider::bufferedBytes() const {
    // Not in a turn: a pull may hold it while it waits for data.
    uint64_t bytes = pendingBytes_;
    if (auto encoder = mpeg2tsEncoder()) bytes += encoder->bufferedBytes();
    return bytes;
}

void MPEG2TSDataProvider::resetStream() {
    // Only the encoder's output is reset; this provider's leftover bytes and generation stay as
    // they are.
    if (auto encoder = mpeg2tsEncoder()) encoder->resetOutput();
}

void MPEG2TSDataProvider::restartStream() {
    {
        // Together, so that a pull that reads the new generation finds the restart waiting.
        std::lock_guard lock(mutex_);
        // Example: generation 4 becomes 5 and restartFor_ becomes 5, both under mutex_, which
        // beginPullInTurn also holds when it compares them.
        restartFor_ = generation_.fetch_add(1) + 1;
    }
    // A pull waiting for data wakes up, sees the new generation and lets go.
    if (auto encoder = mpeg2tsEncoder()) encoder->wakeReaders();
}

void MPEG2TSDataProvider::stopOperation() {
    // Set first, so every pull that starts its turn from here on returns nothing.
    terminateOperation_ = true;
    auto encoder = mpeg2tsEncoder();
    if (!encoder) return;
    // Stop first, so that a pull waiting for data ends its turn.
    encoder->terminate();
    {
        // Taken and left at once: the pull under way has ended, and any later one sees the stop.
        Turn turn(*this);
    }
    for (;;) {
        const uint64_t seen = encoder->changeCount();
        if (!encoder->isPacketizing()) break;
        // Passing false keeps the wait from returning at once on the stop already set, which would
        // spin. Instead it waits for the running pass to announce its end.
        encoder->waitForChange(seen, false);
    }
    // With the encoder cleared, a second call, such as the one from the destructor, returns early.
    mpeg2tsEncoder_.set(nullptr);
}

}  // namespace orv
