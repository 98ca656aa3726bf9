/*
 * Cuts downloaded segment bytes into 188-byte transport packets and runs each through the stream
 * decoder in place. Each packet is queued as a 192-byte unit led by four zero bytes. writeData
 * keeps any partial tail in inputBuffer_ for the next call and appends finished units under
 * outputMutex_, which is taken after inputMutex_ as everywhere here. Reads take exactly the asked
 * length from offset_ onward.
 */
#include "OVLDLNA/HLS/OVLHLSTransportStreamHandler.h"

#include <cstring>

#include "OVLDLNA/HLS/OVLTSStreamDecoder.h"

namespace orv {

namespace {
constexpr size_t kPacket = 188;
constexpr uint8_t kSync = 0x47;

// Where the next packet starts: a sync byte that the byte one packet later confirms
// (when it has arrived yet). A truncated segment or a stray byte costs only the bytes
// before the next real packet.
size_t nextPacketStart(const platform::Bytes& input) {
    for (size_t i = 0; i + kPacket <= input.size(); ++i) {
        if (input[i] != kSync) continue;
        if (i + kPacket >= input.size() || input[i + kPacket] == kSync) return i;
    }
    // With no confirmed candidate, everything but the last 187 bytes is skipped: a packet starting
    // among them cannot be complete yet, so they wait for more input.
    return input.size() >= kPacket ? input.size() - kPacket + 1 : 0;
}
}  // namespace

OVLHLSTransportStreamHandler::OVLHLSTransportStreamHandler() : decoder_(std::make_unique<OVLTSStreamDecoder>()) {}

OVLHLSTransportStreamHandler::~OVLHLSTransportStreamHandler() = default;

platform::Bytes OVLHLSTransportStreamHandler::processTSFrame(const uint8_t* packet) {
    platform::Bytes unit(4 + kPacket, 0);
    std::memcpy(unit.data() + 4, packet, kPacket);
    decoder_->decodePacket(unit.data() + 4);
    return unit;
}

void OVLHLSTransportStreamHandler::writeData(const platform::Bytes& data) {
    std::lock_guard input(inputMutex_);
    inputBuffer_.insert(inputBuffer_.end(), data.begin(), data.end());
    platform::Bytes units;
    size_t at = 0;
    while (inputBuffer_.size() - at >= kPacket) {
        // Resync when the current byte is not sync, or when a following packet has already arrived
        // and does not start with sync.
        if (inputBuffer_[at] != kSync || (inputBuffer_.size() - at > kPacket && inputBuffer_[at + kPacket] != kSync)) {
            platform::Bytes rest(inputBuffer_.begin() + long(at), inputBuffer_.end());
            const size_t skip = nextPacketStart(rest);
            at += skip;
            if (skip > 0) continue;
        }
        auto unit = processTSFrame(inputBuffer_.data() + at);
        units.insert(units.end(), unit.begin(), unit.end());
        at += kPacket;
    }
    inputBuffer_.erase(inputBuffer_.begin(), inputBuffer_.begin() + long(at));
    std::lock_guard output(outputMutex_);
    outputBuffer_.insert(outputBuffer_.end(), units.begin(), units.end());
}

uint64_t OVLHLSTransportStreamHandler::dataAvailable() const {
    std::lock_guard output(outputMutex_);
    return outputBuffer_.size() - offset_;
}

uint64_t OVLHLSTransportStreamHandler::inputBufferLength() const {
    std::lock_guard input(inputMutex_);
    return inputBuffer_.size();
}

platform::Bytes OVLHLSTransportStreamHandler::readDataWithLength(uint64_t length) {
    std::lock_guard output(outputMutex_);
    if (outputBuffer_.size() - offset_ < length) return {};
    platform::Bytes out(outputBuffer_.begin() + long(offset_), outputBuffer_.begin() + long(offset_ + length));
    offset_ += length;
    // Past the kept amount, the front shrinks by what was just read, so offset_ stays near the
    // limit: offset 2,621,000 plus a 1,000-byte read gives 2,622,000, erases 1,000 bytes and
    // leaves 2,621,000.
    if (offset_ > kServedBytesKept) {
        outputBuffer_.erase(outputBuffer_.begin(), outputBuffer_.begin() + long(length));
        offset_ -= length;
    }
    return out;
}

void OVLHLSTransportStreamHandler::resetConnection() {
    std::lock_guard input(inputMutex_);
    std::lock_guard output(outputMutex_);
    // Only the read position rewinds, so the next reads replay the served bytes still kept in
    // outputBuffer_.
    offset_ = 0;
}

void OVLHLSTransportStreamHandler::clearData() {
    std::lock_guard input(inputMutex_);
    std::lock_guard output(outputMutex_);
    inputBuffer_.clear();
    outputBuffer_.clear();
    offset_ = 0;
    // A fresh decoder forgets the program tables and audio state of the old stream.
    decoder_ = std::make_unique<OVLTSStreamDecoder>();
}

}  // namespace orv
