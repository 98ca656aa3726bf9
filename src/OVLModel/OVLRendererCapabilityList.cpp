/*
 * Turns one property-list row into an immutable map from media type code to capability flags. Two
 * name tables feed a linear lookup that returns 0 for unknown names, so row keys that are not
 * media types are skipped and unknown capability words add no bit.
 */
#include "OVLModel/OVLRendererCapabilityList.h"

#include <string_view>

namespace orv {

namespace {

struct NamedCode {
    std::string_view name;
    int code;
};

constexpr NamedCode kMediaTypes[] = {
    {"Video", 1}, {"Audio", 2}, {"Photo", 4}, {"VideoStream", 257}, {"AudioStream", 258},
};

constexpr NamedCode kCapabilities[] = {
    {"VOLUME", static_cast<int>(OVLRendererCapability::Volume)},
    {"SEEK_TRANS", static_cast<int>(OVLRendererCapability::SeekTrans)},
    {"SEEK_PAUSED", static_cast<int>(OVLRendererCapability::SeekPaused)},
    {"SEEK_PLAYING", static_cast<int>(OVLRendererCapability::SeekPlaying)},
    {"SEEK", static_cast<int>(OVLRendererCapability::Seek)},
    {"PAUSE", static_cast<int>(OVLRendererCapability::Pause)},
    {"SHOW_POSITION", static_cast<int>(OVLRendererCapability::ShowPosition)},
    {"MUTE", static_cast<int>(OVLRendererCapability::Mute)},
};

// Scans in table order and returns the first matching code; 0 doubles as "not found".
int lookup(const auto& table, std::string_view name) {
    for (const NamedCode& entry : table) {
        if (entry.name == name) return entry.code;
    }
    return 0;
}

}  // namespace

OVLRendererCapabilityList::OVLRendererCapabilityList(const platform::ValueDictionary& actionsList) {
    for (const auto& [key, value] : actionsList) {
        const int mediaType = _getMediaTypeFromString(key);
        if (mediaType == 0) continue;  // "MaxVolume", "locale" and the like
        // A value that is not text gives no control rather than a guess.
        const std::string* text = value.string();
        actionsList_[mediaType] = text ? _getCapabilitiesFromString(*text) : 0;
    }
}

int OVLRendererCapabilityList::getCapabilitiesForMediaType(int mediaType) const {
    auto it = actionsList_.find(mediaType);
    return it == actionsList_.end() ? 0 : it->second;
}

int OVLRendererCapabilityList::_getMediaTypeFromString(const std::string& name) {
    return lookup(kMediaTypes, name);
}

int OVLRendererCapabilityList::_getRendererCapabilityFromString(const std::string& word) {
    return lookup(kCapabilities, word);
}

int OVLRendererCapabilityList::_getCapabilitiesFromString(const std::string& text) {
    int flags = 0;
    size_t start = 0;
    // The `<=` also reads the piece after the last comma. For "PAUSE,SEEK": 0..5 gives 16, 6..10
    // gives 14, then start 11 ends the loop with 30. Empty text or a trailing comma yields an
    // empty word, which adds 0.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        flags |= _getRendererCapabilityFromString(text.substr(start, comma - start));
        start = comma + 1;
    }
    return flags;
}

}  // namespace orv
