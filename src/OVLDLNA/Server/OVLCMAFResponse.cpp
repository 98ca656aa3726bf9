/*
 * Serves the live mirroring stream as an HTTP body pulled one fragment at a time. A read with
 * nothing pending asks the delegate for a fragment and returns empty. The delegate's completion
 * frames and scrambles the fragment, stores it as the pending buffer and wakes the connection,
 * whose next reads hand it out. One mutex guards the buffer, offset and flags, and it is released
 * around calls into the delegate or connection.
 */
#include "OVLDLNA/Server/OVLCMAFResponse.h"

#include <cstring>

#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Server/CMAFChunkFrame.h"
#include "OVLDLNA/Server/OVLHTTPConnectionBase.h"

namespace orv {

namespace {

// A word at a time, in place: frames run to hundreds of kilobytes, several times a second.
void scramble(platform::Bytes& data) {
    // Multiplying by 0x0101010101010101 repeats the one-byte key in every byte of the word, so one
    // XOR equals eight byte XORs.
    constexpr uint64_t kWord = 0x0101010101010101ull * OVLCMAFResponse::kScrambleKey;
    uint8_t* p = data.data();
    const size_t n = data.size();
    size_t i = 0;
    // memcpy avoids unaligned word access; for 21 bytes this loop covers 16 and the tail loop the
    // last 5.
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        w ^= kWord;
        std::memcpy(p + i, &w, sizeof w);
    }
    for (; i < n; ++i) p[i] ^= OVLCMAFResponse::kScrambleKey;
}

}  // namespace

OVLCMAFResponse::OVLCMAFResponse(std::weak_ptr<OVLHTTPConnectionBase> connection, bool chunked,
                                 DelegateProvider delegate)
    : chunked_(chunked), delegate_(std::move(delegate)), connection_(std::move(connection)) {}

// Returns a scrambled copy; because XOR undoes itself, applying it twice gives back the input.
platform::Bytes OVLCMAFResponse::DataToXOR(const platform::Bytes& data) {
    platform::Bytes out = data;
    scramble(out);
    return out;
}

bool OVLCMAFResponse::isDone() {
    std::lock_guard lock(mutex_);
    return doneFlag_ || (ended_ && availableOffset_ >= availableData_.size());
}

int64_t OVLCMAFResponse::totalSendData() const {
    std::lock_guard lock(mutex_);
    return totalSendData_;
}

void OVLCMAFResponse::connectionDidClose() {
    std::lock_guard lock(mutex_);
    connection_.reset();
}

platform::Bytes OVLCMAFResponse::readDataOfLength(uint64_t length) {
    std::unique_lock lock(mutex_);
    const size_t pending = availableData_.size() - availableOffset_;
    if (pending == 0) {
        // With nothing pending, the response is done only if the stream has ended, and it never
        // starts a second pull while one is outstanding.
        doneFlag_ = ended_;
        if (pullOutstanding_ || ended_) return {};
        // Claimed before the delegate is looked up with the lock released: no other read pulls.
        pullOutstanding_ = true;
        lock.unlock();
        auto delegate = delegate_ ? delegate_() : nullptr;
        lock.lock();
        if (!delegate) {
            pullOutstanding_ = false;
            return {};
        }
        // started_ is set under the lock, so only one read sees the first pull, limits the
        // socket's unsent bytes and announces the stream start.
        const bool first = !started_;
        started_ = true;
        auto connection = first ? connection_.lock() : nullptr;
        lock.unlock();
        if (connection) connection->limitUnsentBytes(kMaxUnsentSocketBytes);
        if (first) delegate->willStartCMAFStream();
        auto self = std::static_pointer_cast<OVLCMAFResponse>(shared_from_this());
        // The completion keeps the response alive until it has run.
        bool implemented =
            delegate->readCMAFFragmentsOfMaxLength(length, [self](CMAFPullStatus status, CMAFFragment fragment) {
                self->didReadFragment(status, std::move(fragment));
            });
        // When the delegate reports it did not take the pull, the claim is released so a later
        // read can pull again.
        if (!implemented) {
            lock.lock();
            pullOutstanding_ = false;
        }
        return {};
    }
    auto begin = availableData_.begin() + static_cast<std::ptrdiff_t>(availableOffset_);
    // For example, with 100 bytes pending and length 40, this returns 40 bytes and moves the
    // offset to 40.
    if (pending > length) {
        platform::Bytes piece(begin, begin + static_cast<std::ptrdiff_t>(length));
        availableOffset_ += static_cast<size_t>(length);
        doneFlag_ = false;
        return piece;
    }
    // When nothing has been consumed, the buffer is moved out instead of copied.
    platform::Bytes rest = availableOffset_ == 0 ? std::move(availableData_) : platform::Bytes(begin, availableData_.end());
    availableData_.clear();
    availableOffset_ = 0;
    // Without chunked encoding, the response counts as done once this frame is fully handed out.
    doneFlag_ = !chunked_;
    return rest;
}

void OVLCMAFResponse::didReadFragment(CMAFPullStatus status, CMAFFragment fragment) {
    if (status != CMAFPullStatus::Fragment) {
        // The delegate has no more: the stream ends here.
        std::shared_ptr<OVLHTTPConnectionBase> connection;
        {
            std::lock_guard lock(mutex_);
            pullOutstanding_ = false;
            ended_ = true;
            connection = connection_.lock();
        }
        if (connection) connection->responseHasAvailableData(shared_from_this());
        return;
    }
    auto frame = CMAFChunkFrame::frameWithFragment(fragment);
    // Scrambling runs outside the lock because frames can be large.
    if (frame) scramble(*frame);
    std::shared_ptr<OVLHTTPConnectionBase> connection;
    {
        std::lock_guard lock(mutex_);
        pullOutstanding_ = false;
        if (frame) {
            // totalSendData_ counts framed bytes as they are buffered, not bytes written to the
            // socket.
            totalSendData_ += static_cast<int64_t>(frame->size());
            availableData_ = std::move(*frame);
            availableOffset_ = 0;
        }
        connection = connection_.lock();
    }
    if (!frame) {
        // Woken with nothing pending, the connection asks for the next fragment.
        OVLLogMessage(this, fmt::format("ERROR: CMAF fragment {} of {} bytes is too long to frame",
                                        fragment.sequenceNumber, fragment.data.size()));
    }
    if (connection) connection->responseHasAvailableData(shared_from_this());
}

}  // namespace orv
