#pragma once

#include <string>

#include "platform/Value.h"

namespace orv {

// One entry of the "applications" list of a RECEIVER_STATUS.
struct OCMediaReceiverApplication {
    std::string appId;
    std::string displayName;
    platform::Value namespaces;  // as the receiver listed them
    std::string sessionId;       // not read from the status
    std::string statusText;
    std::string transportId;  // destination id of the application's transport
};

}  // namespace orv
