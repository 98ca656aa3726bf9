/*
 * Maps UPnP action codes to their names and default response time-outs through one static table.
 * Both lookups share the same linear search, so a code without a row gets no name but still gets a
 * time-out.
 */
#include "OVLModel/OVLRendererUPnPActions.h"

#include <fmt/format.h>

namespace orv {

namespace {

struct ActionEntry {
    int code;
    const char* name;
    double defaultTimeout;
};

// Codes 1 to 3 and 5 to 13 have ten seconds, SetAVTransportURI and Seek have fifteen, and -1 has
// its own row, so Unknown gets a name and 15 seconds.
constexpr ActionEntry kActions[] = {
    {0, "ActionSetAVTransportURI", 15.0},
    {1, "ActionPlay", 10.0},
    {2, "ActionStop", 10.0},
    {3, "ActionPause", 10.0},
    {4, "ActionSeek", 15.0},
    {5, "ActionGetCurrentTransportActions", 10.0},
    {6, "ActionGetTransportInfo", 10.0},
    {7, "ActionGetPositionInfo", 10.0},
    {8, "ActionGetMediaInfo", 10.0},
    {9, "ActionSetVolume", 10.0},
    {10, "ActionSetMute", 10.0},
    {11, "ActionGetVolume", 10.0},
    {12, "ActionGetMute", 10.0},
    {13, "ActionGetProtocolInfo", 10.0},
    {-1, "ActionUnknown", 15.0},
};

constexpr double kOtherActionTimeout = 10.0;

const ActionEntry* entryFor(int action) {
    for (const ActionEntry& entry : kActions) {
        if (entry.code == action) return &entry;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> OVLRendererUPnPActions::nameForAction(int action,
                                                                 const std::optional<std::string>& info) {
    const ActionEntry* entry = entryFor(action);
    if (!entry) return std::nullopt;
    // With info "x", code 1 gives "ActionPlay:x"; an engaged but empty info still adds the colon,
    // giving "ActionPlay:".
    if (info) return fmt::format("{}:{}", entry->name, *info);
    return std::string(entry->name);
}

double OVLRendererUPnPActions::defaultTimeoutForAction(int action) {
    const ActionEntry* entry = entryFor(action);
    // A code outside the table, such as 14, falls back to ten seconds rather than to the Unknown
    // row's fifteen.
    return entry ? entry->defaultTimeout : kOtherActionTimeout;
}

}  // namespace orv
