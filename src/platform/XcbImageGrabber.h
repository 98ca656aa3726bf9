#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/PixelBuffer.h"

namespace orv::platform {

class XcbConnection;

// Reads rectangles of a window or pixmap into memory, through MIT-SHM when the server
// offers it (one copy, done by the server) and through plain GetImage otherwise.
class XcbImageGrabber {
public:
    explicit XcbImageGrabber(XcbConnection& connection);
    ~XcbImageGrabber();
    XcbImageGrabber(const XcbImageGrabber&) = delete;
    XcbImageGrabber& operator=(const XcbImageGrabber&) = delete;

    // The rectangle as BGRA (the alpha byte is undefined for 24-bit drawables). The answer
    // wraps this grabber's memory: it is valid until the next grab. Null on failure (the
    // drawable is gone, or its pixels are not 32 bits wide).
    std::shared_ptr<PixelBuffer> grab(xcb_drawable_t drawable, int x, int y, int width, int height);

    bool usesSharedMemory() const { return shmSegment_ != 0; }

private:
    bool ensureSharedMemory(size_t bytes);
    void releaseSharedMemory();

    XcbConnection& connection_;
    bool shmUsable_;
    uint32_t shmSegment_ = 0;  // xcb_shm_seg_t
    int shmId_ = -1;
    uint8_t* shmAddress_ = nullptr;
    size_t shmSize_ = 0;
    std::vector<uint8_t> copy_;  // GetImage fallback
};

}  // namespace orv::platform
