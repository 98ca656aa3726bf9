#pragma once

#include "OVLDLNA/Server/OVLFileResponse.h"

namespace orv {

// A file exposed from `initialFileOffset` on, as if that byte were byte 0.
class OVLHTTPFileResponse : public OVLFileResponse {
public:
    OVLHTTPFileResponse(std::string filePath, uint64_t initialFileOffset,
                        std::weak_ptr<OVLHTTPConnectionBase> connection);

    uint64_t contentLength() override;
    uint64_t offset() override;
    void setOffset(uint64_t offset) override;

    uint64_t initialFileOffset() const { return initialFileOffset_; }

private:
    uint64_t initialFileOffset_;
};

}  // namespace orv
