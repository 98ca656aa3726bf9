/*
 * Declares a response whose whole body is a byte buffer it owns, with a settable offset that
 * readDataOfLength advances.
 */
#pragma once

#include "OVLDLNA/Server/OVLHTTPResponse.h"

namespace orv {

// A body held in memory.
class OVLDataResponse : public OVLHTTPResponse {
public:
    explicit OVLDataResponse(platform::Bytes data) : data_(std::move(data)) {}

    uint64_t contentLength() override { return data_.size(); }
    uint64_t offset() override { return offset_; }
    void setOffset(uint64_t offset) override { offset_ = offset; }
    platform::Bytes readDataOfLength(uint64_t length) override;
    // Also true after setOffset moved past the end, so a range beyond the body reads nothing.
    bool isDone() override { return offset_ >= data_.size(); }

private:
    platform::Bytes data_;
    uint64_t offset_ = 0;
};

}  // namespace orv
