#pragma once

#include "platform/Value.h"

namespace orv {

// Holds one tags value.
class OVLTagsList {
public:
    explicit OVLTagsList(platform::Value tags) : tags_(std::move(tags)) {}
    const platform::Value& getTags() const { return tags_; }

private:
    platform::Value tags_;
};

}  // namespace orv
