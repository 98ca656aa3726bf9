#pragma once

#include <optional>
#include <string>

namespace orv {

// The UPnP actions a renderer sends; the codes index the response time-outs.
enum class OVLRendererAction : int {
    Unknown = -1,
    SetAVTransportURI = 0,
    Play = 1,
    Stop = 2,
    Pause = 3,
    Seek = 4,
    GetCurrentTransportActions = 5,
    GetTransportInfo = 6,
    GetPositionInfo = 7,
    GetMediaInfo = 8,
    SetVolume = 9,
    SetMute = 10,
    GetVolume = 11,
    GetMute = 12,
    GetProtocolInfo = 13,
};

// Names and default time-outs of the UPnP actions. The names double as the keys of a
// time-out row of the capabilities list.
class OVLRendererUPnPActions {
public:
    OVLRendererUPnPActions() = delete;

    // The action's name, or "name:info" when info is given; empty for a code without a name.
    static std::optional<std::string> nameForAction(int action, const std::optional<std::string>& info = {});
    static double defaultTimeoutForAction(int action);
};

}  // namespace orv
