#pragma once

#include <cstdint>
#include <memory>

#include "platform/PixelBuffer.h"

namespace orv::platform {

class XcbConnection;
class XcbImageGrabber;

// Screenshots of one application window, in place of the platform's window-list image:
// the window's own contents through Composite, so windows above it do not show.
class WindowImage {
public:
    explicit WindowImage(XcbConnection& connection);
    ~WindowImage();
    WindowImage(const WindowImage&) = delete;
    WindowImage& operator=(const WindowImage&) = delete;

    // BGRA of the window's size; valid until the next call. Null when the window is gone,
    // unmapped or of an unsupported depth.
    std::shared_ptr<PixelBuffer> createImage(int64_t windowNumber);

private:
    XcbConnection& connection_;
    std::unique_ptr<XcbImageGrabber> grabber_;
    uint32_t redirectedWindow_ = 0;
};

}  // namespace orv::platform
