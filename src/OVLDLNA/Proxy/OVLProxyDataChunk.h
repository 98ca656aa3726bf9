#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

// One piece of a relay connection's output: the answer's header or a piece of the body.
class OVLProxyDataChunk {
public:
    enum Type : int32_t { Header = 0, Body = 1 };

    static OVLProxyDataChunk headerChunkWithData(std::vector<uint8_t> data) { return {std::move(data), Header}; }
    static OVLProxyDataChunk bodyChunkWithData(std::vector<uint8_t> data) { return {std::move(data), Body}; }
    OVLProxyDataChunk(std::vector<uint8_t> data, int32_t type) : data_(std::move(data)), type_(type) {}

    const std::vector<uint8_t>& data() const { return data_; }
    int32_t type() const { return type_; }
    uint64_t position() const { return position_; }
    void setPosition(uint64_t position) { position_ = position; }
    uint64_t length() const { return data_.size(); }
    std::string description() const;

private:
    std::vector<uint8_t> data_;
    int32_t type_;
    uint64_t position_ = 0;
};

}  // namespace orv
