#pragma once

#include <optional>

#include "platform/Value.h"

namespace orv {

class OVLGzipUtility {
public:
    // gzip form of the data; empty when the input is empty or zlib fails (logged).
    static std::optional<platform::Bytes> gzipData(const platform::Bytes& data);
};

}  // namespace orv
