#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/HLS/OVLHLSPlaylistItem.h"
#include "platform/Value.h"

namespace orv {

// One parsed M3U8 playlist: media segments in file order, or variants by ascending
// bandwidth. Immutable once parsed.
class OVLHLSPlaylist {
public:
    enum PlaylistType : uint64_t { kNotGiven = 0, kEvent = 1, kVOD = 2 };
    // Bodies beyond this are not parsed (a playlist is text of a few kilobytes).
    static constexpr size_t kMaxPlaylistBytes = 4u << 20;
    // A larger media sequence leaves no room for counting the segments: the playlist is malformed.
    static constexpr int64_t kMaxMediaSequence = INT64_MAX - int64_t(kMaxPlaylistBytes);
    // Segment and target durations beyond a day are unknown (0), as are negative ones.
    static constexpr double kMaxDurationSeconds = 86400;

    // url: where the text came from (relative entries resolve against it); may be empty.
    OVLHLSPlaylist(std::string url, const platform::Bytes& data);

    const std::string& URL() const { return url_; }
    const std::vector<std::shared_ptr<OVLHLSPlaylistItem>>& items() const { return items_; }
    int64_t protocolVersion() const { return protocolVersion_; }
    int64_t mediaSequence() const { return mediaSequence_; }
    int64_t targetDuration() const { return targetDuration_; }
    uint64_t type() const { return type_; }
    double totalDuration() const { return totalDuration_; }
    bool isValid() const { return valid_; }
    bool isEndlist() const { return endlist_; }
    const std::string& stringRepresentation() const { return stringRepresentation_; }

    bool isStreamPlaylist() const;
    bool isEqualToPlaylist(const OVLHLSPlaylist& other) const;
    bool containsSequenceNumber(uint64_t n) const;
    std::shared_ptr<OVLHLSPlaylistItem> mediaSegmentWithSequenceNumber(uint64_t n) const;
    std::optional<std::string> mediaSegmentURLWithSequenceNumber(uint64_t n) const;
    std::string description() const;
    // The text for a receiver that plays HLS itself: thinned by the manifest filter, or
    // the text as kept when the filter leaves no absolute URI in it.
    std::string filteredString() const;

    // An entry resolved against a base URL (RFC 3986); empty when it cannot be.
    static std::string resolveURL(const std::string& base, const std::string& reference);

private:
    void parseData(const platform::Bytes& data);

    std::string url_;
    std::vector<std::shared_ptr<OVLHLSPlaylistItem>> items_;
    int64_t protocolVersion_ = 0;
    int64_t mediaSequence_ = 0;
    int64_t targetDuration_ = 0;
    uint64_t type_ = kNotGiven;
    double totalDuration_ = 0;
    bool valid_ = false;
    bool endlist_ = false;
    std::string stringRepresentation_;
};

}  // namespace orv
