#pragma once

#include <optional>
#include <string>

#include "OVLDLNA/HLS/ManifestTag.h"

namespace orv {

// A tag with the URI line that followed it, if any.
class URLTag final : public ManifestTag {
public:
    explicit URLTag(std::string tag) : ManifestTag(std::move(tag)) {}

    const std::optional<std::string>& urlString() const { return urlString_; }
    void setUrlString(std::string url) { urlString_ = std::move(url); }
    std::string stringValue() const override;

private:
    std::optional<std::string> urlString_;
};

}  // namespace orv
