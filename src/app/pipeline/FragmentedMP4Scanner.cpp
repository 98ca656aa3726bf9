/*
 * Splits a growing fragmented-MP4 byte stream into units, each closed by an mdat that follows a
 * moof. From the moof it reads the video track's decode time, duration, key-frame presence and
 * sequence number. append only accumulates bytes. nextUnit walks whole top-level boxes from
 * scanned_ and cuts everything from the buffer's start up to the closing mdat, so ftyp and moov
 * ride in the first unit. A moov seen on the way sets the video track ID, timescale and trex
 * defaults that the moof parsing relies on.
 */
#include "app/pipeline/FragmentedMP4Scanner.h"

#include <cstring>

namespace orv {

namespace {

// In ISO BMFF sample flags this is sample_is_non_sync_sample; a sample without it is a sync (key)
// sample.
constexpr uint32_t kSampleIsNonSync = 0x00010000;

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

bool isType(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// One box inside [data, data + size): its type, its payload and the whole length.
struct Box {
    const uint8_t* type = nullptr;
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
    size_t totalSize = 0;
};

// Reads the box header at `data`; answers false when the header or the box does not fit
// (a size field of 0 means "to the end" and is taken as such).
bool readBox(const uint8_t* data, size_t available, Box& box) {
    if (available < 8) return false;
    uint64_t size = be32(data);
    size_t header = 8;
    // A size of 1 means a 64-bit largesize follows the type, making the header 16 bytes.
    if (size == 1) {
        if (available < 16) return false;
        size = be64(data + 8);
        header = 16;
    } else if (size == 0) {
        size = available;
    }
    // A size smaller than its own header is rejected, which keeps totalSize at least 8 so callers'
    // offsets always advance.
    if (size < header || size > available) return false;
    box.type = data + 4;
    box.payload = data + header;
    box.payloadSize = size_t(size) - header;
    box.totalSize = size_t(size);
    return true;
}

// Calls `visit` for each complete child box of a container payload.
template <class Visit>
void forEachChild(const uint8_t* data, size_t size, Visit&& visit) {
    size_t offset = 0;
    Box box;
    // Stops at the first child that does not fit; any bytes after it are ignored.
    while (offset < size && readBox(data + offset, size - offset, box)) {
        visit(box);
        offset += box.totalSize;
    }
}

int64_t toMicroseconds(uint64_t value, uint32_t timescale) {
    // A timescale of 0, as when no video mdhd was seen, yields 0.
    if (timescale == 0) return 0;
    if (timescale == 1000000) return int64_t(value);
    // The 128-bit product cannot overflow. For example, 180000 at timescale 90000 gives 2,000,000
    // µs.
    return int64_t((static_cast<unsigned __int128>(value) * 1000000u) / timescale);
}

}  // namespace

void FragmentedMP4Scanner::append(const uint8_t* bytes, size_t size) {
    if (size) pending_.insert(pending_.end(), bytes, bytes + size);
}

std::optional<FragmentedMP4Scanner::Unit> FragmentedMP4Scanner::nextUnit() {
    for (;;) {
        const size_t available = pending_.size() - scanned_;
        if (available < 8) return std::nullopt;
        // A size field of 0 ("to the end of the file") never ends in a live stream: wait.
        if (be32(pending_.data() + scanned_) == 0) return std::nullopt;
        Box box;
        // An incomplete box leaves scanned_ unchanged, so the same box is read again after more
        // bytes are appended.
        if (!readBox(pending_.data() + scanned_, available, box)) return std::nullopt;

        const size_t boxOffset = scanned_;
        scanned_ += box.totalSize;
        if (isType(box.type, "moov")) {
            readMoov(box.payload, box.payloadSize);
        } else if (isType(box.type, "moof")) {
            // Only the first moof before an mdat is remembered; the unit's times come from it.
            if (!sawMoof_) moofOffset_ = boxOffset;
            sawMoof_ = true;
        } else if (isType(box.type, "mdat") && sawMoof_) {
            Unit unit;
            Box moof;
            // This moof was already read whole when it was scanned, so reading its header again
            // succeeds.
            readBox(pending_.data() + moofOffset_, pending_.size() - moofOffset_, moof);
            const TrackRun run = readVideoTraf(moof.payload, moof.payloadSize, &unit.sequenceNumber);
            unit.hasVideo = run.found;
            unit.videoDecodeTime = toMicroseconds(run.decodeTime, videoTimescale_);
            // Duration is added in track units before conversion. For example, decodeTime 900000
            // plus 30 samples of 3000 at 90000 gives 10,000,000 µs to 11,000,000 µs.
            unit.videoEndTime = toMicroseconds(run.decodeTime + run.totalDuration, videoTimescale_);
            unit.hasVideoKeyFrame = run.keyFrame;
            // Only the first unit cut is marked as carrying the initialisation segment.
            unit.hasInitialSegment = !initialSegmentSent_;
            initialSegmentSent_ = true;
            unit.data.assign(pending_.begin(), pending_.begin() + scanned_);
            pending_.erase(pending_.begin(), pending_.begin() + scanned_);
            scanned_ = 0;
            sawMoof_ = false;
            return unit;
        }
    }
}

void FragmentedMP4Scanner::readMoov(const uint8_t* moov, size_t size) {
    forEachChild(moov, size, [this](const Box& child) {
        if (isType(child.type, "trak")) {
            uint32_t trackID = 0, timescale = 0;
            bool video = false;
            forEachChild(child.payload, child.payloadSize, [&](const Box& t) {
                if (isType(t.type, "tkhd") && t.payloadSize >= 24) {
                    // Version 1 widens the creation and modification times to 64 bits, moving
                    // track_ID from offset 12 to 20; mdhd's timescale below shifts the same way.
                    trackID = be32(t.payload + (t.payload[0] == 1 ? 20 : 12));
                } else if (isType(t.type, "mdia")) {
                    forEachChild(t.payload, t.payloadSize, [&](const Box& m) {
                        if (isType(m.type, "mdhd") && m.payloadSize >= 24) {
                            timescale = be32(m.payload + (m.payload[0] == 1 ? 20 : 12));
                        } else if (isType(m.type, "hdlr") && m.payloadSize >= 12) {
                            // handler_type follows the 4-byte version/flags and 4-byte pre_defined
                            // fields.
                            video = isType(m.payload + 8, "vide");
                        }
                    });
                }
            });
            // The first video trak wins; later ones are ignored.
            if (video && !videoTrackID_) {
                videoTrackID_ = trackID;
                videoTimescale_ = timescale;
            }
        } else if (isType(child.type, "mvex")) {
            forEachChild(child.payload, child.payloadSize, [this](const Box& m) {
                // Matched against videoTrackID_, so trex defaults take effect only when mvex
                // follows the video trak inside moov.
                if (isType(m.type, "trex") && m.payloadSize >= 24 && be32(m.payload + 4) == videoTrackID_) {
                    trexDefaultDuration_ = be32(m.payload + 12);
                    trexDefaultFlags_ = be32(m.payload + 20);
                }
            });
        }
    });
}

FragmentedMP4Scanner::TrackRun FragmentedMP4Scanner::readVideoTraf(const uint8_t* moof, size_t size,
                                                                   int64_t* sequenceNumber) const {
    TrackRun run;
    forEachChild(moof, size, [&](const Box& child) {
        if (isType(child.type, "mfhd") && child.payloadSize >= 8) {
            *sequenceNumber = be32(child.payload + 4);
            return;
        }
        if (!isType(child.type, "traf")) return;
        // Each traf starts from the trex defaults, which its tfhd may override.
        uint32_t defaultDuration = trexDefaultDuration_;
        uint32_t defaultFlags = trexDefaultFlags_;
        bool isVideo = false;
        forEachChild(child.payload, child.payloadSize, [&](const Box& t) {
            const uint8_t* p = t.payload;
            const uint8_t* end = t.payload + t.payloadSize;
            if (isType(t.type, "tfhd") && t.payloadSize >= 8) {
                // Optional fields come in flag order: base-data-offset (0x01, 8 bytes),
                // sample-description-index (0x02), default duration (0x08), default size (0x10),
                // default flags (0x20).
                const uint32_t flags = be32(p) & 0xFFFFFF;
                isVideo = be32(p + 4) == videoTrackID_;
                p += 8;
                if (flags & 0x01) p += 8;
                if (flags & 0x02) p += 4;
                if ((flags & 0x08) && p + 4 <= end) defaultDuration = be32(p), p += 4;
                if (flags & 0x10) p += 4;
                if ((flags & 0x20) && p + 4 <= end) defaultFlags = be32(p);
            } else if (!isVideo) {
                return;
            } else if (isType(t.type, "tfdt") && t.payloadSize >= 8) {
                run.found = true;
                // Version 1 carries a 64-bit baseMediaDecodeTime.
                run.decodeTime = p[0] == 1 && t.payloadSize >= 12 ? be64(p + 4) : be32(p + 4);
            } else if (isType(t.type, "trun") && t.payloadSize >= 8) {
                run.found = true;
                const uint32_t flags = be32(p) & 0xFFFFFF;
                const uint32_t count = be32(p + 4);
                p += 8;
                if (flags & 0x01) p += 4;
                std::optional<uint32_t> firstFlags;
                if ((flags & 0x04) && p + 4 <= end) firstFlags = be32(p), p += 4;
                size_t entrySize = 0;
                for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
                    if (flags & bit) entrySize += 4;
                // With no per-sample fields, the run has a key frame if the first sample is sync
                // or, with two or more samples, the default flags are sync. For example, 30
                // samples with first flags 0x02000000 and default 0x01010000 count as a key frame.
                if (entrySize == 0) {  // every sample takes the defaults
                    run.totalDuration += uint64_t(count) * defaultDuration;
                    const uint32_t first = firstFlags.value_or(defaultFlags);
                    if ((count > 0 && !(first & kSampleIsNonSync)) ||
                        (count > 1 && !(defaultFlags & kSampleIsNonSync)))
                        run.keyFrame = true;
                    return;
                }
                // Entries that would run past the box end are not read.
                for (uint32_t i = 0; i < count && p + entrySize <= end; ++i) {
                    uint32_t duration = defaultDuration, sampleFlags = defaultFlags;
                    if (flags & 0x100) duration = be32(p), p += 4;
                    if (flags & 0x200) p += 4;
                    if (flags & 0x400)
                        sampleFlags = be32(p), p += 4;
                    else if (i == 0 && firstFlags)
                        sampleFlags = *firstFlags;
                    if (flags & 0x800) p += 4;
                    // Durations add up across every trun of the video traf.
                    run.totalDuration += duration;
                    if (!(sampleFlags & kSampleIsNonSync)) run.keyFrame = true;
                }
            }
        });
    });
    return run;
}

}  // namespace orv
