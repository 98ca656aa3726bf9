/*
 * Parses websocket frame heads byte by byte and skips payloads without buffering them. Each
 * finished frame goes to frameRead, which tracks open messages and a one-second frame count.
 */
#include "OVLDLNA/Server/WSFrameWatch.h"

#include <algorithm>

namespace orv {

bool WSFrameWatch::read(const uint8_t* bytes, size_t size, TimePoint now) {
    bool flood = false;
    while (size > 0) {
        if (payloadLeft_ > 0) {
            const size_t skipped = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, size));
            payloadLeft_ -= skipped;
            bytes += skipped;
            size -= skipped;
            if (payloadLeft_ == 0) flood = frameRead(now) || flood;
            continue;
        }
        if (headSize_ == 0 && !inMessage_) unfinishedSince_ = now;
        head_[headSize_++] = *bytes++;
        --size;
        if (headSize_ < 2) continue;
        const uint8_t shortLength = head_[1] & 0x7f;
        const size_t lengthBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
        // A head is 2 bytes, plus 0, 2 or 8 length bytes, plus 4 mask bytes: second byte 0xFE
        // needs 2+2+4 = 8.
        if (headSize_ < 2 + lengthBytes + ((head_[1] & 0x80) ? 4 : 0)) continue;
        uint64_t length = lengthBytes ? 0 : shortLength;
        for (size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | head_[2 + i];
        payloadLeft_ = length;
        if (payloadLeft_ == 0) flood = frameRead(now) || flood;
    }
    return flood;
}

// Every frame counts, whatever it carries: each one the peer sends costs the websocket a
// parse, whether or not anything is handed up.
bool WSFrameWatch::frameRead(TimePoint now) {
    const bool fin = head_[0] & 0x80;
    const bool control = head_[0] & 0x08;
    headSize_ = 0;
    // Control frames may come between fragments, so they leave the message state alone.
    if (!control) inMessage_ = !fin;
    if (!inMessage_) unfinishedSince_.reset();
    if (frames_ == 0 || now - framesSince_ >= std::chrono::seconds(1)) {
        framesSince_ = now;
        frames_ = 0;
    }
    // Matching budget+1 exactly reports a flood once per window: with budget 30, only the 31st
    // frame returns true.
    return ++frames_ == maxFramesPerSecond_ + 1;
}

}  // namespace orv
