#include "OVLDLNA/Families/Relay/OONTSStreamer.h"

#include <optional>
#include <utility>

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

namespace {

// A video PES start in this packet: its payload, and where the PES header ends.
struct PESStart {
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
    bool randomAccess = false;
    int64_t ptsUs = -1;
};

std::optional<PESStart> videoPESStart(const uint8_t* packet) {
    if (packet[0] != 0x47 || !(packet[1] & 0x40)) return std::nullopt;
    const uint8_t control = (packet[3] >> 4) & 0x3;
    size_t at = 4;
    bool randomAccess = false;
    if (control & 0x2) {
        const size_t length = packet[4];
        if (length > 0) randomAccess = (packet[5] & 0x40) != 0;
        at = 5 + length;
    }
    if (!(control & 0x1) || at + 9 > OONTSStreamer::kPacketSize) return std::nullopt;
    const uint8_t* pes = packet + at;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[3] & 0xF0) != 0xE0) return std::nullopt;
    PESStart start;
    start.randomAccess = randomAccess;
    const size_t headerEnd = at + 9 + pes[8];
    if ((pes[7] & 0x80) && at + 14 <= OONTSStreamer::kPacketSize) {
        const uint64_t pts = (uint64_t(pes[9] & 0x0E) << 29) | (uint64_t(pes[10]) << 22) |
                             (uint64_t(pes[11] & 0xFE) << 14) | (uint64_t(pes[12]) << 7) | (uint64_t(pes[13]) >> 1);
        start.ptsUs = int64_t(pts * 100 / 9);
    }
    if (headerEnd < OONTSStreamer::kPacketSize) {
        start.payload = packet + headerEnd;
        start.payloadSize = OONTSStreamer::kPacketSize - headerEnd;
    }
    return start;
}

uint16_t pidOf(const uint8_t* packet) { return uint16_t(((packet[1] & 0x1F) << 8) | packet[2]); }

// The payload of a packet that continues a PES.
std::pair<const uint8_t*, size_t> payloadOf(const uint8_t* packet) {
    const uint8_t control = (packet[3] >> 4) & 0x3;
    if (!(control & 0x1)) return {nullptr, 0};
    const size_t at = (control & 0x2) ? 5 + size_t(packet[4]) : 4;
    if (at >= OONTSStreamer::kPacketSize) return {nullptr, 0};
    return {packet + at, OONTSStreamer::kPacketSize - at};
}

// An H.264 access unit whose slices are IDR slices: a decoder can start there. Parameter
// sets alone are not enough: with intra refresh they come with P slices. The first slice
// decides; it may lie packets after the PES start (x264's first frame carries a long SEI).
bool startsKeyFrame(const platform::Bytes& data, size_t at, const PESStart& start) {
    constexpr size_t kMaxScan = 64 * 1024;
    std::vector<uint8_t> bytes;
    if (start.payload) bytes.assign(start.payload, start.payload + start.payloadSize);
    const uint16_t pid = pidOf(data.data() + at);
    size_t scanned = 0;
    auto firstSlice = [&]() -> int {
        for (; scanned + 3 < bytes.size(); ++scanned) {
            if (bytes[scanned] != 0 || bytes[scanned + 1] != 0 || bytes[scanned + 2] != 1) continue;
            const int type = bytes[scanned + 3] & 0x1F;
            if (type >= 1 && type <= 5) return type;
        }
        return 0;
    };
    for (size_t next = at + OONTSStreamer::kPacketSize;; next += OONTSStreamer::kPacketSize) {
        if (const int type = firstSlice()) return type == 5;
        if (bytes.size() > kMaxScan || next + OONTSStreamer::kPacketSize > data.size()) break;
        const uint8_t* packet = data.data() + next;
        if (packet[0] != 0x47 || pidOf(packet) != pid) continue;
        if (packet[1] & 0x40) break;  // the next PES: no slice in this one
        auto [payload, size] = payloadOf(packet);
        if (payload) bytes.insert(bytes.end(), payload, payload + size);
    }
    // No slice in sight: only the stream's own random-access mark can vouch for it.
    return start.randomAccess;
}

}  // namespace

std::vector<OONTSStreamer::Unit> OONTSStreamer::splitAtKeyFrames(const platform::Bytes& data) {
    std::vector<Unit> units(1);
    bool sawVideo = false;
    for (size_t at = 0; at + kPacketSize <= data.size(); at += kPacketSize) {
        auto start = videoPESStart(data.data() + at);
        if (!start) continue;
        if (startsKeyFrame(data, at, *start)) {
            if (at > units.back().offset) {
                units.back().length = at - units.back().offset;
                units.push_back({at, 0, false, -1});
            }
            units.back().keyFrame = true;
        }
        sawVideo = true;
        if (units.back().startUs < 0) units.back().startUs = start->ptsUs;
    }
    units.back().length = data.size() - units.back().offset;
    // Before any video (tables at the stream's start) nothing depends on what came earlier.
    if (!sawVideo) units.back().keyFrame = true;
    return units;
}

void OONTSStreamer::take(const platform::Bytes& data) {
    platform::Bytes buffer = std::move(held_);
    held_.clear();
    buffer.insert(buffer.end(), data.begin(), data.end());
    // The last frame may go on in the next pull: hold it back from its PES start.
    size_t lastStart = buffer.size();
    for (size_t at = 0; at + kPacketSize <= buffer.size(); at += kPacketSize)
        if (videoPESStart(buffer.data() + at)) lastStart = at;
    const bool hadVideo = sawVideo_;
    if (lastStart < buffer.size()) sawVideo_ = true;
    if (lastStart < buffer.size() && buffer.size() - lastStart <= kMaxHeldBytes) {
        held_.assign(buffer.begin() + ptrdiff_t(lastStart), buffer.end());
        buffer.resize(lastStart);
    }
    if (buffer.empty()) return;
    auto units = splitAtKeyFrames(buffer);
    // Data ahead of the first frame start continues a frame only once video has begun.
    if (hadVideo && !videoPESStart(buffer.data())) units.front().keyFrame = false;
    for (const auto& unit : units)
        postDataToWS(platform::Bytes(buffer.begin() + ptrdiff_t(unit.offset),
                                     buffer.begin() + ptrdiff_t(unit.offset + unit.length)),
                     unit.keyFrame, unit.startUs);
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
        const bool real = !data.empty() && !isNullPacketsOnly(data);
        if (!self->isStopped() && real) self->take(data);
        // Real data: the engine may hold more, take it now. Filler: ask again at the next tick.
        if (real && !self->isStopped()) self->pullLater(std::chrono::milliseconds(0));
        else self->inFlight_.store(false);
    });
    if (!answers) {
        inFlight_.store(false);
        setPulling(false);
    }
}

void OONTSStreamer::onTick() {
    if (!isPulling() || isStopped() || inFlight_.load()) return;
    inFlight_.store(true);
    std::weak_ptr<OONCMAFStreamer> weak = weak_from_this();
    if (services_.pullLoop)
        services_.pullLoop->post([weak] {
            if (auto self = std::static_pointer_cast<OONTSStreamer>(weak.lock())) self->pull();
        });
}

}  // namespace orv
