#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// A still of a media file for the file tab: the picture about a tenth into the file, scaled to
// fit a box with its shape kept.
class MediaThumbnail {
public:
    static constexpr double kPositionFraction = 0.1;

    // Empty when the file has no picture that decodes.
    static std::optional<MediaThumbnail> makeForFile(const std::string& path, int maxWidth, int maxHeight);

    MediaThumbnail() = default;
    MediaThumbnail(int width, int height, std::vector<uint8_t> pixels, double position = 0)
        : width_(width), height_(height), position_(position), pixels_(std::move(pixels)) {}

    int width() const { return width_; }
    int height() const { return height_; }
    // RGBA, four bytes a pixel, rows packed.
    const std::vector<uint8_t>& pixels() const { return pixels_; }
    // Where the picture lies in the file, in seconds.
    double position() const { return position_; }

private:
    int width_ = 0;
    int height_ = 0;
    double position_ = 0;
    std::vector<uint8_t> pixels_;
};

}  // namespace orv
