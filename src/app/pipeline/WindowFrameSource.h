#pragma once

#include <memory>

#include "app/pipeline/VideoSettings.h"
#include "platform/PixelBuffer.h"

namespace orv {

// Where the frame pump takes a window's picture from, one screenshot per tick (the capture
// engine); the whole display comes through the pump's frame slot instead.
class WindowFrameSource {
public:
    virtual ~WindowFrameSource() = default;
    // NV12 when asked, else BGRA, of the size of `stream` (the pump's settings of this tick);
    // null when the window is gone.
    virtual std::shared_ptr<platform::PixelBuffer> currentWindowScreenshotInYUV(bool nv12,
                                                                                const VideoSettings& stream) = 0;
};

}  // namespace orv
