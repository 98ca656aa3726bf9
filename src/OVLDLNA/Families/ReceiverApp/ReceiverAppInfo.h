#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Observable.h"
#include "platform/Value.h"

namespace orv {

// What the receiver apps are told about the sender and its picture. The application
// publishes it (the engine the picture's ratio) and the families read it when they build an
// app-information message, and hear of its changes.
struct ReceiverAppInfo {
    std::string deviceType = "MacOS";
    std::string orientation = "landscape";
    // The picture's height divided by its width as decimal text; none before the first frame.
    std::optional<std::string> aspectRatio;
    // The test scenario the apps are told ("ABTestScenario"); not part of dictionary().
    int64_t abTestScenario = 0;

    bool operator==(const ReceiverAppInfo&) const = default;

    // "deviceType", "orientation" and, once known, "aspectRatio".
    platform::ValueDictionary dictionary() const {
        platform::ValueDictionary d{{"deviceType", deviceType}, {"orientation", orientation}};
        if (aspectRatio) d.set("aspectRatio", *aspectRatio);
        return d;
    }
};

using ReceiverAppInfoSource = platform::Observable<ReceiverAppInfo>;

}  // namespace orv
