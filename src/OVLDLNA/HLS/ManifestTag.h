#pragma once

#include <optional>
#include <string>

namespace orv {

// One tag line of a master playlist, kept by the manifest filter when it is whitelisted.
class ManifestTag {
public:
    explicit ManifestTag(std::string tag) : tag_(std::move(tag)) {}
    virtual ~ManifestTag() = default;

    const std::string& tag() const { return tag_; }
    // Whitelisted, and for a variant: not below 640 lines high.
    bool isValid() const;
    virtual std::string stringValue() const { return tag_; }

    // The height of the first "RESOLUTION=<w>x<h>" in a tag; empty without one.
    static std::optional<long> resolutionHeight(const std::string& tag);

private:
    std::string tag_;
};

}  // namespace orv
