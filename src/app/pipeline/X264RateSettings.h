#pragma once

#include <cstdint>

namespace orv {

// Rate-control switches of the software encoder.
struct X264RateSettings {
    bool intraRefresh = false;
    bool useCRF = false;
    uint32_t vbvBufferSize = 0;  // kbit
    uint32_t bitrateFactor = 0;

    bool operator==(const X264RateSettings&) const = default;
};

}  // namespace orv
