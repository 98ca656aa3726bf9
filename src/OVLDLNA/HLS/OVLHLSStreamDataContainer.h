#pragma once

#include <chrono>
#include <string>

#include "platform/Value.h"

namespace orv {

// One segment of the live screen stream as the live HLS store keeps it.
class OVLHLSStreamDataContainer {
public:
    OVLHLSStreamDataContainer(platform::Bytes data, double duration, bool initial);

    bool initial() const { return initial_; }
    const platform::Bytes& theData() const { return theData_; }
    double duration() const { return duration_; }
    const std::string& key() const { return key_; }
    std::chrono::system_clock::time_point createDate() const { return createDate_; }

    // A new random UUID, upper-case hexadecimal with hyphens.
    static std::string uuidString();
    static void cleanup() {}

private:
    bool initial_;
    platform::Bytes theData_;
    double duration_;
    std::string key_;
    std::chrono::system_clock::time_point createDate_;
};

}  // namespace orv
