#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OVLDLNA/Families/Relay/ZUZDeviceDelegate.h"
#include "OVLDLNA/Server/CMAFFragment.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace orv {

class OVLStreamingDelegate;

// Streams the live mirror to one relay peer: each pull is framed (CMAF) or passed on
// (MPEG-TS), cut into `kPieceSize` bytes and queued as base64 "send" messages; a timer
// hands the oldest to the relay client, one per `kSendInterval`, while the relay link keeps up.
// What the link still holds counts in the bound: past it the queue drops whole units and
// resumes at a key frame, which it asks the engine for.
class OONCMAFStreamer : public std::enable_shared_from_this<OONCMAFStreamer> {
public:
    // The pace the relay kinds' tiers are sized by: changing it changes both.
    static constexpr size_t kPieceSize = OVLReceiverKinds::kRelayMessageBytes;
    static constexpr uint64_t kMaxPullLength = 52428800;
    static constexpr auto kSendInterval =
        std::chrono::milliseconds(1000 / OVLReceiverKinds::kRelayMessagesPerSecond);
    static_assert(1000 % OVLReceiverKinds::kRelayMessagesPerSecond == 0, "the send timer ticks in whole milliseconds");
    static constexpr size_t kFrameHeaderSize = 40;
    // The queue and the link together hold about 2 s of media; beyond that whole frames go,
    // oldest first.
    static constexpr int64_t kMaxQueuedMicroseconds = 2000000;
    // No piece is handed on while the link holds more than this: what the uplink cannot
    // carry waits here, where it can be dropped whole.
    static constexpr size_t kMaxLinkBacklogBytes = 128 * 1024;
    // 2 s at the most the pacing can carry.
    static constexpr size_t kMaxQueuedBytes = 2 * OVLReceiverKinds::kRelayMessagesPerSecond * kPieceSize;
    // An engine with no session answers at once; the next try waits this long.
    static constexpr auto kIdleRetry = std::chrono::milliseconds(500);

    struct Services {
        platform::RunLoop* timerLoop = nullptr;  // the send timer and retries
        platform::RunLoop* pullLoop = nullptr;   // where pulls are asked for
        std::function<std::shared_ptr<OVLStreamingDelegate>()> delegate;  // the mirroring engine
        std::function<void(const std::string&)> console;                   // system-console lines
    };

    static std::shared_ptr<OONCMAFStreamer> initWithDelegate(std::weak_ptr<ZUZDeviceDelegate> delegate,
                                                             std::string peer, Services services);
    virtual ~OONCMAFStreamer();

    // Starts pulling (a second call while pulling starts nothing more).
    void readDataFromMirrorEngine();
    // Cuts one unit (a frame, or one MPEG-TS pull) into pieces and queues their messages.
    // `startUs`: the unit's stream time, negative when unknown (MPEG-TS).
    void postDataToWS(const platform::Bytes& data, bool keyFrame = true, int64_t startUs = -1,
                      bool mustKeep = false);

    static platform::Bytes relayFrame(const CMAFFragment& fragment);

    std::string peer() const;
    // Applies to what is cut from now on.
    void setPeer(std::string peer);
    std::weak_ptr<ZUZDeviceDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ZUZDeviceDelegate> delegate);
    int messageSequenceNumber() const { return messageSequenceNumber_.load(); }
    bool isStopped() const { return isStopped_.load(); }
    // Ends the pulls; what is queued still leaves, then the timer stops. A stopped pump
    // keeps itself alive until its queue has left, so its last unit reaches the player whole.
    void setIsStopped(bool stopped);
    // Ends the pulls and drops what is queued: the peer is gone.
    void abandon();
    // The pump this one replaces for the same player: nothing of this one is sent while that
    // one still drains, so that one player has one pump at a time.
    void sendAfter(const std::shared_ptr<OONCMAFStreamer>& draining);

    // For reports: messages and units waiting, and whole units dropped by the bound (or
    // refused by the relay client before their first piece left).
    size_t pendingMessages() const;
    size_t queuedBytes() const;
    uint64_t droppedUnits() const { return droppedUnits_.load(); }
    // Stream times (the units' `startUs`, -1 while none): of the newest unit queued, and of the
    // oldest media held (on the link or waiting) at the latest drop for want of room. A report
    // tells by them whether what overflowed was made before a change or after it.
    int64_t newestQueuedStartUs() const { return newestQueuedStartUs_.load(); }
    int64_t overflowHeldFromUs() const { return overflowHeldFromUs_.load(); }
    bool timerRunning() const;

protected:
    OONCMAFStreamer(std::weak_ptr<ZUZDeviceDelegate> delegate, std::string peer, Services services);
    // One pull; its completion queues what came and asks for the next.
    virtual void pull();
    // The start of the loop.
    virtual void firstPull();
    void start();
    // Each tick, before sending; the MPEG-TS pump asks for data here.
    virtual void onTick() {}
    void pullLater(std::chrono::milliseconds delay);
    bool isPulling() const { return pulling_.load(); }
    void setPulling(bool pulling) { pulling_.store(pulling); }

    Services services_;

private:
    struct Unit {
        uint64_t id = 0;
        std::string peer;
        std::vector<std::string> pieces;  // base64, in order
        size_t sent = 0;                  // pieces already handed on
        size_t bytes = 0;
        int64_t startUs = -1;
        bool keyFrame = true;
        bool mustKeep = false;  // initialisation segment: the stream cannot start without it
    };

    void tick();
    // True when it dropped something.
    bool enforceBound();
    // After a drop: what cannot decode without the dropped unit goes too.
    void resumeAtKeyFrameLocked(size_t firstUnsent);
    // Tells the engine what waits on the way to the player, for its tier.
    void reportDownstream(uint64_t bytes);
    // After a drop: the player resumes at the next key frame, asked for now rather than left
    // to the encoder's own (seconds away, or never with intra refresh), and the engine's
    // tier steps down for a link that cannot carry it.
    void reportDrop();
    // The stream time of the oldest unit the link still holds, -1 when none.
    int64_t oldestInLinkLocked();
    // Units handed on whole: where they end in what this pump handed on, for telling which
    // the link's backlog still holds.
    struct Handed {
        uint64_t end = 0;
        int64_t startUs = -1;
    };
    // The timer holds the pump strongly while a stopped pump drains, weakly otherwise.
    void scheduleTimer(bool holdPump);

    mutable std::mutex mutex_;  // guards queue_ and the delegate and peer
    std::deque<Unit> queue_;
    std::weak_ptr<ZUZDeviceDelegate> delegate_;
    std::string peer_;
    platform::TimerHandle timer_;

    std::atomic<bool> isStopped_{false};
    std::atomic<bool> pulling_{false};
    std::atomic<int> messageSequenceNumber_{1};
    std::atomic<uint64_t> droppedUnits_{0};
    std::atomic<int64_t> newestQueuedStartUs_{-1};
    std::atomic<int64_t> overflowHeldFromUs_{-1};
    bool dropUntilKeyFrame_ = false;  // under mutex_
    std::deque<Handed> handed_;       // under mutex_
    std::weak_ptr<OONCMAFStreamer> draining_;  // under mutex_
    uint64_t handedBytes_ = 0;        // under mutex_
    size_t linkBacklog_ = 0;          // under mutex_: at the last tick
    uint64_t handedAtMeasure_ = 0;    // under mutex_: handedBytes_ then
    uint64_t unitCount_ = 0;          // under mutex_
    std::atomic<uint64_t> lastReported_{0};
};

}  // namespace orv
