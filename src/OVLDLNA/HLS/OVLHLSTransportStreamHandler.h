#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/Value.h"

namespace orv {

class OVLTSStreamDecoder;

// Cuts downloaded segment bytes into 188-byte packets, fixes each in place and keeps them
// as 192-byte units for the receiver; about the last 2.5 MiB already served stay behind
// the read offset, so a new request can start a little in the past.
class OVLHLSTransportStreamHandler {
public:
    static constexpr uint64_t kServedBytesKept = 2'621'440;

    OVLHLSTransportStreamHandler();
    ~OVLHLSTransportStreamHandler();

    void writeData(const platform::Bytes& data);
    uint64_t dataAvailable() const;
    // Exactly `length` bytes, or none when fewer wait.
    platform::Bytes readDataWithLength(uint64_t length);
    platform::Bytes processTSFrame(const uint8_t* packet);
    void resetConnection();
    void clearData();

    uint64_t inputBufferLength() const;

private:
    mutable std::mutex inputMutex_;   // input buffer and decoder; taken before outputMutex_
    mutable std::mutex outputMutex_;  // output buffer and offset
    platform::Bytes inputBuffer_;
    std::unique_ptr<OVLTSStreamDecoder> decoder_;
    platform::Bytes outputBuffer_;
    uint64_t offset_ = 0;
};

}  // namespace orv
