#include "OVLDLNA/Families/Relay/OONTSStreamer.h"

#include "OVLDLNA/Server/OVLStreamingDelegate.h"

namespace orv {

std::shared_ptr<OONTSStreamer> OONTSStreamer::initWithDelegate(std::weak_ptr<ZUZDeviceDelegate> delegate,
                                                               std::string peer, Services services) {
    std::shared_ptr<OONTSStreamer> pump(new OONTSStreamer(std::move(delegate), std::move(peer), std::move(services)));
    pump->start();
    return pump;
}

bool OONTSStreamer::isNullPacketsOnly(const platform::Bytes& data) {
    constexpr size_t kPacket = 188;
    if (data.empty() || data.size() % kPacket != 0) return false;
    for (size_t at = 0; at < data.size(); at += kPacket) {
        const uint16_t pid = uint16_t(((data[at + 1] & 0x1F) << 8) | data[at + 2]);
        if (data[at] != 0x47 || pid != 0x1FFF) return false;
    }
    return true;
}

void OONTSStreamer::pull() {
    if (isStopped()) {
        setPulling(false);
        return;
    }
    auto delegate = services_.delegate ? services_.delegate() : nullptr;
    std::weak_ptr<OONCMAFStreamer> weak = weak_from_this();
    inFlight_.store(true);
    const bool answers = delegate && delegate->readDataOfLength(kPullLength, [weak](platform::Bytes data, bool) {
        auto self = std::static_pointer_cast<OONTSStreamer>(weak.lock());
        if (!self) return;
        if (!self->isStopped() && !isNullPacketsOnly(data)) self->postDataToWS(data);
        self->inFlight_.store(false);
    });
    if (!answers) {
        inFlight_.store(false);
        setPulling(false);
    }
}

void OONTSStreamer::onTick() {
    if (!isPulling() || isStopped() || inFlight_.load() || pendingMessages() >= kLowWaterMessages) return;
    inFlight_.store(true);
    std::weak_ptr<OONCMAFStreamer> weak = weak_from_this();
    if (services_.pullLoop)
        services_.pullLoop->post([weak] {
            if (auto self = std::static_pointer_cast<OONTSStreamer>(weak.lock())) self->pull();
        });
}

}  // namespace orv
