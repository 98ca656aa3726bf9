#pragma once

#include <cstdint>
#include <string>

#include "platform/Value.h"

namespace orv {

// What a receiver plays, as sent in LOAD and as reported in MEDIA_STATUS. Null values stand
// for "none" (no metadata, no custom data).
struct OCMediaInformation {
    std::string contentID;
    int64_t streamType = 0;  // 2 is what LOAD sends for every URL
    std::string contentType;
    platform::Value metadata;
    double streamDuration = 0;  // seconds
    platform::Value customData;
};

}  // namespace orv
