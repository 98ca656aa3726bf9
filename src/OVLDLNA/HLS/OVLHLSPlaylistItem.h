/*
 * Holds one playlist entry as the parser builds it: its resolved URL, whether it is a segment or a
 * variant, its duration (0 when unknown) and its bandwidth (0 when absent). After construction,
 * only the done flag changes.
 */
#pragma once

#include <cstdint>
#include <string>

namespace orv {

// One entry of an M3U8 playlist: a media segment or a variant playlist.
class OVLHLSPlaylistItem {
public:
    // The parser uses kPlaylist for a URI that follows EXT-X-STREAM-INF, and kSegment for every
    // other URI.
    enum ItemType : uint64_t { kSegment = 0, kPlaylist = 1 };

    OVLHLSPlaylistItem(std::string url, uint64_t itemType, double duration, int64_t bandwidth)
        : url_(std::move(url)), itemType_(itemType), duration_(duration), bandwidth_(bandwidth) {}

    const std::string& URL() const { return url_; }
    uint64_t itemType() const { return itemType_; }
    double duration() const { return duration_; }
    int64_t bandwidth() const { return bandwidth_; }
    bool done() const { return done_; }
    void setDone(bool done) { done_ = done; }
    std::string description() const;

private:
    std::string url_;
    uint64_t itemType_;
    double duration_;
    int64_t bandwidth_;
    bool done_ = false;
};

}  // namespace orv
