#pragma once

#include <map>
#include <string>

#include "platform/Value.h"

namespace orv {

// Controls a renderer offers for a media type, one bit per capability word of a row.
enum class OVLRendererCapability : int {
    Volume = 1,
    SeekTrans = 2,
    SeekPaused = 4,
    SeekPlaying = 8,
    Seek = 14,  // SeekTrans | SeekPaused | SeekPlaying
    Pause = 16,
    ShowPosition = 32,
    Mute = 64,
};

// One RendererCapabilities row: media type code -> capability flags. Immutable once built.
class OVLRendererCapabilityList {
public:
    explicit OVLRendererCapabilityList(const platform::ValueDictionary& actionsList);

    // 0 when the row has no entry for the media type.
    int getCapabilitiesForMediaType(int mediaType) const;
    const std::map<int, int>& actionsList() const { return actionsList_; }

    // Media type code of a row key ("Video" 1, "Audio" 2, "Photo" 4, "VideoStream" 257,
    // "AudioStream" 258); 0 for any other key.
    static int _getMediaTypeFromString(const std::string& name);
    // Flag of one capability word; 0 for an unknown word.
    static int _getRendererCapabilityFromString(const std::string& word);
    // Flags of a comma-separated list of words (not trimmed: " PAUSE" is unknown).
    static int _getCapabilitiesFromString(const std::string& text);

private:
    std::map<int, int> actionsList_;
};

}  // namespace orv
