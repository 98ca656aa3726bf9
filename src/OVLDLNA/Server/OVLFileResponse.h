#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "OVLDLNA/Server/OVLHTTPResponse.h"

namespace orv {

class OVLHTTPConnectionBase;

// A file answered as it is: the length is the file's size when the response is made; the
// file is opened on first use and read from the current offset. An open, seek or read
// failure is logged and ends the connection through responseDidAbort().
class OVLFileResponse : public OVLHTTPResponse {
public:
    OVLFileResponse(std::string filePath, std::weak_ptr<OVLHTTPConnectionBase> connection);
    // A file already open (the descriptor is the response's from now on), of `length` bytes.
    OVLFileResponse(std::string filePath, int fd, uint64_t length, std::weak_ptr<OVLHTTPConnectionBase> connection);
    ~OVLFileResponse() override;

    uint64_t contentLength() override;
    uint64_t offset() override;
    void setOffset(uint64_t offset) override;
    platform::Bytes readDataOfLength(uint64_t length) override;
    std::optional<FileRegion> fileRegionOfLength(uint64_t length) override;
    bool isDone() override;
    void connectionDidClose() override;

    const std::string& filePath() const { return filePath_; }

protected:
    // Positions are those of the file itself.
    uint64_t fileLength_ = 0;
    uint64_t fileOffset_ = 0;

private:
    bool openFileIfNeeded();
    void abort();

    std::string filePath_;
    std::weak_ptr<OVLHTTPConnectionBase> connection_;
    int fd_ = -1;
    bool aborted_ = false;
};

}  // namespace orv
