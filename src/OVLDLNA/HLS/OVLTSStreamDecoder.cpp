/*
 * Forwards each packet, with its length, to a TSStreamDecoder that it creates at construction and
 * owns.
 */
#include "OVLDLNA/HLS/OVLTSStreamDecoder.h"

#include "OVLDLNA/HLS/TSStreamDecoder.h"

namespace orv {

OVLTSStreamDecoder::OVLTSStreamDecoder() : decoder_(std::make_unique<TSStreamDecoder>()) {}

OVLTSStreamDecoder::~OVLTSStreamDecoder() = default;

void OVLTSStreamDecoder::decodePacket(uint8_t* packet, size_t length) { decoder_->decodePacket(packet, length); }

}  // namespace orv
