#pragma once

#include <QImage>
#include <memory>
#include <optional>
#include <string>

#include "app/pipeline/FrameBorderAnalysis.h"
#include "platform/PixelBuffer.h"

namespace orv {

// Small helpers beside the user interface. Each forwards to the one place the system
// already does the job, so there is a single version of it.
class OVLTools {
public:
    static void log(const std::string& text);
    static FrameRect fitAndCenter(const FrameRect& rect, const FrameRect& box, bool allowUpscale);
    static std::optional<std::string> macOSVersion();
    static std::string systemProfileInfo();
    // The image in a new BGRA buffer of its size; null for a null image.
    static std::shared_ptr<platform::PixelBuffer> createPixelBufferWithImage(const QImage& image);
};

}  // namespace orv
