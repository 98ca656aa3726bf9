#pragma once

#include <cstdint>
#include <string>

#include "OVLModel/OVLReceiverKinds.h"

namespace orv {

// What a mirroring session settles once, when it is built: the receiver kind and its road,
// the captured source, the stream height and whether sound is captured. Every stage gets
// its copy at construction and never asks for these again; what may change mid-session
// (the captured window, the user's sound setting) reaches the stages as an event.
struct SessionConfig {
    enum class Road { CMAF, TS, HLS };

    std::string alias;  // the receiver kind (OVLReceiverKinds row)
    Road road = Road::TS;
    uint32_t displayID = 0;
    int64_t windowNumber = -1;   // -1: the whole display
    uint32_t streamHeight = 1080;  // 720, 1080 or 2160
    bool systemAudio = false;      // false: a silent sound track

    static SessionConfig forReceiver(std::string alias, bool isCMAF, bool isHLS = false) {
        SessionConfig config;
        config.alias = std::move(alias);
        config.road = isCMAF ? Road::CMAF : isHLS ? Road::HLS : Road::TS;
        return config;
    }

    const OVLReceiverKinds::Kind& kind() const { return OVLReceiverKinds::kind(alias); }
    bool isCMAF() const { return road == Road::CMAF; }
    bool isHLS() const { return road == Road::HLS; }
    bool isWindow() const { return windowNumber >= 0; }
};

}  // namespace orv
