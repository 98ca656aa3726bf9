#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "OVLDLNA/Families/Relay/OONCMAFStreamer.h"

namespace orv {

// The MPEG-TS pump: pulls go out unframed. The engine answers a TS pull at once (null
// packets when it has nothing), so pulls are paced by the send timer instead of looping.
class OONTSStreamer final : public OONCMAFStreamer {
public:
    // Asked for when fewer messages than this wait.
    static constexpr size_t kLowWaterMessages = 3;
    // One pull is at most what the pacing carries in a second, so one pull alone never
    // overruns the queue's bound.
    static constexpr uint64_t kPullLength = 50 * kPieceSize;

    static std::shared_ptr<OONTSStreamer> initWithDelegate(std::weak_ptr<ZUZDeviceDelegate> delegate,
                                                           std::string peer, Services services);
    // Only null packets (PID 0x1FFF): the engine's filler while it has no data.
    static bool isNullPacketsOnly(const platform::Bytes& data);

private:
    using OONCMAFStreamer::OONCMAFStreamer;
    void pull() override;
    void firstPull() override { pull(); }
    void onTick() override;

    std::atomic<bool> inFlight_{false};
};

}  // namespace orv
