#pragma once

#include <string>
#include <vector>

#include "OVLDLNA/HLS/URLTag.h"

namespace orv {

// Thins a master playlist to whitelisted tags and drops variants below 640 lines; a media
// playlist passes whole, less its comment lines.
class OVLVHLSManifestFilter {
public:
    explicit OVLVHLSManifestFilter(std::string manifest);

    std::string stringValue() const;
    const std::vector<URLTag>& tags() const { return tags_; }

private:
    void parseManifestString(const std::string& manifest);
    void storeTag(const URLTag& tag);

    std::string manifest_;
    bool isMaster_ = false;
    std::vector<URLTag> tags_;
};

}  // namespace orv
