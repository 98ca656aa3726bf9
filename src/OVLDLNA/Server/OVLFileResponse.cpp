/*
 * Implements the file response. Its length is fixed when it is made, either by stat or by the
 * caller. Reads use pread at the tracked offset, so the descriptor's own position plays no part. A
 * file region (descriptor, offset, length) can be handed out instead of copied bytes. An open or
 * read failure marks the response aborted and tells the connection if it still exists; after that,
 * both read paths return nothing.
 */
#include "OVLDLNA/Server/OVLFileResponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Server/OVLHTTPConnectionBase.h"

namespace orv {

OVLFileResponse::OVLFileResponse(std::string filePath, std::weak_ptr<OVLHTTPConnectionBase> connection)
    : filePath_(std::move(filePath)), connection_(std::move(connection)) {
    struct stat st {};
    // When stat fails the length stays 0, so isDone is true at once and the body is empty; opening
    // the file waits until the first read.
    if (::stat(filePath_.c_str(), &st) == 0) fileLength_ = static_cast<uint64_t>(st.st_size);
}

OVLFileResponse::OVLFileResponse(std::string filePath, int fd, uint64_t length,
                                 std::weak_ptr<OVLHTTPConnectionBase> connection)
    : fileLength_(length), filePath_(std::move(filePath)), connection_(std::move(connection)), fd_(fd) {}

OVLFileResponse::~OVLFileResponse() {
    if (fd_ >= 0) ::close(fd_);
}

uint64_t OVLFileResponse::contentLength() { return fileLength_; }

uint64_t OVLFileResponse::offset() { return fileOffset_; }

void OVLFileResponse::setOffset(uint64_t offset) { fileOffset_ = offset; }

bool OVLFileResponse::isDone() { return fileOffset_ >= fileLength_; }

bool OVLFileResponse::openFileIfNeeded() {
    if (fd_ >= 0) return true;
    // O_CLOEXEC keeps the descriptor from passing into any child process.
    fd_ = ::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        OVLLogMessage(this, fmt::format("ERROR: Failed to open file {}: {}", filePath_, std::strerror(errno)));
        return false;
    }
    return true;
}

platform::Bytes OVLFileResponse::readDataOfLength(uint64_t length) {
    if (aborted_ || isDone() || length == 0) return {};
    if (!openFileIfNeeded()) {
        abort();
        return {};
    }
    // Clamped to what remains of the announced length; asking for 65536 bytes with 10 left reads
    // 10.
    const uint64_t want = std::min(length, fileLength_ - fileOffset_);
    platform::Bytes data(static_cast<size_t>(want));
    ssize_t n;
    do {
        n = ::pread(fd_, data.data(), data.size(), static_cast<off_t>(fileOffset_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // A file that shrank since its length was taken cannot fill its announced body.
        OVLLogMessage(this, fmt::format("ERROR: Failed to read file {}: {}", filePath_,
                                        n < 0 ? std::strerror(errno) : "unexpected end of file"));
        abort();
        return {};
    }
    // A short read returns only the bytes read and advances the offset by that much, so the next
    // call asks for the rest.
    data.resize(static_cast<size_t>(n));
    fileOffset_ += static_cast<uint64_t>(n);
    return data;
}

std::optional<OVLHTTPResponse::FileRegion> OVLFileResponse::fileRegionOfLength(uint64_t length) {
    if (aborted_ || isDone() || length == 0) return std::nullopt;
    if (!openFileIfNeeded()) {
        abort();
        return std::nullopt;
    }
    // The region points at the response's own descriptor, which connectionDidClose or the
    // destructor closes; the offset moves on as though the bytes were already sent.
    FileRegion region{fd_, fileOffset_, std::min(length, fileLength_ - fileOffset_)};
    fileOffset_ += region.length;
    return region;
}

void OVLFileResponse::abort() {
    aborted_ = true;
    // After connectionDidClose has reset the pointer, a failure only marks the response aborted.
    if (auto connection = connection_.lock()) connection->responseDidAbort(shared_from_this());
}

void OVLFileResponse::connectionDidClose() {
    // The connection is dropped first so a later failure cannot call back into it; the descriptor
    // is closed now, and a later read would open the file again.
    connection_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace orv
