/*
 * Parses M3U8 text once, in the constructor, into items, header values and a kept copy of the text
 * in which each entry is replaced by its absolute URL. Lines are read in order, and a tag's values
 * stay pending until the next URI line, which becomes an item and resets them. Parsing stops at
 * the first state that leaves the playlist invalid. After the loop, a variant list is ordered by
 * bandwidth and an ended media playlist gets its total duration. The lookup methods then map media
 * sequence numbers onto item indices.
 */
#include "OVLDLNA/HLS/OVLHLSPlaylist.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/HLS/OVLVHLSManifestFilter.h"
#include "platform/PeerInput.h"
#include "platform/URLResolution.h"

namespace orv {

namespace {

bool isValidUTF8(const platform::Bytes& data) {
    return platform::isValidUTF8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Strips only leading spaces and tabs; trailing blanks stay part of the text.
std::string_view skipBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// The number at the start of the text, as the platform scanner reads it; none when absent.
std::optional<double> scanFloat(std::string_view s) {
    const std::string text(skipBlanks(s));
    char* end = nullptr;
    // strtof reads at float precision; a text that starts with no number leaves end at its start,
    // which gives none.
    const float value = std::strtof(text.c_str(), &end);
    if (end == text.c_str()) return std::nullopt;
    return double(value);
}

// A duration in seconds; 0 (unknown) when absent, negative, not finite or beyond a day.
double scanDuration(std::string_view s) {
    const double seconds = scanFloat(s).value_or(0.0);
    // NaN fails both comparisons and infinity exceeds the day limit, so both read as 0. For
    // example "10.5,Title" gives 10.5 and "-2" gives 0.
    return seconds >= 0 && seconds <= OVLHLSPlaylist::kMaxDurationSeconds ? seconds : 0.0;
}

// Out-of-range numbers read as the nearest int64_t, which every range check then refuses.
std::optional<int64_t> scanInteger(std::string_view s) {
    const std::string text(skipBlanks(s));
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) return std::nullopt;
    return int64_t(value);
}

}  // namespace

OVLHLSPlaylist::OVLHLSPlaylist(std::string url, const platform::Bytes& data) : url_(std::move(url)) {
    parseData(data);
}

std::string OVLHLSPlaylist::resolveURL(const std::string& base, const std::string& reference) {
    // When resolution fails, the entry comes back unchanged.
    return platform::resolveURL(base, reference).value_or(reference);
}

void OVLHLSPlaylist::parseData(const platform::Bytes& data) {
    const auto started = std::chrono::steady_clock::now();
    // A body that is too large or not UTF-8 is not parsed at all, so valid_ stays false and there
    // are no items.
    if (data.size() > kMaxPlaylistBytes || !isValidUTF8(data)) return;
    const std::string text(data.begin(), data.end());
    // The text itself can carry tokens in its entries: only its size is logged.
    OVLLogMessage(this, fmt::format("DEBUG: parsing playlist: {}\n({} bytes)", OVLCommon::URLForLog(url_),
                                    text.size()));

    double pendingDuration = 0;  // 0: no EXTINF duration
    int64_t pendingBandwidth = 0;
    uint64_t pendingType = OVLHLSPlaylistItem::kSegment;
    double runningTotal = 0;
    bool malformed = false;

    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        std::string_view line = skipBlanks(std::string_view(text).substr(at, end - at));
        at = end;
        // A CR LF pair counts as one break and a lone CR or LF as one each. So A, CR LF, B yields
        // two lines, while A, LF CR, B yields three with a blank one in the middle.
        if (at < text.size() && text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
        if (at < text.size()) ++at;

        // Every line starting with '#', tag or comment, goes into the kept text as read, minus
        // leading blanks.
        if (!line.empty() && line.front() == '#') {
            stringRepresentation_ += std::string(line) + "\n";
            // For "#EXTINF:10," rest is "INF:10," and name is "INF"; for "#EXTM3U" there is no
            // colon and name is "M3U".
            if (line.substr(1, 3) == "EXT") {
                std::string_view rest = line.substr(4);
                const size_t colon = rest.find(':');
                const std::string_view name = rest.substr(0, colon);
                // "#EXT" alone, or "#EXT:" followed by anything, has an empty name; this
                // invalidates the playlist and ends parsing.
                if (name.empty()) {
                    valid_ = false;
                    OVLLogMessage(this, "DEBUG: parsing error!");
                } else if (colon == std::string_view::npos) {
                    // Only #EXTM3U sets valid_, and the check at the loop's end stops parsing
                    // while valid_ is false. So #EXTM3U must be the very first line, and even a
                    // leading blank line ends parsing.
                    if (name == "M3U") valid_ = true;
                    else if (name == "-X-ENDLIST") endlist_ = true;
                    else if (name == "-X-DISCONTINUITY") items_.clear();
                } else {
                    const std::string_view value = rest.substr(colon + 1);
                    if (name == "INF") {
                        // The duration waits for the next URI line; a title after the comma is
                        // ignored because the scan stops there.
                        pendingDuration = scanDuration(value);
                    } else if (name == "-X-STREAM-INF") {
                        // The next URI becomes a variant rather than a segment.
                        pendingType = OVLHLSPlaylistItem::kPlaylist;
                        // NAME=value pairs as a scanner reads them: a name runs to the next "=",
                        // a value to the next ",", so a quoted list with commas hides what follows.
                        size_t pos = 0;
                        while (pos < value.size()) {
                            const size_t eq = value.find('=', pos);
                            if (eq == std::string_view::npos) break;
                            if (skipBlanks(value.substr(pos, eq - pos)) == "BANDWIDTH")
                                pendingBandwidth = scanInteger(value.substr(eq + 1)).value_or(0);
                            const size_t comma = value.find(',', eq + 1);
                            if (comma == std::string_view::npos) break;
                            pos = comma + 1;
                        }
                    } else if (name == "-X-TARGETDURATION") {
                        const int64_t seconds = scanInteger(value).value_or(0);
                        // Negative values and values beyond a day become 0.
                        targetDuration_ =
                            seconds >= 0 && seconds <= int64_t(kMaxDurationSeconds) ? seconds : 0;
                    } else if (name == "-X-MEDIA-SEQUENCE") {
                        mediaSequence_ = scanInteger(value).value_or(0);
                        if (mediaSequence_ < 0 || mediaSequence_ > kMaxMediaSequence) {
                            OVLLogMessage(this, "DEBUG: media sequence out of range");
                            mediaSequence_ = 0;
                            // When malformed is set, the check after this tag clears the items and
                            // the kept text and marks the playlist invalid.
                            malformed = true;
                        }
                    } else if (name == "-X-VERSION") {
                        protocolVersion_ = scanInteger(value).value_or(0);
                    } else if (name == "-X-PLAYLIST-TYPE") {
                        const std::string_view kind = skipBlanks(value);
                        if (kind == "EVENT") type_ = kEvent;
                        else if (kind == "VOD") type_ = kVOD;
                    }
                }
            }
        } else if (!line.empty()) {
            // Entries resolve against the playlist URL, and the kept text holds the absolute form
            // rather than the line as written.
            const std::string absolute = resolveURL(url_, std::string(line));
            const double duration = pendingDuration;
            items_.push_back(std::make_shared<OVLHLSPlaylistItem>(absolute, pendingType, duration, pendingBandwidth));
            stringRepresentation_ += absolute + "\n";
            runningTotal += duration;
            // Pending values reset after each URI, so a tag applies only to the next entry. An
            // entry with no EXTINF before it gets duration 0 and adds 0 to the total.
            pendingDuration = 0;
            pendingBandwidth = 0;
            pendingType = OVLHLSPlaylistItem::kSegment;
        }
        if (malformed) {
            valid_ = false;
            items_.clear();
            stringRepresentation_.clear();
        }
        if (!valid_) break;
    }

    // Items are sorted only when the first one is a variant. Because the sort is stable,
    // bandwidths 800000, 200000, 800000 become 200000 followed by both 800000 entries in file
    // order.
    if (!items_.empty() && items_.front()->itemType() == OVLHLSPlaylistItem::kPlaylist) {
        std::stable_sort(items_.begin(), items_.end(),
                         [](const auto& a, const auto& b) { return a->bandwidth() < b->bandwidth(); });
    } else if (endlist_) {
        totalDuration_ = runningTotal;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    OVLLogMessage(this, fmt::format("DEBUG: Parsing time: {:.2f}", seconds));
}

bool OVLHLSPlaylist::isStreamPlaylist() const {
    return !items_.empty() && items_.front()->itemType() == OVLHLSPlaylistItem::kSegment;
}

bool OVLHLSPlaylist::isEqualToPlaylist(const OVLHLSPlaylist& other) const {
    // Only the sequence number, the item count and the URL are compared, not the entries
    // themselves.
    return mediaSequence_ == other.mediaSequence_ && items_.size() == other.items_.size() && url_ == other.url_;
}

bool OVLHLSPlaylist::containsSequenceNumber(uint64_t n) const {
    const auto first = uint64_t(mediaSequence_);  // never negative
    // The subtraction comes after the lower-bound test, so it cannot wrap. With mediaSequence 100
    // and 3 items, 100 to 102 are contained and map to indices 0 to 2, while 99 and 103 are not.
    return n >= first && n - first < items_.size();
}

std::shared_ptr<OVLHLSPlaylistItem> OVLHLSPlaylist::mediaSegmentWithSequenceNumber(uint64_t n) const {
    return containsSequenceNumber(n) ? items_[size_t(n - uint64_t(mediaSequence_))] : nullptr;
}

std::optional<std::string> OVLHLSPlaylist::mediaSegmentURLWithSequenceNumber(uint64_t n) const {
    auto item = mediaSegmentWithSequenceNumber(n);
    return item ? std::optional<std::string>(item->URL()) : std::nullopt;
}

std::string OVLHLSPlaylist::description() const {
    return fmt::format("<OVLHLSPlaylist: {}> {{URL={}, version={}, targetDuration={}, mediaSequence={}{}}}",
                       fmt::ptr(this), OVLCommon::URLForLog(url_), protocolVersion_, targetDuration_, mediaSequence_,
                       endlist_ ? ", endlist" : "");
}

std::string OVLHLSPlaylist::filteredString() const {
    std::string filtered = OVLVHLSManifestFilter(stringRepresentation_).stringValue();
    // The filtered text is kept only if the substring "http" appears anywhere in it.
    return filtered.find("http") != std::string::npos ? filtered : stringRepresentation_;
}

}  // namespace orv
