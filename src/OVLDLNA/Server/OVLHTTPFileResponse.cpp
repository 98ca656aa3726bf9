/*
 * Shifts a file response so that the file's byte initialFileOffset_ reads as byte 0: length,
 * position and seeks are all translated by that start.
 */
#include "OVLDLNA/Server/OVLHTTPFileResponse.h"

#include <algorithm>

namespace orv {

OVLHTTPFileResponse::OVLHTTPFileResponse(std::string filePath, uint64_t initialFileOffset,
                                         std::weak_ptr<OVLHTTPConnectionBase> connection)
    : OVLFileResponse(std::move(filePath), std::move(connection)), initialFileOffset_(initialFileOffset) {
    // Clamped so a start past the end leaves the position at the end; with start 500 in a 300-byte
    // file, reading begins at 300 and contentLength() is 0.
    fileOffset_ = std::min(initialFileOffset_, fileLength_);
}

uint64_t OVLHTTPFileResponse::contentLength() {
    return fileLength_ > initialFileOffset_ ? fileLength_ - initialFileOffset_ : 0;
}

uint64_t OVLHTTPFileResponse::offset() {
    return fileOffset_ > initialFileOffset_ ? fileOffset_ - initialFileOffset_ : 0;
}

void OVLHTTPFileResponse::setOffset(uint64_t offset) { fileOffset_ = initialFileOffset_ + offset; }

}  // namespace orv
