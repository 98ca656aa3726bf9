#pragma once

namespace orv {

// A frame or stream size in pixels; fractional while it is being computed.
struct FrameSize {
    double width = 0.0;
    double height = 0.0;

    bool operator==(const FrameSize&) const = default;
};

}  // namespace orv
