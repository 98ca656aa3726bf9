#pragma once

#include <cstdint>
#include <vector>

#include "OVLDLNA/Cast/OCMediaReceiverApplication.h"

namespace orv {

// The receiver platform's status as its RECEIVER_STATUS messages report it. Each message
// updates only what it carries.
struct OCMediaReceiverStatus {
    int32_t lastRequestId = 0;  // not read from the status
    std::vector<OCMediaReceiverApplication> applications;
    bool isActiveInput = false;
    bool isStandBy = false;
    float volumeLevel = 0;
    bool volumeMuted = false;
};

}  // namespace orv
