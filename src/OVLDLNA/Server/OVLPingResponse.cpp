/*
 * Serves the four-byte body in one read, then reports done.
 */
#include "OVLDLNA/Server/OVLPingResponse.h"

namespace orv {

platform::Bytes OVLPingResponse::readDataOfLength(uint64_t) {
    doneFlag_ = true;
    return {'p', 'o', 'n', 'g'};
}

}  // namespace orv
