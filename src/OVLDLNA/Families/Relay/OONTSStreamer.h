#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "OVLDLNA/Families/Relay/OONCMAFStreamer.h"

namespace orv {

// The MPEG-TS pump: pulls go out unframed. The engine answers a TS pull at once with null
// packets when it has nothing; such a pull waits for the next send tick, while real data is
// pulled again at once, so the engine never holds a backlog: the pump's own bound drops it.
// Units end where a video frame (PES) starts, the frame a pull ends in waits for the next
// pull, and a new unit begins at each key frame: the bound drops whole frames and the player
// resumes where the stream decodes.
class OONTSStreamer final : public OONCMAFStreamer {
public:
    // One pull is at most what the pacing carries in a second, so one pull alone never
    // overruns the queue's bound.
    static constexpr uint64_t kPullLength = OVLReceiverKinds::kRelayMessagesPerSecond * kPieceSize;
    static constexpr size_t kPacketSize = 188;

    struct Unit {
        size_t offset = 0;
        size_t length = 0;
        bool keyFrame = false;
        int64_t startUs = -1;  // the first video PES's presentation time, -1 when none
    };

    static std::shared_ptr<OONTSStreamer> initWithDelegate(std::weak_ptr<ZUZDeviceDelegate> delegate,
                                                           std::string peer, Services services);
    // Only null packets (PID 0x1FFF): the engine's filler while it has no data.
    static bool isNullPacketsOnly(const platform::Bytes& data);
    // Cut before every video PES that starts a key frame. Data without any video PES start
    // is one unit taken as decodable.
    static std::vector<Unit> splitAtKeyFrames(const platform::Bytes& data);
    // A frame held back longer than this goes out as it is.
    static constexpr size_t kMaxHeldBytes = 4 * 1024 * 1024;

private:
    using OONCMAFStreamer::OONCMAFStreamer;
    void pull() override;
    void firstPull() override { pull(); }
    void onTick() override;
    // Queues what one pull brought, whole frames only.
    void take(const platform::Bytes& data);

    std::atomic<bool> inFlight_{false};
    // On the pulls (one at a time): the frame the last pull ended in, and whether the
    // stream has shown video yet.
    platform::Bytes held_;
    bool sawVideo_ = false;
};

}  // namespace orv
