#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace orv {

class OVLHTTPConnectionBase;

// What every response object answers to the HTTP connection. The connection calls these
// on its own strand only; a response that produces bytes on another thread guards its
// state and wakes the connection with responseHasAvailableData().
class OVLHTTPResponse : public std::enable_shared_from_this<OVLHTTPResponse> {
public:
    static constexpr uint64_t kUnboundedLength = UINT64_MAX;

    virtual ~OVLHTTPResponse() = default;

    // Total body length; read only when the response is not chunked. An endless response
    // answers kUnboundedLength.
    virtual uint64_t contentLength() = 0;
    virtual uint64_t offset() = 0;
    virtual void setOffset(uint64_t offset) = 0;
    // The next body bytes, at most `length`; empty means nothing can be read yet.
    virtual platform::Bytes readDataOfLength(uint64_t length) = 0;
    virtual bool isDone() = 0;

    // The next body bytes as a part of an open file, for the kernel to copy to the socket;
    // moves the offset like a read. Empty: read them with readDataOfLength. The descriptor
    // stays open until connectionDidClose().
    struct FileRegion {
        int fd = -1;
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    virtual std::optional<FileRegion> fileRegionOfLength(uint64_t) { return std::nullopt; }

    // Optional answers; the defaults are what the connection assumes when a response
    // does not give them.
    virtual bool delayResponseHeaders() { return false; }
    virtual int status() { return 200; }
    // Applied last, overriding the connection's own headers.
    virtual std::map<std::string, std::string> httpHeaders() { return {}; }
    virtual bool isChunked() { return false; }
    // The connection has finished with the response or died.
    virtual void connectionDidClose() {}
};

}  // namespace orv
