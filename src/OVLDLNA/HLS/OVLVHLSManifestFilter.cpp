/*
 * Parses a playlist into tags, each holding the URI line that follows it, and writes them back
 * joined by newlines with no trailing newline. A master playlist is recognised by any
 * EXT-X-STREAM-INF, and in it only tags whose isValid() holds are kept.
 */
#include "OVLDLNA/HLS/OVLVHLSManifestFilter.h"

#include <optional>

namespace orv {

OVLVHLSManifestFilter::OVLVHLSManifestFilter(std::string manifest) : manifest_(std::move(manifest)) {
    // Set before parsing because storeTag reads it.
    isMaster_ = manifest_.find("EXT-X-STREAM-INF") != std::string::npos;
    parseManifestString(manifest_);
}

void OVLVHLSManifestFilter::parseManifestString(const std::string& manifest) {
    std::optional<URLTag> current;
    size_t start = 0;
    while (start <= manifest.size()) {
        size_t end = manifest.find_first_of("\r\n", start);
        if (end == std::string::npos) end = manifest.size();
        const std::string line = manifest.substr(start, end - start);
        start = end + 1;
        // Lines split on \r or \n alike, so a CRLF leaves an empty line, which is ignored like any
        // non-tag comment line. A URI line before any tag is dropped, and a later URI replaces an
        // earlier one.
        if (line.rfind("#EXT", 0) == 0) {
            if (current) storeTag(*current);
            current.emplace(line);
        } else if (!line.empty() && line[0] != '#') {
            if (current) current->setUrlString(line);
        }
        if (end == manifest.size()) break;
    }
    if (current) storeTag(*current);
}

void OVLVHLSManifestFilter::storeTag(const URLTag& tag) {
    if (!isMaster_ || tag.isValid()) tags_.push_back(tag);
}

std::string OVLVHLSManifestFilter::stringValue() const {
    std::string out;
    for (size_t i = 0; i < tags_.size(); ++i) {
        if (i > 0) out += "\n";
        out += tags_[i].stringValue();
    }
    return out;
}

}  // namespace orv
