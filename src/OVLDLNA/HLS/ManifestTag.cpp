/*
 * Decides which master-playlist tag lines the manifest filter keeps. A line must start with one of
 * the whitelisted tags. A variant line whose RESOLUTION gives a height from 1 to 639 is dropped.
 */
#include "OVLDLNA/HLS/ManifestTag.h"

#include <cctype>
#include <climits>
#include <string_view>

namespace orv {

namespace {

constexpr std::string_view kKeptPrefixes[] = {
    "#EXTM3U",           "#EXT-X-VERSION",     "#EXT-X-MEDIA",       "#EXT-X-STREAM-INF",
    "#EXT-X-SESSION-DATA", "#EXT-X-SESSION-KEY", "#EXT-X-INDEPENDENT-SEGMENTS", "#EXT-X-START",
};

bool beginsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<long> ManifestTag::resolutionHeight(const std::string& tag) {
    // "RESOLUTION=\d+x\d+", scanned by hand: a tag line can be arbitrarily long.
    static constexpr std::string_view kName = "RESOLUTION=";
    // An occurrence without digits, "x" and digits is skipped in favour of the next one;
    // "RESOLUTION=1280x720" answers 720.
    for (size_t at = tag.find(kName); at != std::string::npos; at = tag.find(kName, at + 1)) {
        size_t i = at + kName.size();
        const size_t widthStart = i;
        while (i < tag.size() && std::isdigit(static_cast<unsigned char>(tag[i]))) ++i;
        if (i == widthStart || i >= tag.size() || tag[i] != 'x') continue;
        const size_t heightStart = ++i;
        long height = 0;
        while (i < tag.size() && std::isdigit(static_cast<unsigned char>(tag[i]))) {
            // Past the threshold the height saturates at LONG_MAX and stays there instead of
            // overflowing.
            height = height > (LONG_MAX - 9) / 10 ? LONG_MAX : height * 10 + (tag[i] - '0');
            ++i;
        }
        if (i == heightStart) continue;
        return height;
    }
    return std::nullopt;
}

bool ManifestTag::isValid() const {
    bool kept = false;
    for (auto prefix : kKeptPrefixes) kept = kept || beginsWith(tag_, prefix);
    if (!kept) return false;
    if (beginsWith(tag_, "#EXT-X-STREAM-INF")) {
        auto height = resolutionHeight(tag_);
        // A variant without a resolution, or with height 0, is kept; a height of 360 is dropped
        // and 720 is kept.
        if (height && *height >= 1 && *height <= 639) return false;
    }
    return true;
}

}  // namespace orv
