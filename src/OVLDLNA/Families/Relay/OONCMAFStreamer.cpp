/*
 * Pulls CMAF fragments from the mirroring engine on a pull loop, frames and base64-encodes each in
 * pieces, and queues it as one unit. A repeating timer sends one piece per tick to the peer as a
 * relay "send" message through the device delegate. The queue is bounded by bytes and media time,
 * counting what the link still holds. A drop discards up to the next key frame and asks the engine
 * for one. A stopped pump sends until its queue drains, and a successor set with sendAfter begins
 * only after that.
 */
#include "OVLDLNA/Families/Relay/OONCMAFStreamer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "OVLCommon/OVLBase64.h"
#include "OVLDLNA/Server/OVLStreamingDelegate.h"

namespace orv {

namespace {
// A media message's JSON around its content, about.
constexpr size_t kEnvelopeBytes = 120;
}  // namespace

std::shared_ptr<OONCMAFStreamer> OONCMAFStreamer::initWithDelegate(std::weak_ptr<ZUZDeviceDelegate> delegate,
                                                                   std::string peer, Services services) {
    std::shared_ptr<OONCMAFStreamer> pump(new OONCMAFStreamer(std::move(delegate), std::move(peer), std::move(services)));
    // Started only once the shared pointer exists, since the timer takes weak_from_this, which is
    // empty inside the constructor.
    pump->start();
    return pump;
}

OONCMAFStreamer::OONCMAFStreamer(std::weak_ptr<ZUZDeviceDelegate> delegate, std::string peer, Services services)
    : services_(std::move(services)), delegate_(std::move(delegate)), peer_(std::move(peer)) {}

OONCMAFStreamer::~OONCMAFStreamer() { timer_.cancel(); }

void OONCMAFStreamer::start() { scheduleTimer(false); }

// With holdPump the timer's callback owns the pump, keeping it alive until the timer is cancelled;
// otherwise it holds a weak reference and stops ticking once the pump is gone. Without a timer
// loop nothing is scheduled and the old timer stays.
void OONCMAFStreamer::scheduleTimer(bool holdPump) {
    if (!services_.timerLoop) return;
    platform::TimerHandle timer;
    if (holdPump) {
        timer = services_.timerLoop->scheduleRepeating(kSendInterval, [self = shared_from_this()] { self->tick(); });
    } else {
        std::weak_ptr<OONCMAFStreamer> weak = weak_from_this();
        timer = services_.timerLoop->scheduleRepeating(kSendInterval, [weak] {
            if (auto self = weak.lock()) self->tick();
        });
    }
    platform::TimerHandle old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(timer_, std::move(timer));
    }
    old.cancel();
}

// The header is the letters K, W, E, N, the content length in 32 bits, then start time, duration,
// sequence number and flags in 64 bits each, lowest byte first: 40 bytes that kFrameHeaderSize has
// to cover.
platform::Bytes OONCMAFStreamer::relayFrame(const CMAFFragment& fragment) {
    platform::Bytes frame(kFrameHeaderSize + fragment.data.size());
    uint8_t* at = frame.data();
    auto put = [&at](uint64_t value, int size) {
        for (int i = 0; i < size; ++i) *at++ = uint8_t(value >> (8 * i));
    };
    for (char c : {'K', 'W', 'E', 'N'}) *at++ = uint8_t(c);
    put(uint32_t(fragment.data.size()), 4);
    put(uint64_t(fragment.startCTS), 8);
    put(uint64_t(fragment.duration), 8);
    put(uint64_t(fragment.sequenceNumber), 8);
    put(uint64_t(fragment.flags), 8);
    if (!fragment.data.empty()) std::memcpy(at, fragment.data.data(), fragment.data.size());
    return frame;
}

void OONCMAFStreamer::readDataFromMirrorEngine() {
    // The exchange lets one pull chain run at a time: a call while pulling_ is set returns at
    // once.
    if (isStopped() || pulling_.exchange(true)) return;
    std::weak_ptr<OONCMAFStreamer> weak = weak_from_this();
    auto run = [weak] {
        if (auto self = weak.lock()) self->firstPull();
    };
    if (services_.pullLoop) services_.pullLoop->post(std::move(run));
}

void OONCMAFStreamer::pullLater(std::chrono::milliseconds delay) {
    std::weak_ptr<OONCMAFStreamer> weak = weak_from_this();
    auto again = [weak] {
        if (auto self = weak.lock(); self && !self->isStopped()) self->pull();
    };
    // Zero delay posts straight to the pull loop; a delay waits on the timer loop and then posts,
    // so pull always runs on the pull loop.
    if (delay.count() == 0 && services_.pullLoop) {
        services_.pullLoop->post(std::move(again));
    } else if (services_.timerLoop) {
        auto* pullLoop = services_.pullLoop;
        services_.timerLoop->scheduleAfter(delay, [pullLoop, again] {
            if (pullLoop) pullLoop->post(again);
        });
    }
}

void OONCMAFStreamer::firstPull() {
    // A consumer of its own: the engine starts it with a fresh initialisation segment.
    if (auto delegate = services_.delegate ? services_.delegate() : nullptr) delegate->willStartCMAFStream();
    pull();
}

void OONCMAFStreamer::pull() {
    if (isStopped()) {
        pulling_.store(false);
        return;
    }
    auto delegate = services_.delegate ? services_.delegate() : nullptr;
    std::weak_ptr<OONCMAFStreamer> weak = weak_from_this();
    // Each pull asks for one fragment: a fragment is queued and the next pull posted at once,
    // Superseded ends the chain, and Finished or TimedOut retry after kIdleRetry. A missing or
    // refusing delegate also ends it, so readDataFromMirrorEngine can start it again.
    const bool answers = delegate && delegate->readCMAFFragmentsOfMaxLength(
                                         kMaxPullLength, [weak](CMAFPullStatus status, CMAFFragment fragment) {
                                             auto self = weak.lock();
                                             if (!self) return;
                                             if (self->isStopped()) {
                                                 self->pulling_.store(false);
                                                 return;
                                             }
                                             switch (status) {
                                             case CMAFPullStatus::Fragment:
                                                 // An initial segment is marked must-keep, so the
                                                 // bound never drops it.
                                                 self->postDataToWS(relayFrame(fragment),
                                                                    (fragment.flags & CMAFFragmentFlagKeyFrame) != 0,
                                                                    fragment.startCTS,
                                                                    (fragment.flags & CMAFFragmentFlagInitialSegment) != 0);
                                                 self->pullLater(std::chrono::milliseconds(0));
                                                 break;
                                             case CMAFPullStatus::Superseded:
                                                 // Another consumer took the engine's waiting place.
                                                 self->pulling_.store(false);
                                                 break;
                                             case CMAFPullStatus::Finished:
                                             case CMAFPullStatus::TimedOut:
                                                 self->pullLater(kIdleRetry);
                                                 break;
                                             }
                                         });
    if (!answers) pulling_.store(false);
}

void OONCMAFStreamer::postDataToWS(const platform::Bytes& data, bool keyFrame, int64_t startUs, bool mustKeep) {
    if (data.empty()) return;
    Unit unit;
    unit.bytes = data.size();
    unit.startUs = startUs;
    // An initial segment counts as a key frame, so it ends a run of dropping.
    unit.keyFrame = keyFrame || mustKeep;
    unit.mustKeep = mustKeep;
    // Each piece of at most kPieceSize raw bytes is encoded on its own: with pieces of 1000 bytes,
    // a 2500-byte frame goes as three messages.
    for (size_t at = 0; at < data.size(); at += kPieceSize) {
        const size_t n = std::min(kPieceSize, data.size() - at);
        unit.pieces.push_back(OVLBase64::encode(data.data() + at, n));
    }
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        unit.peer = peer_;
        // After a drop, frames that cannot start a picture are discarded on arrival until a key
        // frame comes and clears the flag.
        if (dropUntilKeyFrame_ && !unit.keyFrame) {
            droppedUnits_++;
            return;
        }
        dropUntilKeyFrame_ = false;
        if (startUs >= 0) newestQueuedStartUs_.store(std::max(newestQueuedStartUs_.load(), startUs));
        unit.id = ++unitCount_;
        queue_.push_back(std::move(unit));
        dropped = enforceBound();
    }
    if (dropped) reportDrop();
}

bool OONCMAFStreamer::enforceBound() {
    // Units not yet begun; a unit partly sent must be completed or the player's frame breaks,
    // and what is left of it waits ahead of everything else, so it counts.
    const size_t firstUnsent = (!queue_.empty() && queue_.front().sent > 0) ? 1 : 0;
    // The front unit's unsent remainder in raw bytes: 5000 bytes with two 2000-byte pieces sent
    // leaves 1000, never below 0.
    const size_t begunLeft =
        firstUnsent ? queue_.front().bytes - std::min(queue_.front().bytes, queue_.front().sent * kPieceSize) : 0;
    const int64_t inLink = oldestInLinkLocked();
    // Media time by the units' start times: the engine's duration fields are not all alike.
    // What the link still holds is as far behind live as what waits here.
    int64_t heldFrom = -1;
    auto over = [&] {
        size_t bytes = linkBacklog_ / 4 * 3 + begunLeft;  // base64 on the link
        // The oldest media time held is that of the oldest unit still in the link, or else of the
        // first queued unit that may be dropped.
        int64_t earliest = inLink;
        for (size_t i = 0; i < queue_.size(); ++i) {
            if (i >= firstUnsent) bytes += queue_[i].bytes;
            if (earliest < 0 && !queue_[i].mustKeep && queue_[i].startUs >= 0) earliest = queue_[i].startUs;
        }
        int64_t latest = -1;
        // The newest queued unit with a start time; units without one are passed over.
        for (auto it = queue_.rbegin(); it != queue_.rend() && latest < 0; ++it) latest = it->startUs;
        heldFrom = earliest;
        // Over when the bytes pass kMaxQueuedBytes or the held span passes kMaxQueuedMicroseconds;
        // from 1,000,000 to 4,500,000 the span is 3.5 seconds.
        return bytes > kMaxQueuedBytes || (earliest >= 0 && latest - earliest > kMaxQueuedMicroseconds);
    };
    bool dropped = false;
    while (over()) {
        auto victim = queue_.end();
        // The victim is the oldest unit not yet begun that is not must-keep; when none may go, the
        // queue stays over its bound.
        for (auto it = queue_.begin() + long(firstUnsent); it != queue_.end(); ++it)
            if (!it->mustKeep) {
                victim = it;
                break;
            }
        if (victim == queue_.end() || std::next(victim) == queue_.end()) break;  // keep the newest
        if (!dropped) overflowHeldFromUs_.store(heldFrom);
        queue_.erase(victim);
        droppedUnits_++;
        dropped = true;
    }
    if (dropped) resumeAtKeyFrameLocked(firstUnsent);
    return dropped;
}

void OONCMAFStreamer::resumeAtKeyFrameLocked(size_t firstUnsent) {
    // What follows a dropped frame up to the next key frame cannot decode.
    for (auto it = queue_.begin() + long(std::min(firstUnsent, queue_.size())); it != queue_.end();) {
        if (it->mustKeep) {
            ++it;
            continue;
        }
        if (it->keyFrame) return;
        it = queue_.erase(it);
        droppedUnits_++;
    }
    dropUntilKeyFrame_ = true;
}

int64_t OONCMAFStreamer::oldestInLinkLocked() {
    // The link's backlog is the tail of what was handed on when it was measured; units
    // before it have left.
    const uint64_t gone = handedAtMeasure_ > linkBacklog_ ? handedAtMeasure_ - linkBacklog_ : 0;
    while (!handed_.empty() && handed_.front().end <= gone) handed_.pop_front();
    for (const auto& unit : handed_)
        if (unit.startUs >= 0) return unit.startUs;
    return -1;
}

void OONCMAFStreamer::tick() {
    onTick();
    std::shared_ptr<ZUZDeviceDelegate> delegate;
    std::shared_ptr<OONCMAFStreamer> draining;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
        draining = draining_.lock();
        if (!draining) draining_.reset();
    }
    // The pump before this one still drains to the same player: its cut ends first.
    const bool mayBegin = !draining || draining->pendingMessages() == 0;
    draining.reset();
    const size_t backlog = delegate ? delegate->backlogBytes() : 0;
    ZUZRelayMessage message;
    size_t pendingBefore = 0;
    size_t contentBytes = 0;
    uint64_t unitID = 0;
    bool first = false;
    bool last = false;
    int sequence = 0;
    uint64_t waiting = 0;
    platform::TimerHandle finished;
    {
        std::lock_guard lock(mutex_);
        linkBacklog_ = backlog;
        // The backlog and the bytes handed so far are taken together, the pair oldestInLinkLocked
        // measures from.
        handedAtMeasure_ = handedBytes_;
        for (const auto& unit : queue_) waiting += unit.bytes;
        if (queue_.empty()) {
            if (isStopped()) finished = timer_;
        } else if (mayBegin && backlog <= kMaxLinkBacklogBytes) {
            for (const auto& unit : queue_) pendingBefore += unit.pieces.size() - unit.sent;
            Unit& unit = queue_.front();
            unitID = unit.id;
            first = unit.sent == 0;
            last = unit.sent + 1 == unit.pieces.size();
            sequence = messageSequenceNumber_++;
            contentBytes = unit.pieces[unit.sent].size();
            message = {{"action", "send"},
                       {"peer", unit.peer},
                       {"content", std::move(unit.pieces[unit.sent])},
                       {"contenttype", last ? "lastvideofragment" : "videofragment"},
                       {"sequencenumber", sequence}};
            unit.sent++;
        }
    }
    // A stopped pump whose queue has drained needs its timer no more.
    if (finished) {
        finished.cancel();
        return;
    }
    // Raw bytes still downstream: the queue plus the link's base64 backlog scaled by 3/4, so 4000
    // in the link counts 3000.
    reportDownstream(waiting + backlog / 4 * 3);
    if (message.is_null()) return;
    if (services_.console)
        services_.console(fmt::format("WEBSOCKET: About to send sequence {} pending {}", sequence, pendingBefore));
    const bool taken = delegate && delegate->sendMesageDict(message);
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        // Abandoned meanwhile: nothing of it is left to settle.
        if (queue_.empty() || queue_.front().id != unitID) return;
        if (taken) {
            // Only a taken piece advances the link position; the last piece records where its unit
            // ends, with its start time, for oldestInLinkLocked.
            handedBytes_ += contentBytes + kEnvelopeBytes;
            if (last) handed_.push_back({handedBytes_, queue_.front().mustKeep ? -1 : queue_.front().startUs});
        } else if (first) {
            // Not a piece of it went: the unit goes whole, as the bound drops it, and its
            // number is given to the next message.
            int expected = sequence + 1;
            // The number goes back only if no message took one since: sending 7 left the counter
            // at 8, and it returns to 7 only while still 8.
            messageSequenceNumber_.compare_exchange_strong(expected, sequence);
            const int64_t inLink = oldestInLinkLocked();
            // The media time held from is the link's oldest, or else this unit's.
            overflowHeldFromUs_.store(inLink >= 0 ? inLink : queue_.front().startUs);
            queue_.pop_front();
            droppedUnits_++;
            resumeAtKeyFrameLocked(0);
            dropped = true;
        }
        // The unit leaves after its last piece whether or not that piece was taken.
        if (!dropped && last) queue_.pop_front();
    }
    if (dropped) reportDrop();
}

void OONCMAFStreamer::reportDrop() {
    // A draining pump's drop is of a session that ended: the next one's encoder and tier are
    // not its to move.
    if (isStopped()) return;
    auto engine = services_.delegate ? services_.delegate() : nullptr;
    if (!engine) return;
    engine->liveStreamNeedsKeyFrame();
    engine->liveStreamDownstreamDropped();
}

void OONCMAFStreamer::reportDownstream(uint64_t bytes) {
    // Reported only while a pull chain runs and the pump is not stopped, and only when the figure
    // differs from the last one.
    if (!isPulling() || isStopped() || lastReported_.exchange(bytes) == bytes) return;
    if (auto engine = services_.delegate ? services_.delegate() : nullptr) engine->liveStreamDownstreamBytes(bytes);
}

std::string OONCMAFStreamer::peer() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

void OONCMAFStreamer::setPeer(std::string peer) {
    std::lock_guard lock(mutex_);
    peer_ = std::move(peer);
}

std::weak_ptr<ZUZDeviceDelegate> OONCMAFStreamer::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

void OONCMAFStreamer::setDelegate(std::weak_ptr<ZUZDeviceDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void OONCMAFStreamer::setIsStopped(bool stopped) {
    // Only a change to stopped acts; stopping twice or unstopping returns here.
    if (isStopped_.exchange(stopped) == stopped || !stopped) return;
    platform::TimerHandle finished;
    bool drain = false;
    {
        std::lock_guard lock(mutex_);
        // An empty queue ends the timer now. A queue with a timer gets one that holds the pump
        // until tick finds the queue empty and cancels it.
        if (queue_.empty()) finished = timer_;
        else drain = timer_.isValid();
    }
    finished.cancel();
    // Whoever replaced this pump lets go of it; the queue still has to leave.
    if (drain) scheduleTimer(true);
}

// Stops without draining: the queue is emptied and the timer cancelled, and a tick sending at that
// moment finds its unit gone and settles nothing.
void OONCMAFStreamer::abandon() {
    isStopped_.store(true);
    platform::TimerHandle timer;
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        timer = timer_;
    }
    timer.cancel();
}

// Holds the predecessor weakly; tick begins nothing while it still has messages pending.
void OONCMAFStreamer::sendAfter(const std::shared_ptr<OONCMAFStreamer>& draining) {
    std::lock_guard lock(mutex_);
    draining_ = draining;
}

size_t OONCMAFStreamer::pendingMessages() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& unit : queue_) n += unit.pieces.size() - unit.sent;
    return n;
}

size_t OONCMAFStreamer::queuedBytes() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& unit : queue_) n += unit.bytes;
    return n;
}

bool OONCMAFStreamer::timerRunning() const {
    std::lock_guard lock(mutex_);
    return timer_.isValid();
}

}  // namespace orv
